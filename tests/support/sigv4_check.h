#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/types.h"

namespace corvane_test {

/// nullopt when the request carries a valid SigV4 header signature by these credentials over
/// exactly what arrived on the wire; otherwise a one-line reason.
std::optional<std::string> check_sigv4(std::string_view method, std::string_view target,
                                       const std::vector<s3::Header>& headers,
                                       std::string_view body, std::string_view access_key_id,
                                       std::string_view secret_access_key);

}  // namespace corvane_test
