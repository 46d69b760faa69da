// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "s3/error.h"

namespace s3 {

struct X509NameFree {
  void operator()(X509_NAME* name) const;
};

/// A certificate of a PEM bundle, kept as DER with the place of its subject: it is decoded in
/// full only when a chain names it as an issuer, as the hashed directory's are. Decoding every
/// certificate of a system bundle up front (its public key above all) costs OpenSSL 3 tens of
/// milliseconds, when a chain needs one or two of them.
struct IndexedCertificate {
  std::string der;
  std::size_t subject_offset = 0;
  std::size_t subject_length = 0;
  bool trusted_form = false;  // "TRUSTED CERTIFICATE": trust settings follow the certificate
  bool in_store = false;
  std::unique_ptr<X509_NAME, X509NameFree> subject;  // decoded only to compare names by meaning

  std::string_view subject_der() const {
    return std::string_view(der).substr(subject_offset, subject_length);
  }
};
using CertificateIndex = std::vector<IndexedCertificate>;

/// The certificates of a PEM text, by the block types OpenSSL's bundle loader takes (other
/// blocks, such as keys, are skipped), each with the place of its subject found without decoding
/// the rest; the error says why the text cannot be used.
Checked<CertificateIndex> index_pem_certificates(std::string_view pem);

}  // namespace s3
