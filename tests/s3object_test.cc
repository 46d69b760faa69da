// SPDX-License-Identifier: Apache-2.0
#include "s3object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/escape.h"

namespace corvane {
namespace {

using s3::DateTime;

// EXPECT rather than ASSERT, so a failed status is recorded and whatever reached the sink is still
// returned; the caller's comparison then shows how far the record got.
std::string text_form(const S3object& record) {
  StringSink sink;
  EXPECT_EQ(record.write_text_form(sink), TextFormStatus::kOk);
  return sink.text();
}

// Calls the escaper directly with the record form. The result has neither the quotes nor the Some(
// ) that the record puts around a key, so expected values hold the key's own text alone.
std::string escaped_key(std::string_view key) {
  std::string out;
  text::append_escaped(out, key, text::Form::kRecord);
  return out;
}

/// Accepts `budget` writes, refuses every later one, and keeps what it accepted.
class FailingSink final : public TextSink {
 public:
  explicit FailingSink(int budget) : budget_(budget) {}
  // An attempt is counted before the budget is looked at, so refused calls count too. With a
  // budget of 2, the third call brings attempts() to 3 while accepted() still holds just the first
  // two pieces; no part of a refused piece is kept.
  bool write(std::string_view text) override {
    ++attempts_;
    if (budget_ == 0) return false;
    --budget_;
    accepted_.append(text);
    return true;
  }
  int attempts() const { return attempts_; }
  const std::string& accepted() const { return accepted_; }

 private:
  // Writes still to be accepted. It stays at 0 once it gets there, so a sink that has refused
  // never recovers.
  int budget_;
  int attempts_ = 0;
  std::string accepted_;
};

TEST(TextForm, EmptyRecord) {
  EXPECT_EQ(text_form(S3object{}), "S3object { key: None, last_modified: None, size: None }");
}

TEST(TextForm, WholeRecords) {
  struct Case {
    std::string_view name;
    S3object record;
    std::string_view text;
  };
  // Present but zero or empty is not the same as absent: time 0, size 0 and the empty key show
  // inside Some( ), and only nullopt shows as None. A time before 1970 counts its nanoseconds
  // forward from the second below it, so {-1, 500000000} is half a second before the epoch and
  // ends in 23:59:59.5.
  const Case cases[] = {
      {"all present",
       {"non_qor_rules/high-fraud-merchant/batch-0001.csv", DateTime{1714566896, 789000000}, 1024},
       "S3object { key: Some(\"non_qor_rules/high-fraud-merchant/batch-0001.csv\"), "
       "last_modified: Some(2024-05-01T12:34:56.789Z), size: Some(1024) }"},
      {"epoch",
       {"a.txt", DateTime{0, 0}, 0},
       "S3object { key: Some(\"a.txt\"), last_modified: Some(1970-01-01T00:00:00Z), "
       "size: Some(0) }"},
      {"only a time before 1970",
       {std::nullopt, DateTime{-1, 500000000}, std::nullopt},
       "S3object { key: None, last_modified: Some(1969-12-31T23:59:59.5Z), size: None }"},
      {"empty key",
       {"", std::nullopt, std::nullopt},
       "S3object { key: Some(\"\"), last_modified: None, size: None }"},
      {"combining mark after a letter",
       {"e\u0301", DateTime{951782400, 1000}, -1},
       "S3object { key: Some(\"e\\u{301}\"), last_modified: Some(2000-02-29T00:00:00.000001Z), "
       "size: Some(-1) }"},
      {"only a size",
       {std::nullopt, std::nullopt, 7},
       "S3object { key: None, last_modified: None, size: Some(7) }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_form(c.record), c.text);
  }
}

TEST(TextForm, SizesCoverTheWholeSignedRange) {
  struct Case {
    std::int64_t size;
    std::string_view text;
  };
  // The minimum has no positive counterpart in 64 bits: its magnitude, 9223372036854775808, is one
  // more than the maximum. Code that negates a size before printing its digits would overflow on
  // that row.
  const Case cases[] = {
      {0, "Some(0)"},
      {-1, "Some(-1)"},
      {1024, "Some(1024)"},
      {std::numeric_limits<std::int64_t>::min(), "Some(-9223372036854775808)"},
      {std::numeric_limits<std::int64_t>::max(), "Some(9223372036854775807)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(text_form(S3object{std::nullopt, std::nullopt, c.size}),
              "S3object { key: None, last_modified: None, size: " + std::string(c.text) + " }");
  }
}

TEST(TimestampText, RendersUtcWithTruncatedMicroseconds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string_view text;
  };
  // The fraction is nanos / 1000 without rounding, then stripped of trailing zeros: 123456789
  // gives .123456 and 120000000 gives .12, while 999 leaves no fraction, not even the point.
  // 999999999 stays at .999999 instead of carrying into the next second. The calendar rows cover
  // both century rules: 2000 has a 29 February, but in 2100 the 86400 seconds after the start of
  // 28 February lead to 1 March. Years are padded to four digits, as in 0100.
  const Case cases[] = {
      {1714566896, 0, "2024-05-01T12:34:56Z"},
      {1714566896, 500000000, "2024-05-01T12:34:56.5Z"},
      {1714566896, 120000000, "2024-05-01T12:34:56.12Z"},
      {1714566896, 123456789, "2024-05-01T12:34:56.123456Z"},
      {1714566896, 1000, "2024-05-01T12:34:56.000001Z"},
      {1714566896, 999, "2024-05-01T12:34:56Z"},
      {1714566896, 999999999, "2024-05-01T12:34:56.999999Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {-86400, 0, "1969-12-31T00:00:00Z"},
      {951782400, 1000, "2000-02-29T00:00:00.000001Z"},
      {951868799, 0, "2000-02-29T23:59:59Z"},
      {4107456000, 0, "2100-02-28T00:00:00Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62135596800 + 86400 * 365 - 1, 0, "0001-12-31T23:59:59Z"},
      {-59011459200, 0, "0100-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    // Rows that differ only in nanoseconds print the same trace; the compared strings tell them
    // apart.
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(timestamp_text(DateTime{c.seconds, c.nanos}), std::optional<std::string>(c.text));
  }
}

TEST(TimestampText, HasNoTextOutsideYearsOneTo9999) {
  // The first rows lie one second outside the range on either side. 999999999 nanoseconds do not
  // lift -62135596801 into year 1, since the next whole second is where that year starts. The
  // 64-bit limits check that the range test comes without overflow, and the last row has a valid
  // second but a nanosecond part one too large.
  const DateTime cases[] = {
      {-62135596801, 0},
      {-62135596801, 999999999},
      {253402300800, 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {std::numeric_limits<std::int64_t>::max(), 999999999},
      {0, 1000000000},  // not a valid nanosecond part
  };
  for (const DateTime& t : cases) {
    SCOPED_TRACE(t.seconds);
    EXPECT_EQ(timestamp_text(t), std::nullopt);
  }
}

TEST(TextForm, UnrenderableTimeStopsAfterItsOpeningParenthesis) {
  struct Case {
    std::string_view name;
    S3object record;
    std::string_view written;
  };
  // Text before the time has already gone to the sink when the time proves to have no form, and it
  // is not taken back. Nothing follows it: the size 5 of the first row never shows.
  const Case cases[] = {
      {"before year 1",
       {"a", DateTime{-62135596801, 0}, 5},
       "S3object { key: Some(\"a\"), last_modified: Some("},
      {"after year 9999",
       {std::nullopt, DateTime{253402300800, 0}, std::nullopt},
       "S3object { key: None, last_modified: Some("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // text_form() cannot serve here because it expects kOk. This sink accepts everything, so the
    // error comes from the formatter and must not be reported as kSinkError.
    StringSink sink;
    EXPECT_EQ(c.record.write_text_form(sink), TextFormStatus::kFormatterError);
    EXPECT_EQ(sink.text(), c.written);
  }
}

TEST(TextForm, SinkFailureStopsWritingAtOnce) {
  // The first key mixes plain text, a tab, a combining mark and an ill-formed byte, so refusals
  // are tried across escaped output too; the second record has every field absent.
  const S3object records[] = {
      {"dir/\tfile\u0301\xff.txt", DateTime{1714566896, 789000000}, 1024},
      {},
  };
  for (const S3object& record : records) {
    const std::string full = text_form(record);
    // Refuse the first write, then the second, and so on, until a sink outlasts the record.
    for (int budget = 0;; ++budget) {
      SCOPED_TRACE(budget);
      FailingSink sink(budget);
      const TextFormStatus status = record.write_text_form(sink);
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // empty text accepted under budget 0 passes it as well.
      EXPECT_EQ(full.rfind(sink.accepted(), 0), 0u) << "not a prefix: " << sink.accepted();
      // For a record that takes N writes, budgets 0 to N - 1 must fail and budget N is the first
      // to succeed, with exactly N attempts.
      if (status == TextFormStatus::kOk) {
        EXPECT_EQ(sink.accepted(), full);
        EXPECT_EQ(sink.attempts(), budget);
        break;
      }
      EXPECT_EQ(status, TextFormStatus::kSinkError);
      // The one attempt beyond the budget is the refused write itself; any more would mean that
      // the writer went on after the failure.
      EXPECT_EQ(sink.attempts(), budget + 1);
      // ASSERT leaves the test, so a writer that never reports success cannot keep this loop
      // running forever.
      ASSERT_LT(budget, 100);
    }
  }
}

TEST(TextForm, LongKeyIsWrittenInFull) {
  // 1024 bytes is the longest key that S3 allows.
  const std::string key(1024, 'k');
  EXPECT_EQ(text_form(S3object{key, std::nullopt, std::nullopt}),
            "S3object { key: Some(\"" + key + "\"), last_modified: None, size: None }");
}

TEST(KeyText, EscapesAsTheRecordShowsThem) {
  struct Case {
    std::string_view name;
    std::string_view key;
    std::string_view escaped;
  };
  // Code points show in lower-case hex without leading zeros. A combining mark is escaped even
  // after a letter, where it would otherwise merge with it on screen, while a single quote stays
  // as it is, unlike in the debug form. The nul row gives its length because a string_view made
  // from a plain literal would end before the nul.
  const Case cases[] = {
      {"quote backslash tab newline", "a\"b\\c\td\n", "a\\\"b\\\\c\\td\\n"},
      {"single quote and space stay", "it's a key", "it's a key"},
      {"carriage return", "a\rb", "a\\rb"},
      {"nul", std::string_view("\0", 1), "\\0"},
      {"U+0001", "\x01", "\\u{1}"},
      {"U+001B", "\x1b", "\\u{1b}"},
      {"U+007F", "\x7f", "\\u{7f}"},
      {"U+0085", "\u0085", "\\u{85}"},
      {"no-break space", "\u00a0", "\\u{a0}"},
      {"soft hyphen", "\u00ad", "\\u{ad}"},
      {"zero width space", "\u200b", "\\u{200b}"},
      {"zero width non-joiner", "\u200c", "\\u{200c}"},
      {"zero width joiner", "\u200d", "\\u{200d}"},
      {"line separator", "\u2028", "\\u{2028}"},
      {"paragraph separator", "\u2029", "\\u{2029}"},
      {"ideographic space", "\u3000", "\\u{3000}"},
      {"byte order mark", "\ufeff", "\\u{feff}"},
      {"private use", "\ue000", "\\u{e000}"},
      {"plane 16 private use", "\U0010fffd", "\\u{10fffd}"},
      {"precomposed letter", "\u00e9", "\u00e9"},
      {"combining mark after a letter", "e\u0301", "e\\u{301}"},
      {"combining mark first", "\u0301", "\\u{301}"},
      {"two combining marks", "a\u0301\u0302b", "a\\u{301}\\u{302}b"},
      {"printable grapheme extend", "\uff9e", "\\u{ff9e}"},
      {"tag character", "\U000e0020", "\\u{e0020}"},
      {"emoji and skin tone", "\U0001f600\U0001f3fb", "\U0001f600\U0001f3fb"},
      {"assigned after 15.0", "\U0002ebf0", "\\u{2ebf0}"},
      {"noncharacter U+10FFFF", "\U0010ffff", "\\u{10ffff}"},
      {"letters of other scripts", "\u0416\u4e2d\u05d0", "\u0416\u4e2d\u05d0"},
      {"mixed runs", "x\ty\u200bz", "x\\ty\\u{200b}z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped_key(c.key), c.escaped);
  }
}

// Keys come from parsed XML and are always UTF-8; should a raw byte slip through, every byte of
// an ill-formed sequence shows as \xHH, as in the debug form.
TEST(KeyText, ShowsIllFormedBytesAsHex) {
  struct Case {
    std::string_view key;
    std::string_view escaped;
  };
  // The first literal is split because a hex escape takes every hex digit that follows, so the b
  // would become part of it. The other rows are an encoded surrogate, a three-byte sequence cut
  // after two bytes and an overlong slash; each byte is shown by itself, in upper-case hex.
  const Case cases[] = {
      {"a\xff"
       "b",
       "a\\xFFb"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"x\xe2\x82", "x\\xE2\\x82"},
      {"\xc0\xaf", "\\xC0\\xAF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.key)));
    EXPECT_EQ(escaped_key(c.key), c.escaped);
  }
}

TEST(DebugForm, QuotesAndEscapesRawValues) {
  struct Case {
    std::string_view name;
    std::string_view raw;
    std::string_view form;
  };
  // debug_form adds the surrounding quotes itself and escapes single quotes too. Ill-formed input
  // includes four bytes that would encode U+110000, one past the last code point, and an emoji cut
  // after three of its four bytes.
  const Case cases[] = {
      {"lone FF between letters",
       "A\xff"
       "B",
       "\"A\\xFFB\""},
      {"single quote", "it's", "\"it\\'s\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"empty", "", "\"\""},
      {"double quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"nul newline return", std::string_view("\0\n\r", 3), "\"\\0\\n\\r\""},
      {"control", "\x01", "\"\\u{1}\""},
      {"grapheme extend and not printable", "e\u0301\u200b", "\"e\\u{301}\\u{200b}\""},
      {"printable non-ascii", "\u00e9\U0001f600", "\"\u00e9\U0001f600\""},
      {"truncated sequence", "ab\xf0\x9f\x98", "\"ab\\xF0\\x9F\\x98\""},
      {"encoded surrogate", "\xed\xb0\x80", "\"\\xED\\xB0\\x80\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},
      {"lower-case bytes upper-case hex", "\xab\xcd", "\"\\xAB\\xCD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::debug_form(c.raw), c.form);
  }
}

}  // namespace
}  // namespace corvane
