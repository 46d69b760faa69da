// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/env.h"
#include "s3/error.h"
#include "s3/types.h"
#include "s3object.h"

namespace s3 {
class Client;
struct ClientConfig;
struct Credentials;
class EntryVisitor;
struct EntryView;
}  // namespace s3

namespace corvane {

inline constexpr std::string_view kBucket = "orbit-locker";
inline constexpr std::string_view kPrefix = "non_qor_rules/high-fraud-merchant/";
inline constexpr std::int32_t kPageSize = 50;
/// A run makes one listing pass for each of its reports: the newest record, the 24-hour count
/// and the 48-hour count.
inline constexpr std::size_t kListingPasses = 3;
inline constexpr std::string_view kFallbackRegion = "us-east-1";

/// Ages, in whole seconds, that still count as recent: one short of 24 and 48 hours.
inline constexpr std::int64_t kDayWindowLimit = 24 * 3600 - 1;
inline constexpr std::int64_t kTwoDayWindowLimit = 48 * 3600 - 1;

/// A zone-less date-time on the UTC time scale: a proleptic Gregorian day, the second of that
/// day and a nanosecond part below one second. Never a leap second.
struct CalendarDateTime {
  std::chrono::sys_days date;
  std::int32_t second_of_day = 0;  // 0 to 86399
  std::uint32_t nanos = 0;

  friend bool operator==(const CalendarDateTime&, const CalendarDateTime&) = default;
};

/// The difference of two date-times: whole seconds rounded toward negative infinity, plus a
/// non-negative nanosecond part.
struct SignedDuration {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  /// The whole seconds, truncated toward zero.
  std::int64_t whole_seconds() const { return seconds < 0 && nanos > 0 ? seconds + 1 : seconds; }
};

SignedDuration operator-(const CalendarDateTime& a, const CalendarDateTime& b);

/// A reading of the real-time clock: seconds since the epoch (negative when the clock is set
/// before 1970) and nanoseconds.
using WallClock = std::function<s3::DateTime()>;

/// The system's real-time clock.
s3::DateTime system_wall_clock();

/// The record that a newest-object scan settles on, offered one record at a time in listing
/// order. An undated record never displaces a dated pick; while the pick is undated, each record
/// replaces it; of equal timestamps the first listed stays.
///
/// It holds two records: the pick, and the pick as it stood at a mark, so that a page taken
/// back restores the mark without copying or allocating.
class NewestPick {
 public:
  void offer(const s3::EntryView& entry);
  /// Remembers the pick as it stands, for back_to_mark.
  void mark() { marked_ = current_; }
  void back_to_mark() { current_ = marked_; }
  const S3object& pick() const { return slots_[current_]; }
  S3object take() { return std::move(slots_[current_]); }

 private:
  // The slot a displacing record goes to: never the marked one.
  S3object& free_slot();
  bool displaces(const std::optional<s3::DateTime>& modified) const;

  S3object slots_[2];
  int current_ = 0;
  int marked_ = 0;
};

/// The last-modified times of a pass in listing order, eight bytes each: nanoseconds since the
/// epoch, which cover 1678 to 2261, with two marks for an undated record and one outside that
/// span (kept apart, in order). Stored in fixed chunks, so the store never holds twice what it
/// needs while it grows.
class ModifiedTimes {
 public:
  void push(const std::optional<s3::DateTime>& modified);
  std::size_t size() const { return size_; }
  /// Keeps the first `count` times.
  void truncate(std::size_t count);

  /// Calls `f` with each time, as an std::optional<s3::DateTime>, in order.
  template <typename F>
  void for_each(F&& f) const {
    std::size_t next_outside = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const std::int64_t value = chunks_[i / kChunk][i % kChunk];
      if (value == kUndated) {
        f(std::optional<s3::DateTime>());
      } else if (value == kOutside) {
        f(std::optional<s3::DateTime>(outside_[next_outside++]));
      } else {
        f(std::optional<s3::DateTime>(from_nanos(value)));
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = 8192;  // 64 KiB
  static constexpr std::int64_t kUndated = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kOutside = kUndated + 1;
  static s3::DateTime from_nanos(std::int64_t value);

  std::vector<std::unique_ptr<std::int64_t[]>> chunks_;
  std::size_t size_ = 0;
  std::vector<s3::DateTime> outside_;
};

/// The bucket handle: the bucket, the key prefix and, once built, the client.
class S3 {
 public:
  /// A handle without a client. It reads the process environment and the system clock unless it
  /// is handed others.
  S3(std::string bucket, std::string prefix, s3::EnvLookup env = s3::process_env(),
     WallClock clock = system_wall_clock);

  std::string bucket;
  std::string prefix;
  std::shared_ptr<s3::Client> client;

  /// Builds the client from aws_access_key_id and aws_secret_access_key and the client's own
  /// settings; a missing or unusable setting is a fatal stop.
  boost::asio::awaitable<void> build_config_and_client();

  /// One complete listing pass of the prefix. A failed page request is reported on standard
  /// error and ends the pass with the records gathered so far.
  boost::asio::awaitable<std::vector<S3object>> list_objects() const;

  /// The same pass, with each page's records handed to `visitor` as the page is read, so that
  /// a report keeps only what it needs. A page that fails is taken back from the visitor.
  boost::asio::awaitable<void> list_objects(s3::EntryVisitor& visitor) const;

  /// One listing pass of `prefix` in `bucket` through `client`: the records, or, with a
  /// visitor, each page's records handed to it as the page is read.
  static boost::asio::awaitable<std::vector<S3object>> get_em(std::shared_ptr<s3::Client> client,
                                                              std::string bucket,
                                                              std::string prefix);
  static boost::asio::awaitable<void> get_em(std::shared_ptr<s3::Client> client, std::string bucket,
                                             std::string prefix, s3::EntryVisitor& visitor);

  boost::asio::awaitable<S3object> get_most_recent_file() const;
  boost::asio::awaitable<std::int64_t> files_in_last_24_hours() const;
  boost::asio::awaitable<std::int64_t> files_in_last_48_hours() const;

  /// The calendar date-time of a service timestamp. A day outside years -262143 to 262142 or
  /// nanoseconds of a second or more (which no listing delivers) is a fatal stop.
  CalendarDateTime convert_aws_to_datetime(std::int64_t secs, std::uint32_t nanos) const;

  /// How many records are younger than `window_limit` + 1 seconds, future ones included,
  /// reading the clock afresh for each record. Undated records are not counted. A clock set
  /// before the epoch is a fatal stop.
  std::int64_t count_recent(const ModifiedTimes& times, std::int64_t window_limit) const;

 private:
  /// The client, after the program's own settings (CORVANE_CONNECT_TIMEOUT and
  /// CORVANE_READ_TIMEOUT) and the key id are checked; or why it cannot be made.
  s3::Checked<std::shared_ptr<s3::Client>> create_client(
      boost::asio::any_io_executor executor, s3::ClientConfig config,
      std::shared_ptr<const s3::Credentials> credentials) const;

  // Whether one record counts, reading the clock for it.
  bool is_recent(const std::optional<s3::DateTime>& modified, std::int64_t window_limit) const;
  // One pass's last-modified times.
  boost::asio::awaitable<ModifiedTimes> modified_times() const;

  s3::EnvLookup env_;
  WallClock clock_;
};

}  // namespace corvane
