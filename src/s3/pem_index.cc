// SPDX-License-Identifier: Apache-2.0
#include "s3/pem_index.h"

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "s3/crypto.h"

namespace s3 {

void X509NameFree::operator()(X509_NAME* name) const { X509_NAME_free(name); }

namespace {

// One element of DER: its tag and the span of its contents.
struct DerElement {
  unsigned tag = 0;
  const unsigned char* contents = nullptr;
  const unsigned char* end = nullptr;
};

// Reads one tag and length at `at`; nullopt when the header or the contents would run past
// `limit`. The result points into the caller's bytes. Tags are taken as a single byte, which is
// enough for those looked for here.
std::optional<DerElement> der_element(const unsigned char* at, const unsigned char* limit) {
  if (limit - at < 2) return std::nullopt;
  DerElement element;
  element.tag = *at++;
  std::size_t length = *at++;
  // With the high bit set, the low seven bits count the length bytes that follow, high byte first:
  // 82 01 0A is a length of 266.
  if ((length & 0x80u) != 0) {
    const std::size_t bytes = length & 0x7Fu;
    // A count of zero is the indefinite form, which DER forbids; at most four bytes keep the
    // length within 32 bits.
    if (bytes == 0 || bytes > 4 || static_cast<std::size_t>(limit - at) < bytes) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | *at++;
  }
  // Compared with the bytes left, because adding a huge length to the pointer first could
  // overflow.
  if (static_cast<std::size_t>(limit - at) < length) return std::nullopt;
  element.contents = at;
  element.end = at + length;
  return element;
}

// Where the subject of a DER certificate lies, found without decoding the rest of it: decoding
// a certificate's public key is what makes OpenSSL 3 take ~0.2 ms a certificate, ~25 ms for a
// system bundle, when a chain needs one or two of them.
std::optional<std::pair<std::size_t, std::size_t>> certificate_subject(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto certificate = der_element(begin, begin + der.size());
  if (!certificate || certificate->tag != 0x30) return std::nullopt;
  const auto tbs = der_element(certificate->contents, certificate->end);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  const unsigned char* at = tbs->contents;
  // Steps over the next field only if it has the expected tag; `at` moves on success alone.
  const auto next = [&](unsigned tag) -> std::optional<DerElement> {
    auto element = der_element(at, tbs->end);
    if (!element || element->tag != tag) return std::nullopt;
    at = element->end;
    return element;
  };
  // The version is optional, since version 1 certificates leave it out.
  if (at < tbs->end && *at == 0xA0 && !next(0xA0)) return std::nullopt;  // [0] version
  // serialNumber, signature, issuer, validity, then the subject.
  if (!next(0x02) || !next(0x30) || !next(0x30) || !next(0x30)) return std::nullopt;
  // Taken before the header is read, so that the span covers the subject's tag and length as well
  // as its contents.
  const unsigned char* subject_start = at;
  const auto subject = next(0x30);
  if (!subject) return std::nullopt;
  // Offsets rather than pointers, so they still hold once the DER string is moved into the index.
  return std::pair(static_cast<std::size_t>(subject_start - begin),
                   static_cast<std::size_t>(subject->end - subject_start));
}

}  // namespace

// One bad block fails the whole bundle, with an error worded to follow the bundle's name. Text
// between blocks is ignored, and input without certificates gives an empty index, not an error.
Checked<CertificateIndex> index_pem_certificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  CertificateIndex index;
  std::size_t block = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    // Blocks of other types count too, so the number in a message is the block's place in the
    // file.
    ++block;
    const auto problem = [&](std::string_view what) {
      return "holds a PEM block that cannot be read (block " + std::to_string(block) + ": " +
             std::string(what) + ")";
    };
    const std::size_t type_start = at + kBegin.size();
    const std::size_t type_end = pem.find(kDashes, type_start);
    // The dashes must be on the BEGIN line itself; otherwise those of a later line would end the
    // type.
    if (type_end == std::string_view::npos ||
        pem.substr(type_start, type_end - type_start).find('\n') != std::string_view::npos) {
      return problem("no end of the BEGIN line");
    }
    const std::string_view type = pem.substr(type_start, type_end - type_start);
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_start = type_end + kDashes.size();
    const std::size_t body_end = pem.find(end_line, body_start);
    if (body_end == std::string_view::npos) return problem("no END line");
    // Moved past the END line before the type is checked, so a skipped block is not found again.
    at = body_end + end_line.size();
    const bool trusted = type == "TRUSTED CERTIFICATE";
    if (type != "CERTIFICATE" && type != "X509 CERTIFICATE" && !trusted) continue;
    auto der = base64_decode(pem.substr(body_start, body_end - body_start));
    if (!der) return problem("bad base64");
    const auto subject = certificate_subject(*der);
    if (!subject) {
      return "holds a certificate that cannot be read (block " + std::to_string(block) +
             " is not a DER certificate)";
    }
    index.push_back(
        IndexedCertificate{std::move(*der), subject->first, subject->second, trusted, false, {}});
  }
  return index;
}

}  // namespace s3
