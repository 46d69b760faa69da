// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading request targets the way a server does: the fake server, the signature checker and
// the fuzz targets decode what the client encoded.

#include <string>
#include <string_view>
#include <vector>

#include "s3/types.h"

namespace corvane_test {

/// Decodes %XX escapes; other bytes (including "+") stay as they are.
std::string uri_decode(std::string_view text);

/// Splits a wire query string ("a=1&b=%2F") into decoded parameters.
std::vector<s3::QueryParam> parse_query(std::string_view query);

}  // namespace corvane_test
