// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace s3 {

/// Where a request failed; decides the failure line's first word and, with the other fields,
/// whether the request is retried.
enum class ErrorCategory {
  kConstructionFailure,  // building or preparing the request failed; nothing was sent
  kTimeout,              // a connect or response timeout fired
  kDispatchFailure,      // sending failed, or no response arrived
  kResponseError,        // a response arrived but could not be read or parsed
  kServiceError,         // the service answered with an error response
};

/// What is known of a failure beyond its category, where that decides whether a retry can help.
enum class Cause {
  kNone,
  // The connection broke while the response was in flight (reset, short body): nothing is known
  // about the request itself, so it may be retried like a dispatch failure.
  kConnectionBroken,
  // Refusals that every attempt would meet again: the peer's certificate, a proxy that wants
  // other credentials or forbids the destination (407, 403, ...), an https endpoint that
  // answered in plain HTTP.
  kCertificateRefused,
  kProxyRefused,
  kPlainHttpPeer,
};

struct Error {
  ErrorCategory category = ErrorCategory::kConstructionFailure;
  std::string description;
  // Set for service errors (and for response errors where a status line was read).
  int http_status = 0;
  std::string code;  // S3 error code, e.g. "NoSuchBucket"; empty when the body had none
  std::string request_id;
  Cause cause = Cause::kNone;
  // With kCertificateRefused: the certificate chains to a trusted CA, but is for other names.
  bool certificate_name_mismatch = false;
  // The variable that chose the proxy the request went through (HTTPS_PROXY, http_proxy, ...);
  // empty when it went direct.
  std::string proxy_variable;
};

template <class T>
using Result = boost::system::result<T, Error>;

/// A value, or the text of why it could not be had, naming the setting or input at fault: how
/// set-up code (configuration, URLs, files) reports a problem. Checked<> is a check alone.
template <class T = void>
using Checked = boost::system::result<T, std::string>;

/// A failed Checked<T>: spelled out where T itself converts from a string.
template <class T = void>
Checked<T> failed(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}

/// An Error of `category` with `description`.
Error make_error(ErrorCategory category, std::string description);

/// "ServiceError", "TimeoutError", ...: the first word of a failure line.
std::string_view category_word(ErrorCategory category);

/// The failure's one-line debug text: category word, "(", description, ")". Control characters,
/// line and paragraph separators from the description are escaped, so the text is one line.
std::string debug_text(const Error& error);

}  // namespace s3
