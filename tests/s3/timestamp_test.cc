// SPDX-License-Identifier: Apache-2.0
#include "s3/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// The form S3 writes at the calendar's edges. Each is also read with "+00:00" for its "Z",
// which the general parser takes, so both ways of reading are held to the same instant.
constexpr ValidCase kS3FormEdges[] = {
    {"1900-02-28T23:59:59.999Z", -2203891201, 999000000},
    {"1900-03-01T00:00:00.000Z", -2203891200, 0},
    {"2000-02-29T12:00:00.000Z", 951825600, 0},
    {"2024-02-29T23:59:59.001Z", 1709251199, 1000000},
    {"2100-02-28T23:59:59.999Z", 4107542399, 999000000},
    {"2100-03-01T00:00:00.000Z", 4107542400, 0},
    {"1600-02-29T00:00:00.000Z", -11670998400, 0},
    {"2400-02-29T00:00:00.000Z", 13574563200, 0},
    {"0004-02-29T00:00:00.000Z", -62035891200, 0},
    {"2023-12-31T23:59:59.999Z", 1704067199, 999000000},
    {"2024-12-31T00:00:00.000Z", 1735603200, 0},
    {"2026-12-31T00:19:16.951Z", 1798676356, 951000000},
    {"1970-01-01T00:00:00.000Z", 0, 0},
    {"1969-12-31T23:59:59.999Z", -1, 999000000},
    {"0001-01-01T00:00:00.000Z", -62135596800, 0},
    {"0000-02-29T00:00:00.000Z", -62162121600, 0},  // year 0, 1 BC, is a leap year
    {"0000-12-31T00:00:00.000Z", -62135683200, 0},
    {"9999-12-31T23:59:59.999Z", 253402300799, 999000000},
};

TEST(ParseRfc3339, ReadsTheFormS3WritesAtTheCalendarsEdges) {
  for (const ValidCase& c : kS3FormEdges) {
    SCOPED_TRACE(c.text);
    const std::string with_offset = std::string(c.text.substr(0, 23)) + "+00:00";
    for (const std::string_view text : {c.text, std::string_view(with_offset)}) {
      const auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(parsed->seconds, c.seconds) << text;
      EXPECT_EQ(parsed->nanos, c.nanos) << text;
    }
  }
}

// Its shape, with a day or time that does not exist.
constexpr std::string_view kS3FormNoSuchTime[] = {
    "2024-00-10T00:00:00.000Z", "2024-13-10T00:00:00.000Z", "2024-01-00T00:00:00.000Z",
    "2024-01-32T00:00:00.000Z", "2024-02-30T00:00:00.000Z", "2023-02-29T00:00:00.000Z",
    "1900-02-29T00:00:00.000Z", "2100-02-29T00:00:00.000Z", "2200-02-29T00:00:00.000Z",
    "2024-04-31T00:00:00.000Z", "2024-12-32T00:00:00.000Z", "2024-01-10T24:00:00.000Z",
    "2024-01-10T23:60:00.000Z", "2024-01-10T23:59:60.000Z", "2024-01-10T99:99:99.000Z",
    "0001-02-29T00:00:00.000Z",
};

TEST(ParseRfc3339, RejectsTheFormS3WritesNamingNoSuchTime) {
  for (const std::string_view text : kS3FormNoSuchTime) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

TEST(ParseRfc3339, RejectsEveryOtherByteAtEachPlaceOfTheFormS3Writes) {
  constexpr std::string_view kText = "2024-02-29T23:59:59.999Z";
  const auto reference = parse_rfc3339(kText);
  ASSERT_TRUE(reference.has_value());
  for (std::size_t pos = 0; pos < kText.size(); ++pos) {
    const bool digit_place = kText[pos] >= '0' && kText[pos] <= '9';
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      // A digit where a digit stands names another time.
      if (c == kText[pos] || (digit_place && c >= '0' && c <= '9')) continue;
      std::string text(kText);
      text[pos] = c;
      SCOPED_TRACE(::testing::Message() << "byte " << byte << " at " << pos);
      const auto parsed = parse_rfc3339(text);
      // Only the case of "T" and "Z" is free.
      if ((pos == 10 && c == 't') || (pos == 23 && c == 'z')) {
        EXPECT_EQ(parsed, reference);
      } else {
        EXPECT_FALSE(parsed.has_value());
      }
    }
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
