// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

#include "s3/types.h"

namespace s3 {

/// Parses an RFC 3339 date-time with any number of fractional digits (cut to nanoseconds) and
/// "Z" or a "+hh:mm"/"-hh:mm" offset, such as "2009-10-12T17:50:30.000Z", into the instant it
/// names (an offset is applied); nullopt when the text is not one or names no calendar date or
/// time (":60" included).
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace s3
