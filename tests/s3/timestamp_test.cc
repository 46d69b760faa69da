// SPDX-License-Identifier: Apache-2.0
#include "s3/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace s3 {
namespace {

struct ValidCase {
  std::string_view text;
  std::int64_t seconds;
  std::uint32_t nanos;
};

// Expected seconds were computed with Python's datetime, independently of <chrono>.
constexpr ValidCase kValid[] = {
    {"2009-10-12T17:50:30.000Z", 1255369830, 0},
    {"2009-10-12T17:50:30Z", 1255369830, 0},
    {"2009-10-12t17:50:30z", 1255369830, 0},
    {"2009-10-12T17:50:30+00:00", 1255369830, 0},
    {"2009-10-12T17:50:30-00:00", 1255369830, 0},
    {"2009-10-12T18:50:30+01:00", 1255369830, 0},
    {"2009-10-12T12:20:30-05:30", 1255369830, 0},
    {"2009-10-12T17:50:30.000+00:00", 1255369830, 0},
    {"1970-01-01T00:00:00Z", 0, 0},
    {"2038-01-19T03:14:08Z", 2147483648, 0},
    {"2000-02-29T12:00:00Z", 951825600, 0},
    {"2024-02-29T00:00:00Z", 1709164800, 0},
    {"1900-03-01T00:00:00Z", -2203891200, 0},
    {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
    {"0001-01-01T00:00:00Z", -62135596800, 0},
    {"0000-01-01T00:00:00Z", -62167219200, 0},
    // Before the epoch the nanoseconds still count forward from the whole second.
    {"1969-12-31T23:59:59.5Z", -1, 500000000},
    {"1969-12-31T23:59:59.000000001Z", -1, 1},
    // One to nine fraction digits, each scaled to nanoseconds.
    {"1970-01-01T00:00:00.1Z", 0, 100000000},
    {"1970-01-01T00:00:00.12Z", 0, 120000000},
    {"1970-01-01T00:00:00.123Z", 0, 123000000},
    {"1970-01-01T00:00:00.1234Z", 0, 123400000},
    {"1970-01-01T00:00:00.12345Z", 0, 123450000},
    {"1970-01-01T00:00:00.123456Z", 0, 123456000},
    {"1970-01-01T00:00:00.1234567Z", 0, 123456700},
    {"1970-01-01T00:00:00.12345678Z", 0, 123456780},
    {"1970-01-01T00:00:00.123456789Z", 0, 123456789},
    {"1970-01-01T00:00:00.000000000Z", 0, 0},
    {"1970-01-01T00:00:00.010Z", 0, 10000000},
    // More digits than nanoseconds hold: the rest is cut, never rounded.
    {"2009-10-12T17:50:30.1234567890Z", 1255369830, 123456789},
    {"2009-10-12T17:50:58.123456789012Z", 1255369858, 123456789},
    {"1970-01-01T00:00:00.9999999999999999999999Z", 0, 999999999},
    {"1969-12-31T23:59:59.0000000009+00:00", -1, 0},
    // The form S3 writes, which has a fast path of its own.
    {"1969-12-31T23:59:59.999Z", -1, 999000000},
    {"2024-02-29T23:59:59.001Z", 1709251199, 1000000},
    {"0000-01-01T00:00:00.000Z", -62167219200, 0},
    {"9999-12-31T23:59:59.999Z", 253402300799, 999000000},
    {"2000-02-29T00:00:00.000Z", 951782400, 0},
    // Its length with a lower-case separator or zone, or another fraction, is read in full.
    {"2009-10-12t17:50:30.000Z", 1255369830, 0},
    {"2009-10-12T17:50:30.000z", 1255369830, 0},
    {"2009-10-12T17:50:30.5+00:00", 1255369830, 500000000},
    {"2009-10-12T17:50:30.12345Z", 1255369830, 123450000},
};

TEST(ParseRfc3339, ParsesValidTimestamps) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->seconds, c.seconds);
    EXPECT_EQ(parsed->nanos, c.nanos);
  }
}

constexpr std::string_view kInvalid[] = {
    "",
    "2009-10-12",
    "2009-10-12T17:50:30",               // no zone
    "2009-10-12T17:50:30.000",           // no zone
    "2009-10-12 17:50:30Z",              // space instead of T
    "2009-10-12T17:50:30.Z",             // '.' without digits
    "2009-10-12T17:50:30.1234567890",    // many fraction digits, no zone
    "2009-10-12T17:50:30.12345678901x",  // a letter among the fraction digits
    "2009-10-12T17:50:30ZZ",
    "2009-10-12T17:50:30Z ",
    " 2009-10-12T17:50:30Z",
    "2009-10-12T17:50:30+0000",
    "2009-10-12T17:50:30+00",
    "2009-10-12T17:50:30+24:00",
    "2009-10-12T17:50:30+01:60",
    "2009-10-12T17:50:30UTC",
    "2009-10-12T17:50:30GMT",
    "2009-1-12T17:50:30Z",
    "2009-10-2T17:50:30Z",
    "2009-1O-12T17:50:30Z",
    "+009-10-12T17:50:30Z",
    "-009-10-12T17:50:30Z",
    "10000-01-01T00:00:00Z",
    "2009/10/12T17:50:30Z",
    "2009-10-12T17.50.30Z",
    "2009-00-12T17:50:30Z",
    "2009-13-12T17:50:30Z",
    "2009-10-00T17:50:30Z",
    "2009-10-32T17:50:30Z",
    "2024-04-31T00:00:00Z",
    "2023-02-29T00:00:00Z",
    "1900-02-29T00:00:00Z",  // divisible by 100, not by 400
    "2009-10-12T24:00:00Z",
    "2009-10-12T23:60:00Z",
    "2016-12-31T23:59:60Z",  // leap second
    "2009-10-12T17:50:30,000Z",
    "Mon, 12 Oct 2009 17:50:30 GMT",
    "1255369830",
    // The length and zone of the form S3 writes, each with one thing wrong.
    "2009-13-12T17:50:30.000Z",
    "2023-02-29T00:00:00.000Z",
    "2009-10-12T17:50:60.000Z",
    "2009-10-12T24:50:30.000Z",
    "2009-10-12T17:50:30.0a0Z",
    "2009-10-12T17:50:30:000Z",
    "2009-10-12X17:50:30.000Z",
    "2009-10-12T17-50:30.000Z",
    "1900-02-29T00:00:00.000Z",
    "2009-10-12T17:50:30.00-Z",
    "2009-10-12T17:50:30.000 ",
    "2009-10-12T17:50:30.000+",
    "2009-10-12T17:50:3 .000Z",
    "-009-10-12T17:50:30.000Z",
};

TEST(ParseRfc3339, RejectsMalformedTimestamps) {
  for (const std::string_view text : kInvalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

TEST(ParseRfc3339, StopsAtTheViewsEnd) {
  // The text after the view must not be read: the view ends before the zone.
  constexpr std::string_view kText = "2009-10-12T17:50:30Z";
  EXPECT_FALSE(parse_rfc3339(kText.substr(0, kText.size() - 1)).has_value());
  EXPECT_FALSE(parse_rfc3339(kText.substr(0, 10)).has_value());
}

}  // namespace
}  // namespace s3
