// SPDX-License-Identifier: Apache-2.0
#include "support/query.h"

#include "text/hex.h"

namespace corvane_test {

// Turns the encoded text of a request target back into plain names and values. The query is cut at
// "&" and at the first "=" before anything is decoded, so an escaped separator such as %26 stays
// inside its value.
std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow i: "%2F" has size 3, so i = 0 just passes, and the escape becomes
    // 2 * 16 + 15 = 47, a "/".
    const int high = i + 2 < text.size() ? text::hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? text::hex_value(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      // A "%" without two hex digits is kept as it is rather than guessed at.
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<s3::QueryParam> parse_query(std::string_view query) {
  std::vector<s3::QueryParam> params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // Empty pieces are dropped: "a&&b" gives two parameters and an empty query gives none.
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        params.push_back({uri_decode(piece), {}});
      } else {
        params.push_back({uri_decode(piece.substr(0, eq)), uri_decode(piece.substr(eq + 1))});
      }
    }
    start = end + 1;
  }
  return params;
}

}  // namespace corvane_test
