// SPDX-License-Identifier: Apache-2.0
// The ListObjectsV2 page parser on arbitrary bodies. Beyond not crashing: a page's keys are
// valid UTF-8 and its timestamps keep the DateTime invariant; a failure is a response error
// whose description is one line of printable ASCII (it ends up in a failure line); and a parsed
// page, written back as XML, parses to the same page, so decoding loses or invents nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "s3/list_objects_v2.h"
#include "support/collect.h"
#include "text/escape.h"
#include "text/utf8.h"

namespace {

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" for years 0 to 9999; nullopt outside them.
std::optional<std::string> rfc3339_nanos(s3::DateTime time) {
  namespace chrono = std::chrono;
  const chrono::sys_seconds instant{chrono::seconds{time.seconds}};
  const chrono::sys_days day = chrono::floor<chrono::days>(instant);
  const chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return std::nullopt;
  const chrono::hh_mm_ss<chrono::seconds> clock{instant - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09uZ", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<unsigned>(time.nanos));
  return std::string(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto page = corvane_test::collect_page(fuzz::input(data, size));
  if (!page) {
    fuzz::check(page.error().category == s3::ErrorCategory::kResponseError,
                "a page that does not parse is a response error");
    fuzz::check(!page.error().description.empty(), "a parse error has a description");
    const std::string& description = page.error().description;
    fuzz::check(text::is_valid_utf8(description) &&
                    text::escaped(description, text::Form::kLine) == description,
                "a parse error's description is one line of valid UTF-8");
    return 0;
  }

  // Write the page back with every field in its plainest form; timestamps with no four-digit
  // year (an offset can carry a date past 9999 or before 0000) are left out of the comparison.
  std::string xml = "<ListBucketResult><Name>b</Name>";
  if (page->next_continuation_token) {
    xml += "<NextContinuationToken>" + fuzz::xml_text(*page->next_continuation_token) +
           "</NextContinuationToken>";
  }
  std::vector<corvane_test::ObjectEntry> expected;
  for (const corvane_test::ObjectEntry& entry : page->contents) {
    corvane_test::ObjectEntry kept = entry;
    xml += "<Contents>";
    if (entry.key) {
      fuzz::check(text::is_valid_utf8(*entry.key), "a key is valid UTF-8");
      fuzz::check(fuzz::reference_valid_utf8(*entry.key), "a key is valid UTF-8 (reference)");
      xml += "<Key>" + fuzz::xml_text(*entry.key) + "</Key>";
    }
    if (entry.last_modified) {
      fuzz::check(entry.last_modified->nanos < 1'000'000'000, "nanos stay below one second");
      if (const auto text = rfc3339_nanos(*entry.last_modified)) {
        xml += "<LastModified>" + *text + "</LastModified>";
      } else {
        kept.last_modified.reset();
      }
    }
    if (entry.size) xml += "<Size>" + std::to_string(*entry.size) + "</Size>";
    xml += "</Contents>";
    expected.push_back(std::move(kept));
  }
  xml += "</ListBucketResult>";

  const auto again = corvane_test::collect_page(xml);
  fuzz::check(again.has_value(), "a page written back parses");
  fuzz::check(again->next_continuation_token == page->next_continuation_token,
              "the continuation token survives writing back");
  fuzz::check(again->contents == expected, "the entries survive writing back");
  return 0;
}
