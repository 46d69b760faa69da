// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "s3/types.h"

namespace s3 {

/// Parses an RFC 3339 date-time with any number of fractional digits (cut to nanoseconds) and
/// "Z" or a "+hh:mm"/"-hh:mm" offset, such as "2009-10-12T17:50:30.000Z", into the instant it
/// names (an offset is applied); nullopt when the text is not one or names no calendar date or
/// time (":60" included).
std::optional<DateTime> parse_rfc3339(std::string_view text);

/// RFC 3339 text in UTC, microseconds truncated, trailing fraction zeros dropped
/// ("2024-05-01T12:34:56.789Z"); nullopt outside 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
/// and for a nanosecond part of a second or more.
std::optional<std::string> timestamp_text(DateTime time);

/// The X-Amz-Date form of a time: "20150830T123600Z".
std::string amz_date(std::chrono::sys_seconds time);
/// amz_date written into `out`, whose room is kept.
void assign_amz_date(std::string& out, std::chrono::sys_seconds time);

}  // namespace s3
