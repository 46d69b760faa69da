// SPDX-License-Identifier: Apache-2.0
#include "text/escape.h"

namespace text {
namespace {

// Where to cut `text` to at most `limit` bytes without splitting a character.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // A character has at most three continuation bytes, so three steps back reach its lead byte; in
  // malformed text the cut may still rest on a continuation byte. With "aé" (61 C3 A9) and limit
  // 2, text[2] is A9, so the cut moves to 1.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u;
       ++i) {
    --cut;
  }
  return cut;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, Form form) {
  // The result can be ignored because this callable never returns false.
  write_escaped(text, form, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

std::string escaped(std::string_view text, Form form, std::size_t limit) {
  // The limit counts raw bytes, so escapes can make the result longer.
  const std::size_t cut = cut_point(text, limit);
  std::string out;
  out.reserve(cut + 3);
  append_escaped(out, text.substr(0, cut), form);
  if (cut < text.size()) out += "...";
  return out;
}

std::string debug_form(std::string_view raw) { return quoted(raw, std::string_view::npos); }

std::string quoted(std::string_view value, std::size_t limit) {
  const std::size_t cut = cut_point(value, limit);
  std::string out;
  out.reserve(cut + 5);
  out += '"';
  append_escaped(out, value.substr(0, cut), Form::kDebug);
  out += '"';
  if (cut < value.size()) out += "...";
  return out;
}

}  // namespace text
