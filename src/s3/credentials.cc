// SPDX-License-Identifier: Apache-2.0
#include "s3/credentials.h"

#include <cstdio>

#include "text/utf8.h"

namespace s3 {

// Decodes the key id as UTF-8 and reports the first control character, giving its place but not
// the id itself. Positions count characters from 1, so 0 can mean that none was found.
Checked<> check_access_key_id(std::string_view access_key_id) {
  std::size_t position = 0;
  std::size_t characters = 0;
  char32_t found = 0;
  for (std::string_view rest = access_key_id; !rest.empty();) {
    const text::Utf8Step step = text::decode_utf8(rest);
    rest.remove_prefix(step.length);
    ++characters;
    // A malformed sequence counts as one character and passes as U+FFFD, which is not in a control
    // range.
    const char32_t cp = step.valid ? step.cp : U'\uFFFD';
    const bool control = (cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
    if (control && position == 0) {
      position = characters;
      found = cp;
    }
  }
  if (position == 0) return {};
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(found));
  std::string text = "has a control character at position " + std::to_string(position) + " of " +
                     std::to_string(characters) + ": " + code;
  if (found == U'\r') {
    text += " (carriage return";
    // The scan runs to the end even after a hit, because this test and the message need the total:
    // "AKIA" plus CR gives position 5 of 5.
    if (position == characters) text += ", as a file with CRLF line endings leaves";
    text += ")";
  } else if (found == U'\n') {
    text += " (line feed)";
  } else if (found == 0) {
    text += " (NUL)";
  }
  // CR and LF would end the Authorization header early and let the rest pass as headers.
  return text + "; it cannot go into a request header, remove it";
}

}  // namespace s3
