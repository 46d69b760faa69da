// SPDX-License-Identifier: Apache-2.0
// The CA bundle index on arbitrary text. Beyond not crashing: a refusal says why; every indexed
// certificate's subject lies inside its DER and is a SEQUENCE; and wherever OpenSSL decodes the
// same DER as a certificate, the subject it finds has exactly the indexed bytes, since the
// verify callback picks the issuers to decode by those bytes.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "s3/pem_index.h"

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto index = s3::index_pem_certificates(fuzz::input(data, size));
  if (!index) {
    fuzz::check(index.error().starts_with("holds a "), "a refusal says why");
    return 0;
  }
  for (const s3::IndexedCertificate& entry : *index) {
    fuzz::check(entry.subject_offset + entry.subject_length <= entry.der.size(),
                "the subject lies inside the certificate");
    fuzz::check(entry.subject_length >= 2 && entry.subject_der()[0] == 0x30,
                "the subject is a SEQUENCE");
    fuzz::check(!entry.in_store && !entry.subject, "nothing is decoded or stored yet");

    const auto* der = reinterpret_cast<const unsigned char*>(entry.der.data());
    const auto length = static_cast<long>(entry.der.size());
    const std::unique_ptr<X509, X509Free> cert(
        entry.trusted_form ? d2i_X509_AUX(nullptr, &der, length) : d2i_X509(nullptr, &der, length));
    ERR_clear_error();
    if (!cert) continue;
    const unsigned char* subject = nullptr;
    std::size_t subject_length = 0;
    if (X509_NAME_get0_der(X509_get_subject_name(cert.get()), &subject, &subject_length) != 1) {
      continue;
    }
    fuzz::check(std::string_view(reinterpret_cast<const char*>(subject), subject_length) ==
                    entry.subject_der(),
                "OpenSSL finds the subject where the index does");
  }
  return 0;
}
