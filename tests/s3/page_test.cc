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

TEST(PageEntries, KeysInItsTextSurviveAMoveOfThePage) {
  // Keys that lie in the page's text, at its start, inside and at its end, between keys from
  // elsewhere; then the page moves, as a returned page does, and short texts move by copying.
  for (const std::string& text : {std::string("abc"), std::string(200, 'x') + "key" + "tail"}) {
    SCOPED_TRACE(text.size());
    Page page{PageEntries(text), std::nullopt};
    const std::string_view kept = page.contents.text();
    const std::string elsewhere = "decoded";
    page.contents.push_back(EntryView{kept.substr(0, 1), DateTime{1, 2}, 3});
    page.contents.push_back(EntryView{std::string_view(elsewhere), std::nullopt, std::nullopt});
    page.contents.push_back(EntryView{kept.substr(kept.size() - 2), std::nullopt, 4});
    page.contents.push_back(EntryView{kept.substr(1, 0), std::nullopt, std::nullopt});
    const Page moved = std::move(page);
    EXPECT_EQ(corvane_test::entries_of(moved.contents),
              (std::vector<ObjectEntry>{{text.substr(0, 1), DateTime{1, 2}, 3},
                                        {elsewhere, std::nullopt, std::nullopt},
                                        {text.substr(text.size() - 2), std::nullopt, 4},
                                        {"", std::nullopt, std::nullopt}}));
  }
}

}  // namespace
}  // namespace s3
