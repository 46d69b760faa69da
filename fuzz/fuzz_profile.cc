// SPDX-License-Identifier: Apache-2.0
// The shared config/credentials file parser on arbitrary text; the first byte picks the kind of
// file. Beyond not crashing: only valid UTF-8 parses; section names and keys are usable names,
// keys lower-cased; every line of a value is trimmed; sub-properties have non-empty lower-cased
// keys and trimmed values; a credentials file has no [services] sections; and a parsed file,
// written back in the plainest form, parses to the same file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "s3/profile.h"
#include "text/utf8.h"

namespace {

using Sections = std::map<std::string, s3::ProfileSection, std::less<>>;

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool is_trimmed(std::string_view text) {
  return text.empty() || (!is_space(text.front()) && !is_space(text.back()));
}

bool is_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_-/.%@:+").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_lower(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

void check_sections(const Sections& sections) {
  for (const auto& [name, section] : sections) {
    fuzz::check(is_name(name), "a section name is a usable name");
    for (const auto& [key, value] : section.properties) {
      fuzz::check(is_name(key) && is_lower(key), "a key is a usable lower-case name");
      std::size_t start = 0;
      while (true) {
        const std::size_t end = value.find('\n', start);
        fuzz::check(is_trimmed(std::string_view(value).substr(start, end - start)),
                    "every line of a value is trimmed");
        if (end == std::string::npos) break;
        start = end + 1;
      }
      for (const auto& [sub_key, sub_value] : s3::parse_sub_properties(value)) {
        fuzz::check(!sub_key.empty() && is_trimmed(sub_key) && is_lower(sub_key),
                    "a sub-property key is non-empty, trimmed and lower-case");
        fuzz::check(sub_key.find('\n') == std::string::npos, "a sub-property key is one line");
        fuzz::check(is_trimmed(sub_value) && sub_value.find('\n') == std::string::npos,
                    "a sub-property value is one trimmed line");
      }
    }
  }
}

// A section as text. Lines end in CRLF so that a value's own trailing CR, which the parser
// keeps, survives: the parser takes exactly one CR off each line. Continuation lines of a
// value are indented.
void write_section(std::string& out, std::string_view header, const s3::ProfileSection& section) {
  out += "[";
  out += header;
  out += "]\r\n";
  for (const auto& [key, value] : section.properties) {
    out += key;
    // No space after "=": a value may start with "#" or ";", which after a space would be a
    // comment.
    out += "=";
    std::size_t start = 0;
    while (true) {
      const std::size_t end = value.find('\n', start);
      if (start != 0) out += "  ";
      out += std::string_view(value).substr(start, end - start);
      out += "\r\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

bool same_sections(const Sections& a, const Sections& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.properties != ib->second.properties) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind =
      (data[0] & 1) != 0 ? s3::ProfileFileKind::kCredentials : s3::ProfileFileKind::kConfig;
  const std::string_view text = fuzz::input(data + 1, size - 1);
  const std::optional<s3::ProfileFile> file = s3::parse_profile_file(text, kind);
  if (!file) return 0;

  fuzz::check(text::is_valid_utf8(text), "only valid UTF-8 parses");
  check_sections(file->profiles);
  check_sections(file->services);
  if (kind == s3::ProfileFileKind::kCredentials) {
    fuzz::check(file->services.empty(), "a credentials file has no [services] sections");
  }

  std::string written;
  for (const auto& [name, section] : file->profiles) {
    write_section(written, kind == s3::ProfileFileKind::kConfig ? "profile " + name : name,
                  section);
  }
  for (const auto& [name, section] : file->services) {
    write_section(written, "services " + name, section);
  }
  const std::optional<s3::ProfileFile> again = s3::parse_profile_file(written, kind);
  fuzz::check(again.has_value(), "a file written back parses");
  fuzz::check(same_sections(again->profiles, file->profiles), "profiles survive writing back");
  fuzz::check(same_sections(again->services, file->services), "services survive writing back");

  // The merged view answers for every key it was given.
  const s3::ProfileSet set = s3::merge_profiles(file, std::nullopt);
  for (const auto& [name, section] : file->profiles) {
    for (const auto& [key, value] : section.properties) {
      const auto got = set.get(name, key);
      fuzz::check(value.empty() ? !got.has_value() : got == value,
                  "the merged view returns each non-empty value");
    }
  }
  return 0;
}
