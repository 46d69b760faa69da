// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace corvane_test {

enum class CertProblem {
  kNone,        // a leaf for 127.0.0.1, ::1 and localhost (or the names given), signed by the CA
  kExpired,     // as kNone, but its validity ended yesterday
  kWrongHost,   // valid, but for another host name only
  kSelfSigned,  // the leaf signs itself; the CA did not issue it
  // Valid, but the leaf writes its issuer's name with the same words in another string type
  // (UTF8String, not PrintableString): only a comparison by meaning finds the CA.
  kIssuerReencoded,
};

/// A throwaway CA and a server certificate made fresh for a test; nothing is written to disk.
struct TestPki {
  std::string ca_pem;    // the CA certificate, for a CA bundle
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

enum class KeyType { kEcdsaP256, kRsa2048 };

/// `dns_names`, when not empty, replace the leaf's usual names (except for kWrongHost): a
/// certificate for, say, the virtual-hosted name of a bucket on AWS, for a fake reached through
/// a proxy that routes that name to loopback.
TestPki make_test_pki(CertProblem problem = CertProblem::kNone,
                      KeyType key_type = KeyType::kEcdsaP256,
                      const std::vector<std::string>& dns_names = {});

}  // namespace corvane_test
