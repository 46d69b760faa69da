// SPDX-License-Identifier: Apache-2.0
#include "s3/paginator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace s3 {
namespace {

TEST(Paginator, FollowsTheNextTokenRule) {
  struct Case {
    std::string name;
    std::optional<std::string> sent;
    std::optional<std::string> received;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"first page, token", std::nullopt, "abc", "abc"},
      {"first page, no token", std::nullopt, std::nullopt, std::nullopt},
      {"empty token", "abc", "", std::nullopt},
      {"repeated token", "abc", "abc", std::nullopt},
      {"new token", "abc", "abd", "abd"},
      {"token differing in case only", "abc", "ABC", "ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_continuation_token(c.sent, c.received), c.next);
  }
}

}  // namespace
}  // namespace s3
