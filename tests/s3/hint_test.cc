// SPDX-License-Identifier: Apache-2.0
#include "s3/hint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the advice added to error messages about configuration mistakes. secret_problem looks at
// a secret's bytes and describes what a file or an editor may have left there; failure_hint picks
// at most one hint from an Error and a HintContext, and reuses that description when a signature
// is refused. Both test tables also check that the messages don't give the secret away. The sample
// secret has 40 characters, which the positions expected below depend on.
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(SecretProblem, NamesTheKindAndPlaceNeverTheValue) {
  const std::string secret = kSecret;
  // The value owns its bytes since cases are joined from pieces and one holds a NUL. No problem is
  // nullopt, which is also the answer for an empty secret.
  struct Case {
    std::string value;
    std::optional<std::string> problem;
  };
  // Positions count from 1 and the total includes the stray byte: four characters, then U+007F,
  // then the other 36 give "byte 5 of 41". When CR LF ends the value, the line feed is the one
  // named, as it is the last byte.
  const std::vector<Case> cases = {
      {secret, std::nullopt},
      {"", std::nullopt},
      {secret + "\r", "ends with a carriage return, as a file with CRLF line endings leaves"},
      {secret + "\r\n",
       "ends with a line feed, as a file's last line leaves when it is read whole"},
      {secret + " ", "ends with a space"},
      {"\t" + secret, "begins with a tab"},
      {secret.substr(0, 4) + '\x7f' + secret.substr(4),
       "holds a control character (U+007F) at byte 5 of 41"},
      {secret.substr(0, 4) + '\0' + secret.substr(4), "holds a NUL byte at byte 5 of 41"},
      {"\xEF\xBB\xBF" + secret,
       "begins with a byte order mark (U+FEFF), as some editors write at the start of a file"},
      {secret + "\xC2\xA0", "ends with a no-break space (U+00A0)"},
      {"\xC2\xA0" + secret, "begins with a no-break space (U+00A0)"},
      // A space inside is unusual but no mistake a file leaves; other non-ASCII is left to the
      // service.
      {"with space inside", std::nullopt},
      {"s\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so the trace shows which stray character the case
    // holds.
    SCOPED_TRACE(::testing::PrintToString(c.value));
    const auto problem = secret_problem(c.value);
    EXPECT_EQ(problem, c.problem);
    if (problem && c.value.size() > 8) {
      // A message may tell the position and length, but even the first eight characters of the
      // secret would be a leak.
      EXPECT_THAT(*problem, Not(HasSubstr(secret.substr(0, 8))));
    }
  }
}

Error service(std::string code) {
  // The description is built from code before the next line moves it away. For "ExpiredToken" the
  // error reads "ExpiredToken: refused" and its code is "ExpiredToken".
  Error error = make_error(ErrorCategory::kServiceError, code + ": refused");
  error.code = std::move(code);
  return error;
}

TEST(FailureHint, OnlyForTheMistakeThatTheFailureFits) {
  const HintContext plain{"AKIDEXAMPLE", kSecret, ""};
  const std::string crlf_secret = std::string(kSecret) + "\r";
  const HintContext crlf{"AKIDEXAMPLE", crlf_secret, ""};
  const HintContext temporary{"ASIAEXAMPLE", kSecret, ""};
  const HintContext bundle{"AKIDEXAMPLE", kSecret, "AWS_CA_BUNDLE \"/etc/ca.pem\""};
  Error certificate =
      make_error(ErrorCategory::kDispatchFailure, "certificate verification failed");
  certificate.cause = Cause::kCertificateRefused;
  Error through_proxy = make_error(ErrorCategory::kDispatchFailure, "connection refused");
  through_proxy.proxy_variable = "https_proxy";
  Error proxy_timeout = make_error(ErrorCategory::kTimeout, "no answer");
  proxy_timeout.proxy_variable = "HTTP_PROXY";
  Error certificate_through_proxy = certificate;
  certificate_through_proxy.proxy_variable = "HTTPS_PROXY";
  Error other_names = certificate;
  other_names.certificate_name_mismatch = true;
  Error other_names_through_proxy = other_names;
  other_names_through_proxy.proxy_variable = "HTTPS_PROXY";
  const HintContext host_named{"AKIDEXAMPLE", kSecret, "AWS_CA_BUNDLE \"/etc/ca.pem\"",
                               "orbit-locker", "orbit-locker.store.example"};
  const HintContext bucket_like_host{"AKIDEXAMPLE", kSecret, "", "orbit-locker",
                                     "orbit-locker-logs.example"};
  const HintContext by_address{"AKIDEXAMPLE", kSecret, "", "orbit-locker", "10.0.0.7"};

  struct Case {
    std::string name;
    Error error;
    HintContext context;
    std::string hint;  // empty: none
  };
  const std::string crlf_hint =
      "; the secret access key ends with a carriage return, as a file with CRLF line endings "
      "leaves: corvane uses aws_secret_access_key as it is, so remove it there";
  const std::string asia_hint =
      "; aws_access_key_id begins with ASIA, a temporary key: temporary credentials need a "
      "session token, which corvane never sends; use a long-term key pair (AKIA...)";
  const std::vector<Case> cases = {
      {"bad signature, CR in the secret", service("SignatureDoesNotMatch"), crlf, crlf_hint},
      {"bad signature, clean secret", service("SignatureDoesNotMatch"), plain, ""},
      {"access denied, CR in the secret", service("AccessDenied"), crlf, ""},
      {"temporary key, invalid", service("InvalidAccessKeyId"), temporary, asia_hint},
      {"temporary key, expired", service("ExpiredToken"), temporary, asia_hint},
      {"long-term key, invalid", service("InvalidAccessKeyId"), plain, ""},
      {"temporary key, bad signature", service("SignatureDoesNotMatch"), temporary, ""},
      {"certificate, system store", certificate, plain,
       "; to trust a private CA, set AWS_CA_BUNDLE to its PEM file (or SSL_CERT_FILE, which every "
       "OpenSSL program reads)"},
      {"certificate, own bundle", certificate, bundle,
       "; the trusted CAs are those of AWS_CA_BUNDLE \"/etc/ca.pem\": add the CA that signed the "
       "server's certificate there (or use SSL_CERT_FILE)"},
      {"proxy refused", through_proxy, plain,
       "; the proxy was chosen by https_proxy (NO_PROXY lists the hosts that bypass it)"},
      {"proxy timeout", proxy_timeout, plain,
       "; the proxy was chosen by HTTP_PROXY (NO_PROXY lists the hosts that bypass it)"},
      // The certificate is the origin's, checked through the tunnel: the proxy is not to blame.
      {"certificate through a proxy", certificate_through_proxy, plain,
       "; to trust a private CA, set AWS_CA_BUNDLE to its PEM file (or SSL_CERT_FILE, which every "
       "OpenSSL program reads)"},
      // A trusted certificate for other names: no CA to add, whatever the bundle.
      {"other names, a host-named endpoint", other_names, host_named,
       "; the bucket's name is part of the host name (virtual-hosted addressing), which the "
       "certificate does not cover: set addressing_style = path in the profile's s3 settings to "
       "put it in the path"},
      {"other names, through a proxy", other_names_through_proxy, host_named,
       "; the bucket's name is part of the host name (virtual-hosted addressing), which the "
       "certificate does not cover: set addressing_style = path in the profile's s3 settings to "
       "put it in the path"},
      {"other names, a host that only begins like the bucket", other_names, bucket_like_host,
       "; use a host name or address that the certificate is for in the endpoint URL"},
      {"other names, an address", other_names, by_address,
       "; use a host name or address that the certificate is for in the endpoint URL"},
      {"direct connection refused",
       make_error(ErrorCategory::kDispatchFailure, "connection refused"), plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hint = failure_hint(c.error, c.context);
    EXPECT_EQ(hint, c.hint);
    EXPECT_THAT(hint, Not(HasSubstr(kSecret)));
  }
}

}  // namespace
}  // namespace s3
