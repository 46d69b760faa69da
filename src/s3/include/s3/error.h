// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <string>
#include <string_view>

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

struct Error {
  ErrorCategory category = ErrorCategory::kConstructionFailure;
  std::string description;
  // Set for service errors (and for response errors where a status line was read).
  int http_status = 0;
  std::string code;  // S3 error code, e.g. "NoSuchBucket"; empty when the body had none
  std::string request_id;
  // The connection broke while the response was in flight (reset, short body): nothing is known
  // about the request itself, so it may be retried like a dispatch failure.
  bool connection_broken = false;
  // The peer's certificate was refused: every attempt would be refused the same way.
  bool certificate_refused = false;
  // The proxy refused the tunnel or request for a reason a retry cannot change (407, 403, ...).
  bool proxy_refused = false;
  // An https endpoint answered in plain HTTP: every attempt would get the same answer.
  bool plain_http_peer = false;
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

/// An Error of `category` with `description`.
Error make_error(ErrorCategory category, std::string description);

/// "ServiceError", "TimeoutError", ...: the first word of a failure line.
std::string_view category_word(ErrorCategory category);

/// The failure's one-line debug text: category word, "(", description, ")". Control characters,
/// line and paragraph separators from the description are escaped, so the text is one line.
std::string debug_text(const Error& error);

}  // namespace s3
