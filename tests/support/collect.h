// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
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

/// A visitor that keeps every entry it is handed, the way the program's own visitors take pages
/// whole or not at all. `Record` is any aggregate of a key, a last-modified time and a size.
template <class Record = ObjectEntry>
class Collector final : public s3::EntryVisitor {
 public:
  void begin_page() override { page_start_ = entries.size(); }
  void entry(const s3::EntryView& e) override {
    entries.push_back(
        Record{e.key ? std::optional<std::string>(*e.key) : std::nullopt, e.last_modified, e.size});
  }
  void drop_page() override { entries.resize(page_start_); }

  std::vector<Record> entries;

 private:
  std::size_t page_start_ = 0;
};

/// A page read through the visitor path, kept as values.
struct CollectedPage {
  std::vector<ObjectEntry> contents;
  std::optional<std::string> next_continuation_token;
};

inline s3::Result<CollectedPage> collect_page(std::string_view body) {
  Collector<> collector;
  auto summary = s3::parse_list_objects_v2(body, collector);
  if (!summary) return summary.error();
  return CollectedPage{std::move(collector.entries), std::move(summary->next_continuation_token)};
}

}  // namespace corvane_test
