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
    std::vector<std::string> sent;  // the tokens of the pass's requests so far, in order
    std::optional<std::string> received;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"first page, token", {}, "abc", "abc"},
      {"first page, no token", {}, std::nullopt, std::nullopt},
      {"empty token", {"abc"}, "", std::nullopt},
      {"repeated token", {"abc"}, "abc", std::nullopt},
      {"new token", {"abc"}, "abd", "abd"},
      {"token differing in case only", {"abc"}, "ABC", "ABC"},
      {"back to the first token of a cycle of two", {"A", "B"}, "A", std::nullopt},
      {"back to the middle of a cycle of three", {"A", "B", "C"}, "B", std::nullopt},
      {"a prefix of a sent token is new", {"abcd", "x"}, "abc", "abc"},
      {"a token with a NUL byte differs from its prefix",
       {"ab"},
       std::string("ab\0", 3),
       std::string("ab\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentTokens sent;
    for (const auto& token : c.sent) sent.add(token);
    EXPECT_EQ(next_continuation_token(sent, c.received), c.next);
    // A token followed once counts as sent from then on.
    if (c.next) {
      EXPECT_EQ(next_continuation_token(sent, c.next), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace s3
