// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/types.h"

namespace corvane_test {

/// Verifies the AWS4-HMAC-SHA256 Authorization header of a request as it arrived on the wire
/// (`target` is the raw request-target, path?query), the way S3 recomputes it. Returns nullopt
/// when the signature is valid for these credentials, otherwise a one-line reason. The payload
/// must be signed by its hash: UNSIGNED-PAYLOAD is refused, as this client never sends it.
std::optional<std::string> check_sigv4(std::string_view method, std::string_view target,
                                       const std::vector<s3::Header>& headers,
                                       std::string_view body, std::string_view access_key_id,
                                       std::string_view secret_access_key);

}  // namespace corvane_test
