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
      {"bytes differing in their high bit only", {"a\x80"}, "a\x00", "a\x00"},
      {"long tokens differing in the first byte",
       {"A" + std::string(5000, 'x')},
       "B" + std::string(5000, 'x'),
       "B" + std::string(5000, 'x')},
      {"long tokens differing in the last byte",
       {std::string(5000, 'x') + "A"},
       std::string(5000, 'x') + "B",
       std::string(5000, 'x') + "B"},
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

// Some servers make the token the last key of the page, so a long pass's tokens share long
// prefixes and differ in a few digits: every one of them is new.
TEST(Paginator, TakesEveryTokenOfALongPassWithSimilarTokens) {
  SentTokens sent;
  for (int page = 0; page < 200000; ++page) {
    const std::string digits = std::to_string(page);
    const std::string token = "logs/batch-" + std::string(7 - digits.size(), '0') + digits + ".csv";
    ASSERT_TRUE(sent.add(token)) << token;
  }
  EXPECT_FALSE(sent.add("logs/batch-0123456.csv"));
}

}  // namespace
}  // namespace s3
