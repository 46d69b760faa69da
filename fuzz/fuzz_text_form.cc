// SPDX-License-Identifier: Apache-2.0
// UTF-8 decoding, the record key escapes and the debug form on arbitrary bytes.
//
// - decode_utf8 and is_valid_utf8 agree with a decoder written from the definition of UTF-8,
//   and an ill-formed sequence consumes exactly its maximal subpart.
// - An escaped key is valid UTF-8 holding only printable characters without Grapheme_Extend
//   (so no control character, no line feed, no byte below 0x20), uses \u{...} only where a
//   character needs it, and unescapes to the key byte for byte: no two keys look the same.
// - The debug form is the same inside double quotes, with the single quote escaped too.
// - A failure line's text (the line form) is valid UTF-8 with no C0 or C1 control, DEL or
//   line/paragraph separator, and equals its input when there was nothing to escape.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "s3/error.h"
#include "text/escape.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

enum class Form { kRecord, kDebug };

int hex_value(char c, bool upper_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper_only && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes `escaped` stands for; nullopt when it is not something the escaper could have
// written (a bare quote or backslash, an unknown escape, a \u{...} not worth escaping).
std::optional<std::string> unescape(std::string_view escaped, Form form) {
  std::string out;
  std::size_t i = 0;
  while (i < escaped.size()) {
    const char c = escaped[i];
    if (c == '"' || (form == Form::kDebug && c == '\'')) return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i == escaped.size()) return std::nullopt;
    const char kind = escaped[i++];
    switch (kind) {
      case '0':
        out += '\0';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
      case '\\':
        out += kind;
        break;
      case '\'':
        if (form != Form::kDebug) return std::nullopt;
        out += kind;
        break;
      case 'x': {
        if (escaped.size() - i < 2) return std::nullopt;
        const int hi = hex_value(escaped[i], true);
        const int lo = hex_value(escaped[i + 1], true);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (i == escaped.size() || escaped[i] != '{') return std::nullopt;
        const std::size_t close = escaped.find('}', i);
        if (close == std::string_view::npos || close == i + 1 || close - i - 1 > 6) {
          return std::nullopt;
        }
        std::uint32_t cp = 0;
        for (std::size_t k = i + 1; k < close; ++k) {
          const int digit = hex_value(escaped[k], false);
          if (digit < 0) return std::nullopt;
          cp = cp * 16 + static_cast<std::uint32_t>(digit);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (text::is_printable(cp) && !text::is_grapheme_extend(cp)) return std::nullopt;
        out += fuzz::utf8_encode(cp);
        i = close + 1;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Whether the escaped text, read as UTF-8, holds only characters that may stand for
// themselves in a record.
bool only_plain_characters(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    const text::Utf8Step step = text::decode_utf8(text.substr(i));
    if (!step.valid || !text::is_printable(step.cp) || text::is_grapheme_extend(step.cp)) {
      return false;
    }
    i += step.length;
  }
  return true;
}

// Whether `prefix` (1 to 4 bytes) begins some well-formed UTF-8 sequence, by trying
// completions. Only the second byte of a sequence has narrowed bounds, so from the third on
// 0x80 stands for any continuation byte; a single byte tries every second byte.
bool try_completions(std::string_view prefix) {
  const std::string base(prefix);
  for (std::size_t length = prefix.size(); length <= 4; ++length) {
    if (prefix.size() == 1 && length > 1) {
      for (int second = 0x80; second <= 0xBF; ++second) {
        std::string candidate = base + static_cast<char>(second);
        candidate.append(length - 2, static_cast<char>(0x80));
        if (fuzz::reference_valid_utf8(candidate)) return true;
      }
    } else {
      std::string candidate = base;
      candidate.append(length - prefix.size(), static_cast<char>(0x80));
      if (fuzz::reference_valid_utf8(candidate)) return true;
    }
  }
  return false;
}

bool begins_well_formed(std::string_view prefix) {
  // Single bytes are by far the most frequent question and the dearest to answer: answer
  // each once.
  static const std::array<bool, 256> kSingle = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      table[static_cast<std::size_t>(b)] = try_completions(std::string_view(&c, 1));
    }
    return table;
  }();
  if (prefix.size() == 1) return kSingle[static_cast<unsigned char>(prefix[0])];
  return try_completions(prefix);
}

bool breaks_line(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Whether `text` is valid UTF-8 free of characters that end or break a line.
bool is_one_line(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Utf8Step step = text::decode_utf8(text.substr(i));
    if (!step.valid || breaks_line(step.cp)) return false;
    i += step.length;
  }
  return true;
}

void check_one_line(std::string_view raw) {
  const std::string line = text::escaped(raw, text::Form::kLine);
  fuzz::check(is_one_line(line), "the line form is one line of valid UTF-8");
  fuzz::check(!is_one_line(raw) || line == raw, "the line form keeps text with nothing to escape");
  const std::string debug =
      s3::debug_text(s3::make_error(s3::ErrorCategory::kServiceError, std::string(raw)));
  fuzz::check(debug == "ServiceError(" + line + ")", "debug_text wraps the escaped description");
}

void check_decoder(std::string_view bytes) {
  const bool valid = text::is_valid_utf8(bytes);
  fuzz::check(valid == fuzz::reference_valid_utf8(bytes), "is_valid_utf8 matches the reference");

  bool all_steps_valid = true;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    const text::Utf8Step step = text::decode_utf8(rest);
    fuzz::check(step.length >= 1 && step.length <= 4 && step.length <= rest.size(),
                "a step consumes 1 to 4 of the remaining bytes");
    const std::string_view consumed = rest.substr(0, step.length);
    if (step.valid) {
      fuzz::check(fuzz::reference_valid_utf8(consumed), "a valid step is well-formed");
      fuzz::check(fuzz::utf8_encode(step.cp) == consumed, "a valid step decodes its bytes");
    } else {
      all_steps_valid = false;
      fuzz::check(step.length <= 3, "an ill-formed subpart is at most 3 bytes");
      fuzz::check(step.length == 1 || begins_well_formed(consumed),
                  "an ill-formed subpart of several bytes begins a well-formed sequence");
      fuzz::check(
          step.length == rest.size() || !begins_well_formed(rest.substr(0, step.length + 1)),
          "an ill-formed subpart is maximal");
    }
    i += step.length;
  }
  fuzz::check(valid == all_steps_valid, "is_valid_utf8 agrees with stepwise decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::input(data, size);
  check_decoder(raw);
  check_one_line(raw);

  std::string key = "prefix/";  // appending must keep what is already there
  text::append_escaped(key, raw, text::Form::kRecord);
  fuzz::check(key.starts_with("prefix/"), "append_escaped appends");
  const std::string_view escaped = std::string_view(key).substr(7);
  fuzz::check(text::is_valid_utf8(escaped), "an escaped key is valid UTF-8");
  fuzz::check(only_plain_characters(escaped),
              "an escaped key holds no control, unprintable or Grapheme_Extend character");
  fuzz::check(escaped.find('\n') == std::string_view::npos, "an escaped key has no line feed");
  fuzz::check(unescape(escaped, Form::kRecord) == std::string(raw),
              "an escaped key unescapes to the key");

  const std::string debug = text::debug_form(raw);
  fuzz::check(debug.size() >= 2 && debug.front() == '"' && debug.back() == '"',
              "the debug form is in double quotes");
  const std::string_view inner = std::string_view(debug).substr(1, debug.size() - 2);
  fuzz::check(text::is_valid_utf8(debug), "the debug form is valid UTF-8");
  fuzz::check(only_plain_characters(inner),
              "the debug form holds no control, unprintable or Grapheme_Extend character");
  fuzz::check(unescape(inner, Form::kDebug) == std::string(raw),
              "the debug form unescapes to the raw value");
  return 0;
}
