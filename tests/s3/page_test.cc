// SPDX-License-Identifier: Apache-2.0
#include "s3/page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/collect.h"

namespace s3 {
namespace {

using corvane_test::ObjectEntry;

TEST(PageEntries, GivesBackEveryEntryAsPushedInOrder) {
  const std::string long_key(70'000, 'k');
  const std::vector<ObjectEntry> entries = {
      {},
      {"a", DateTime{1'714'566'896, 789'000'000}, 3},
      {std::string("nul\0inside", 10), std::nullopt, std::nullopt},
      {"", DateTime{}, 0},
      {std::nullopt, DateTime{std::numeric_limits<std::int64_t>::min(), 999'999'999}, std::nullopt},
      {std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {long_key, DateTime{-1, 0}, std::numeric_limits<std::int64_t>::max()},
      {},
  };
  PageEntries page;
  for (const ObjectEntry& e : entries) {
    page.push_back(EntryView{e.key ? std::optional<std::string_view>(*e.key) : std::nullopt,
                             e.last_modified, e.size});
  }
  EXPECT_EQ(page.size(), entries.size());
  EXPECT_EQ(corvane_test::entries_of(page), entries);
  EXPECT_EQ(corvane_test::entries_of(PageEntries{}), std::vector<ObjectEntry>{});
  EXPECT_TRUE(PageEntries{}.empty());
}

}  // namespace
}  // namespace s3
