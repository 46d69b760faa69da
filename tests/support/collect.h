// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/list_objects_v2.h"
#include "s3/types.h"

namespace corvane_test {

/// One entry of a page's Contents as values; each field may be absent.
struct ObjectEntry {
  std::optional<std::string> key;
  std::optional<s3::DateTime> last_modified;
  std::optional<std::int64_t> size;

  friend bool operator==(const ObjectEntry&, const ObjectEntry&) = default;
};

/// A page's entries as values, for comparing.
inline std::vector<ObjectEntry> entries_of(const s3::PageEntries& entries) {
  std::vector<ObjectEntry> out;
  for (const s3::EntryView& e : entries) {
    out.push_back(ObjectEntry{e.key ? std::optional<std::string>(*e.key) : std::nullopt,
                              e.last_modified, e.size});
  }
  return out;
}

/// A page with its entries as values.
struct CollectedPage {
  std::vector<ObjectEntry> contents;
  std::optional<std::string> next_continuation_token;
};

inline CollectedPage collected(const s3::Page& page) {
  return CollectedPage{entries_of(page.contents), page.next_continuation_token};
}

inline s3::Result<CollectedPage> collect_page(std::string_view body) {
  auto page = s3::parse_list_objects_v2(std::string(body));
  if (!page) return page.error();
  return collected(*page);
}

}  // namespace corvane_test
