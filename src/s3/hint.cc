// SPDX-License-Identifier: Apache-2.0
#include "s3/hint.h"

#include <cstdio>

#include "text/ascii.h"

namespace s3 {
namespace {

// Turns a failure into advice on the setting that may be behind it. failure_hint compares the
// error with the context and appends a clause for each match, each starting with "; " so that it
// can follow a message; no match gives an empty string. For a signature mismatch it asks
// secret_problem, which looks for stray characters and names the one it finds and its place, never
// the rest of the secret.
bool is_blank(char c) { return c == ' ' || text::ascii::is_control(c); }

std::string character_name(char c) {
  switch (c) {
    case '\r':
      return "a carriage return";
    case '\n':
      return "a line feed";
    case '\t':
      return "a tab";
    case ' ':
      return "a space";
    case '\0':
      return "a NUL byte";
    default: {
      char code[16];
      // Where char is signed, a byte above 0x7F would widen to a negative number and print as
      // FFFFFF80 or the like; the cast to unsigned char prevents that. Byte 0x1B gives U+001B.
      std::snprintf(code, sizeof code, "U+%04X",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      return std::string("a control character (") + code + ")";
    }
  }
}

bool bucket_in_host(const HintContext& context) {
  const std::string_view bucket = context.bucket;
  const std::string_view host = context.host;
  return !bucket.empty() && host.size() > bucket.size() && host.starts_with(bucket) &&
         host[bucket.size()] == '.';
}

}  // namespace

// Reports one problem at a time: a byte order mark first, then the end, the start and the inside.
// A secret with a space at both ends is thus reported for the last one. nullopt means that nothing
// was found, or that there is no secret to check.
std::optional<std::string> secret_problem(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  // Beyond ASCII, the two that copies and editors leave: a no-break space, and a byte order mark.
  constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (secret.starts_with(kByteOrderMark)) {
    return "begins with a byte order mark (U+FEFF), as some editors write at the start of a file";
  }
  if (secret.ends_with(kNoBreakSpace)) return "ends with a no-break space (U+00A0)";
  if (secret.starts_with(kNoBreakSpace)) return "begins with a no-break space (U+00A0)";
  const char last = secret.back();
  if (is_blank(last)) {
    std::string text = "ends with " + character_name(last);
    // The two ways a key pair file commonly leaves one.
    if (last == '\r') text += ", as a file with CRLF line endings leaves";
    if (last == '\n') text += ", as a file's last line leaves when it is read whole";
    return text;
  }
  const char first = secret.front();
  if (is_blank(first)) return "begins with " + character_name(first);
  // Ordinary spaces inside the secret pass; only control characters count here. Positions start at
  // 1, so a byte 0x01 after "ab" in a five-byte secret is "at byte 3 of 5".
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (text::ascii::is_control(secret[i])) {
      return "holds " + character_name(secret[i]) + " at byte " + std::to_string(i + 1) + " of " +
             std::to_string(secret.size());
    }
  }
  return std::nullopt;
}

std::string failure_hint(const Error& error, const HintContext& context) {
  std::string hint;
  if (error.code == "SignatureDoesNotMatch") {
    if (auto problem = secret_problem(context.secret_access_key)) {
      hint += "; the secret access key " + *problem +
              ": corvane uses aws_secret_access_key as it is, so remove it there";
    }
  }
  if ((error.code == "InvalidAccessKeyId" || error.code == "ExpiredToken") &&
      context.access_key_id.starts_with("ASIA")) {
    hint +=
        "; aws_access_key_id begins with ASIA, a temporary key: temporary credentials need a "
        "session token, which corvane never sends; use a long-term key pair (AKIA...)";
  }
  if (error.cause == Cause::kCertificateRefused && error.certificate_name_mismatch) {
    // The chain leads to a trusted CA: the name is what is wrong, not the CA setting.
    if (bucket_in_host(context)) {
      hint +=
          "; the bucket's name is part of the host name (virtual-hosted addressing), which the "
          "certificate does not cover: set addressing_style = path in the profile's s3 "
          "settings to put it in the path";
    } else {
      hint += "; use a host name or address that the certificate is for in the endpoint URL";
    }
  } else if (error.cause == Cause::kCertificateRefused) {
    if (context.ca_bundle.empty()) {
      hint +=
          "; to trust a private CA, set AWS_CA_BUNDLE to its PEM file (or SSL_CERT_FILE, which "
          "every OpenSSL program reads)";
    } else {
      hint += "; the trusted CAs are those of " + std::string(context.ca_bundle) +
              ": add the CA that signed the server's certificate there (or use SSL_CERT_FILE)";
    }
  }
  if (!error.proxy_variable.empty() && error.cause != Cause::kCertificateRefused &&
      error.cause != Cause::kPlainHttpPeer &&
      (error.category == ErrorCategory::kDispatchFailure ||
       error.category == ErrorCategory::kTimeout)) {
    hint += "; the proxy was chosen by " + error.proxy_variable +
            " (NO_PROXY lists the hosts that bypass it)";
  }
  return hint;
}

}  // namespace s3
