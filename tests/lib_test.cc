// SPDX-License-Identifier: Apache-2.0
#include "lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "s3/client.h"
#include "s3/list_objects_v2.h"
#include "support/fake_server.h"
#include "support/run_coroutine.h"

namespace corvane {
namespace {

namespace net = boost::asio;
using s3::DateTime;

S3object record(std::optional<std::string> key, std::optional<DateTime> modified,
                std::optional<std::int64_t> size = std::nullopt) {
  return S3object{std::move(key), modified, size};
}

// The records as one page of a listing pass.
s3::Page page_of(const std::vector<S3object>& records) {
  s3::Page page;
  for (const S3object& r : records) {
    page.contents.push_back(s3::EntryView{
        r.key ? std::optional<std::string_view>(*r.key) : std::nullopt, r.last_modified, r.size});
  }
  return page;
}

// A fold over the records, once as one page and once as a page per record: the result must
// not depend on where the pages break.
template <class Fold, class Make>
auto fold_both_ways(const std::vector<S3object>& records, Make make) {
  Fold whole = make();
  whole.add(page_of(records));
  Fold split = make();
  for (const S3object& r : records) split.add(page_of({r}));
  return std::pair{std::move(whole).result(), std::move(split).result()};
}

TEST(PickMostRecent, FollowsTheSelectionRules) {
  struct Case {
    std::string name;
    std::vector<S3object> records;
    S3object expected;
  };
  const std::vector<Case> cases = {
      {"no records", {}, S3object{}},
      {"one record, whatever it holds",
       {record(std::nullopt, std::nullopt, 5)},
       record(std::nullopt, std::nullopt, 5)},
      {"equal timestamps keep the first listed",
       {record("a", DateTime{10, 5}, 1), record("b", DateTime{10, 5}, 2)},
       record("a", DateTime{10, 5}, 1)},
      {"more nanoseconds win",
       {record("a", DateTime{10, 5}, 1), record("b", DateTime{10, 6}, 2)},
       record("b", DateTime{10, 6}, 2)},
      {"an earlier record listed later loses",
       {record("a", DateTime{10, 0}, 1), record("b", DateTime{9, 999'999'999}, 2)},
       record("a", DateTime{10, 0}, 1)},
      {"fields come from one record",
       {record("a", DateTime{10, 0}, std::nullopt), record(std::nullopt, DateTime{11, 0}, 7)},
       record(std::nullopt, DateTime{11, 0}, 7)},
      {"an undated first record is replaced without comparison",
       {record("a", std::nullopt, 1), record("b", DateTime{-5, 0}, 2)},
       record("b", DateTime{-5, 0}, 2)},
      {"no record dated: the last listed",
       {record("a", std::nullopt, 1), record("b", std::nullopt, 2), record("c", std::nullopt)},
       record("c", std::nullopt)},
      {"an undated record never displaces a dated pick",
       {record("a", DateTime{10, 0}, 1), record("b", std::nullopt, 2), record("c", DateTime{9, 0})},
       record("a", DateTime{10, 0}, 1)},
      {"negative timestamps order as instants",
       {record("a", DateTime{-2, 900'000'000}), record("b", DateTime{-1, 100'000'000})},
       record("b", DateTime{-1, 100'000'000})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [whole, split] =
        fold_both_ways<NewestRecord>(c.records, [] { return NewestRecord{}; });
    EXPECT_EQ(whole, c.expected);
    EXPECT_EQ(split, c.expected);
  }
}

std::int64_t count_of(const std::vector<S3object>& records, WallClock clock,
                      std::int64_t window_limit) {
  RecentCount count(std::move(clock), window_limit);
  count.add(page_of(records));
  return std::move(count).result();
}

// A clock that replays readings and counts how often it was read.
struct ScriptedClock {
  std::deque<DateTime> readings;
  int reads = 0;
  WallClock as_clock() {
    return [this] {
      ++reads;
      DateTime now = readings.front();
      if (readings.size() > 1) readings.pop_front();
      return now;
    };
  }
};

TEST(CountRecent, WindowEdgesToTheNanosecond) {
  const DateTime now{1'700'000'000, 250'000'000};
  const auto ago = [&](std::int64_t seconds, std::int64_t nanos = 0) {
    // now - (seconds + nanos/1e9), normalised
    std::int64_t s = now.seconds - seconds;
    std::int64_t n = static_cast<std::int64_t>(now.nanos) - nanos;
    while (n < 0) {
      n += 1'000'000'000;
      --s;
    }
    while (n >= 1'000'000'000) {
      n -= 1'000'000'000;
      ++s;
    }
    return DateTime{s, static_cast<std::uint32_t>(n)};
  };
  struct Case {
    std::string name;
    DateTime modified;
    bool in_day;
    bool in_two_days;
  };
  const std::vector<Case> cases = {
      {"exactly 24 h old", ago(86'400), false, true},
      {"24 h less one nanosecond", ago(86'399, 999'999'999), true, true},
      {"exactly 48 h old", ago(172'800), false, false},
      {"48 h less one nanosecond", ago(172'799, 999'999'999), false, true},
      {"half a second in the future", ago(0, -500'000'000), true, true},
      {"a year in the future", ago(-365 * 86'400), true, true},
      {"age zero", now, true, true},
      {"a week old", ago(7 * 86'400), false, false},
      {"before the epoch", DateTime{-1, 999'999'999}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock{{now}};
    const std::vector<S3object> records = {record("k", c.modified, 1)};
    EXPECT_EQ(count_of(records, clock.as_clock(), kDayWindowLimit), c.in_day ? 1 : 0);
    EXPECT_EQ(count_of(records, clock.as_clock(), kTwoDayWindowLimit), c.in_two_days ? 1 : 0);
  }
}

TEST(CountRecent, SameRuleWhereverTheTimesLieAndForAnyLimit) {
  // Past 2262 a reading, and a time, no longer fit 64-bit nanoseconds; a limit below zero
  // counts only ages of at least its size in the future.
  constexpr std::int64_t kFar = 10'000'000'000;  // in the year 2286
  struct Case {
    std::string name;
    DateTime now;
    DateTime modified;
    std::int64_t window_limit;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"a far reading, a time just inside", {kFar, 0}, {kFar - 86'399, 1}, kDayWindowLimit, true},
      {"a far reading, a time exactly 24 h old",
       {kFar, 0},
       {kFar - 86'400, 0},
       kDayWindowLimit,
       false},
      {"a far reading, a time exactly 24 h old, the 48 h window",
       {kFar, 0},
       {kFar - 86'400, 0},
       kTwoDayWindowLimit,
       true},
      {"a far reading, a time of today", {kFar, 0}, {1'700'000'000, 0}, kDayWindowLimit, false},
      {"a reading of today, a far time", {1'700'000'000, 0}, {kFar, 0}, kDayWindowLimit, true},
      {"limit 0, half a second old", {100, 500'000'000}, {100, 0}, 0, true},
      {"limit 0, one second old", {101, 0}, {100, 0}, 0, false},
      {"limit -1, half a second ahead", {100, 0}, {100, 500'000'000}, -1, false},
      {"limit -1, one second ahead", {100, 0}, {101, 0}, -1, true},
      {"limit -1, a second and a half ahead", {100, 0}, {101, 500'000'000}, -1, true},
      {"the largest limit", {kFar, 0}, {0, 0}, std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock{{c.now}};
    EXPECT_EQ(count_of({record("k", c.modified)}, clock.as_clock(), c.window_limit),
              c.counts ? 1 : 0);
  }
}

TEST(CountRecentDeathTest, AReadingOutsideTheCalendarIsFatalWhateverTheTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DateTime now : {DateTime{100, 1'000'000'000}, DateTime{8'210'298'412'800, 0}}) {
    EXPECT_EXIT(count_of(
                    {record("a", DateTime{90, 0})}, [now] { return now; }, kDayWindowLimit),
                ::testing::ExitedWithCode(101), "invalid or out-of-range datetime");
  }
}

TEST(CountRecent, ReadsTheClockOncePerRecordAndFollowsASteppedClock) {
  const DateTime modified{1'000'000, 0};
  // The clock steps forward by two days after the first record.
  ScriptedClock clock{{DateTime{1'000'010, 0}, DateTime{1'000'010 + 2 * 86'400, 0}}};
  const std::vector<S3object> records = {record("a", modified), record("b", modified),
                                         record("c", std::nullopt)};
  RecentCount count(clock.as_clock(), kDayWindowLimit);
  count.add(page_of({records[0]}));
  count.add(page_of({records[1], records[2]}));
  EXPECT_EQ(clock.reads, 0);  // not before the pass is over
  EXPECT_EQ(std::move(count).result(), 1);
  EXPECT_EQ(clock.reads, 3);

  ScriptedClock unread{{DateTime{5, 0}}};
  EXPECT_EQ(count_of({}, unread.as_clock(), kDayWindowLimit), 0);
  EXPECT_EQ(unread.reads, 0);
}

TEST(CountRecent, UndatedRecordsAreNotCounted) {
  ScriptedClock clock{{DateTime{100, 0}}};
  EXPECT_EQ(count_of({record("a", std::nullopt), record("b", DateTime{90, 0})}, clock.as_clock(),
                     kDayWindowLimit),
            1);
}

TEST(CountRecentDeathTest, ClockBeforeTheEpochIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<S3object> records = {record("a", DateTime{1, 0})};
  EXPECT_EXIT(count_of(
                  records,
                  [] {
                    return DateTime{-10, 0};
                  },
                  kDayWindowLimit),
              ::testing::ExitedWithCode(101),
              "system time before Unix epoch: the clock reads 1969-12-31T23:59:50Z");
}

TEST(ConvertAwsToDatetime, SplitsDaysTowardNegativeInfinity) {
  const S3 handle("b", "p");
  using std::chrono::days;
  using std::chrono::sys_days;
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int64_t day;
    std::int32_t second_of_day;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0},
      {86'399, 999'999'999, 0, 86'399},
      {86'400, 0, 1, 0},
      {-1, 500'000'000, -1, 86'399},
      {-86'400, 0, -1, 0},
      {-86'401, 0, -2, 86'399},
      {253'402'300'799, 0, 2'932'896, 86'399},  // 9999-12-31T23:59:59
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const CalendarDateTime t = handle.convert_aws_to_datetime(c.seconds, c.nanos);
    EXPECT_EQ(t.date, sys_days(days(c.day)));
    EXPECT_EQ(t.second_of_day, c.second_of_day);
    EXPECT_EQ(t.nanos, c.nanos);
  }
}

TEST(ConvertAwsToDatetimeDeathTest, InputNoListingDeliversIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const S3 handle("b", "p");
  EXPECT_EXIT(handle.convert_aws_to_datetime(0, 1'000'000'000), ::testing::ExitedWithCode(101),
              "invalid or out-of-range datetime");
  EXPECT_EXIT(handle.convert_aws_to_datetime(INT64_MAX, 0), ::testing::ExitedWithCode(101),
              "invalid or out-of-range datetime");
}

TEST(SignedDuration, TruncatesTowardZero) {
  const S3 handle("b", "p");
  const auto at = [&](std::int64_t s, std::uint32_t n) {
    return handle.convert_aws_to_datetime(s, n);
  };
  EXPECT_EQ((at(10, 0) - at(10, 500'000'000)).whole_seconds(), 0);   // -0.5 s
  EXPECT_EQ((at(10, 0) - at(11, 500'000'000)).whole_seconds(), -1);  // -1.5 s
  EXPECT_EQ((at(11, 500'000'000) - at(10, 0)).whole_seconds(), 1);   // 1.5 s
  const SignedDuration d = at(10, 0) - at(10, 500'000'000);
  EXPECT_EQ(d.seconds, -1);
  EXPECT_EQ(d.nanos, 500'000'000u);
}

TEST(CalendarDifference, IsTheDifferenceOfTheCalendarDateTimes) {
  struct Case {
    DateTime a;
    DateTime b;
  };
  const std::vector<Case> cases = {
      {{10, 0}, {10, 500'000'000}},
      {{86'400, 0}, {86'399, 999'999'999}},
      {{-1, 500'000'000}, {-86'401, 0}},
      {{-86'400, 0}, {1, 1}},
      {{253'402'300'799, 999'999'999}, {-62'167'219'200, 0}},
      {{8'210'298'412'799, 999'999'999}, {-8'334'632'851'200, 0}},  // the calendar's ends
      {{-8'334'632'851'200, 0}, {8'210'298'412'799, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.seconds << " - " << c.b.seconds);
    const SignedDuration expected =
        to_calendar(c.a.seconds, c.a.nanos) - to_calendar(c.b.seconds, c.b.nanos);
    const SignedDuration got = calendar_difference(c.a, c.b);
    EXPECT_EQ(got.seconds, expected.seconds);
    EXPECT_EQ(got.nanos, expected.nanos);
  }
}

TEST(CalendarDifferenceDeathTest, EitherTimeOutsideTheCalendarIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DateTime inside{0, 0};
  for (const DateTime outside : {DateTime{8'210'298'412'800, 0}, DateTime{-8'334'632'851'201, 0},
                                 DateTime{0, 1'000'000'000}}) {
    EXPECT_EXIT(calendar_difference(outside, inside), ::testing::ExitedWithCode(101),
                "invalid or out-of-range datetime");
    EXPECT_EXIT(calendar_difference(inside, outside), ::testing::ExitedWithCode(101),
                "invalid or out-of-range datetime");
  }
}

TEST(ListObjects, CollectsRecordsInListingOrderWithAbsentFieldsKept) {
  corvane_test::FakeServer server;
  server.enqueue(corvane_test::Reply::ok(
      "<ListBucketResult><NextContinuationToken>n1</NextContinuationToken>"
      "<Contents><Key>p/b</Key><LastModified>2024-05-01T12:34:56.789Z</LastModified>"
      "<Size>3</Size></Contents>"
      "<Contents><Key>p/a</Key></Contents>"
      "<Contents></Contents></ListBucketResult>"));
  server.enqueue(corvane_test::Reply::ok(
      "<ListBucketResult><Contents><Size>-1</Size></Contents></ListBucketResult>"));

  const auto records = corvane_test::run_coroutine([&]() -> net::awaitable<std::vector<S3object>> {
    S3 handle("orbit-locker", "p/",
              s3::env_from_map({{"aws_access_key_id", "AKID"},
                                {"aws_secret_access_key", "SECRET"},
                                {"AWS_EC2_METADATA_DISABLED", "true"},
                                {"AWS_ENDPOINT_URL_S3", server.url()},
                                {"HOME", "/nonexistent"}}));
    co_await handle.build_config_and_client();
    co_return co_await handle.list_objects();
  });
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], record("p/b", DateTime{1'714'566'896, 789'000'000}, 3));
  EXPECT_EQ(records[1], record("p/a", std::nullopt));
  EXPECT_EQ(records[2], S3object{});
  EXPECT_EQ(records[3], record(std::nullopt, std::nullopt, -1));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].query_param("continuation-token"), "n1");
}

TEST(Reports, APageThatTurnsOutBrokenAddsNothingToAnyReport) {
  // Page 2 holds a newer record before an entry that does not parse: the page adds nothing, to
  // the records, the newest pick and the counts alike.
  corvane_test::FakeServer server;
  for (std::size_t pass = 0; pass < 4; ++pass) {
    server.enqueue(corvane_test::Reply::ok(
        "<ListBucketResult><NextContinuationToken>n1</NextContinuationToken>"
        "<Contents><Key>p/old</Key><LastModified>2024-05-01T12:00:00Z</LastModified>"
        "<Size>1</Size></Contents></ListBucketResult>"));
    server.enqueue(corvane_test::Reply::ok(
        "<ListBucketResult><Contents><Key>p/new</Key>"
        "<LastModified>2024-05-01T12:50:00Z</LastModified><Size>2</Size></Contents>"
        "<Contents><Size>two</Size></Contents></ListBucketResult>"));
  }
  struct Outcome {
    std::vector<S3object> records;
    S3object newest;
    std::int64_t day = 0;
    std::int64_t two_days = 0;
  };
  const auto outcome = corvane_test::run_coroutine([&]() -> net::awaitable<Outcome> {
    S3 handle("orbit-locker", "p/",
              s3::env_from_map({{"aws_access_key_id", "AKID"},
                                {"aws_secret_access_key", "SECRET"},
                                {"AWS_EC2_METADATA_DISABLED", "true"},
                                {"AWS_ENDPOINT_URL_S3", server.url()},
                                {"HOME", "/nonexistent"}}),
              [] {
                return DateTime{1'714'568'400, 0};
              });  // 2024-05-01T13:00:00Z
    co_await handle.build_config_and_client();
    Outcome o;
    o.records = co_await handle.list_objects();
    o.newest = co_await handle.get_most_recent_file();
    o.day = co_await handle.files_in_last_24_hours();
    o.two_days = co_await handle.files_in_last_48_hours();
    co_return o;
  });
  const S3object old = record("p/old", DateTime{1'714'564'800, 0}, 1);
  EXPECT_EQ(outcome.records, std::vector<S3object>{old});
  EXPECT_EQ(outcome.newest, old);
  EXPECT_EQ(outcome.day, 1);
  EXPECT_EQ(outcome.two_days, 1);
  EXPECT_EQ(server.requests().size(), 8u);  // the broken page is not asked for again
}

TEST(ModifiedTimes, KeepsEveryTimeInOrder) {
  // Undated entries, times outside what 64-bit nanoseconds hold (both ends, and the values
  // that would collide with the marks), and enough entries to fill many blocks.
  std::vector<std::optional<DateTime>> times;
  for (std::int64_t i = 0; i < 20'000; ++i) {
    if (i % 997 == 0) {
      times.emplace_back();
    } else if (i % 1009 == 0) {
      times.emplace_back(DateTime{-62'135'596'800 - i, 0});  // year 0001
    } else if (i % 1013 == 0) {
      times.emplace_back(DateTime{253'402'300'799, 999'999'999});  // year 9999
    } else {
      times.emplace_back(
          DateTime{1'700'000'000 + i, static_cast<std::uint32_t>(i * 7919 % 1'000'000'000)});
    }
  }
  times[5] = DateTime{-9'223'372'037, 145'224'192};  // exactly INT64_MIN nanoseconds
  times[6] = DateTime{-9'223'372'037, 145'224'193};
  times[7] = DateTime{-9'223'372'037, 145'224'194};  // the first value kept as nanoseconds
  times[8] = DateTime{9'223'372'036, 854'775'807};   // INT64_MAX nanoseconds
  times[9] = DateTime{-1, 999'999'999};

  const auto contents = [](const ModifiedTimes& store) {
    std::vector<std::optional<DateTime>> out;
    store.for_each([&](const std::optional<DateTime>& t) { out.push_back(t); });
    return out;
  };
  ModifiedTimes store;
  for (const auto& t : times) store.push(t);
  EXPECT_EQ(store.size(), times.size());
  EXPECT_EQ(contents(store), times);
}

TEST(BuildConfigAndClient, ASecondCallReplacesTheClient) {
  corvane_test::FakeServer server;
  const auto same = corvane_test::run_coroutine([&]() -> net::awaitable<bool> {
    S3 handle("orbit-locker", "p/",
              s3::env_from_map({{"aws_access_key_id", "AKID"},
                                {"aws_secret_access_key", "SECRET"},
                                {"AWS_EC2_METADATA_DISABLED", "true"},
                                {"AWS_REGION", "eu-west-3"},
                                // The program's own time-outs: an empty one counts as unset.
                                {"CORVANE_CONNECT_TIMEOUT", ""},
                                {"CORVANE_READ_TIMEOUT", "2.5"},
                                {"HOME", "/nonexistent"}}));
    co_await handle.build_config_and_client();
    auto first = handle.client;
    EXPECT_EQ(first->region(), "eu-west-3");
    co_await handle.build_config_and_client();
    co_return first == handle.client;
  });
  EXPECT_FALSE(same);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ListObjectsDeathTest, HandleWithoutClientIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(corvane_test::run_coroutine([]() -> net::awaitable<void> {
                const S3 handle("orbit-locker", "p/");
                co_await handle.list_objects();
              }),
              ::testing::ExitedWithCode(101), "client not found");
}

}  // namespace
}  // namespace corvane
