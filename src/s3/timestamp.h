#pragma once

#include <optional>
#include <string_view>

#include "s3/types.h"

namespace s3 {

/// Parses an RFC 3339 UTC date-time with 0 to 9 fractional digits and "Z" (or "+00:00"), such
/// as "2009-10-12T17:50:30.000Z"; nullopt when the text is not one.
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace s3
