// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace corvane_test {

enum class CertProblem {
  kNone,        // a leaf for 127.0.0.1, ::1 and localhost, signed by the CA
  kExpired,     // as kNone, but its validity ended yesterday
  kWrongHost,   // valid, but for another host name only
  kSelfSigned,  // the leaf signs itself; the CA did not issue it
};

/// A throwaway CA and a server certificate made fresh for a test; nothing is written to disk.
struct TestPki {
  std::string ca_pem;    // the CA certificate, for a CA bundle
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

enum class KeyType { kEcdsaP256, kRsa2048 };

TestPki make_test_pki(CertProblem problem = CertProblem::kNone,
                      KeyType key_type = KeyType::kEcdsaP256);

}  // namespace corvane_test
