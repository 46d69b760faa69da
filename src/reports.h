// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "calendar.h"
#include "s3/page.h"
#include "s3/types.h"
#include "s3object.h"

namespace corvane {

/// Ages, in whole seconds, that still count as recent: one short of 24 and 48 hours.
inline constexpr std::int64_t kDayWindowLimit = 24 * 3600 - 1;
inline constexpr std::int64_t kTwoDayWindowLimit = 48 * 3600 - 1;

/// What a listing pass is folded into: add() takes each page as it arrives, in listing order,
/// and result() gives what the pass comes to once it is over. A page that failed never arrives,
/// so a fold sees whole pages only.
template <class Fold>
concept PageFold = std::movable<Fold> && requires(Fold fold, const s3::Page& page) {
  fold.add(page);
  std::move(fold).result();
};

template <PageFold Fold>
using FoldResult = decltype(std::declval<Fold>().result());

/// The records of a pass, whole and in listing order.
class Records {
 public:
  void add(const s3::Page& page);
  std::vector<S3object> result() && { return std::move(records_); }

 private:
  std::vector<S3object> records_;
};

/// The newest record of a pass, the empty record when there is none. While the pick is undated,
/// each record replaces it; an undated record never displaces a dated pick; of equal timestamps
/// the first listed stays.
class NewestRecord {
 public:
  void add(const s3::Page& page);
  S3object result() && { return std::move(pick_); }

 private:
  void take(const s3::EntryView& entry);

  S3object pick_;
};

/// The last-modified times of a pass in listing order, eight bytes each: nanoseconds since the
/// epoch, which cover 1678 to 2261, with a mark for an undated record and one for a time outside
/// that span (kept apart, in order). A deque grows block by block, so the store never holds
/// twice what it needs while it grows.
class ModifiedTimes {
 public:
  void push(const std::optional<s3::DateTime>& modified);
  std::size_t size() const { return nanos_.size(); }

  /// Calls `f` with each time, as an std::optional<s3::DateTime>, in order.
  template <typename F>
  void for_each(F&& f) const {
    visit([&](std::int64_t nanos) { f(std::optional<s3::DateTime>(from_nanos(nanos))); }, f);
  }

  /// Calls, for each time in order, `held` with its nanoseconds since the epoch when 64 bits
  /// hold them, else `other` with it as an std::optional<s3::DateTime>.
  template <typename Held, typename Other>
  void visit(Held&& held, Other&& other) const {
    std::size_t next_outside = 0;
    for (const std::int64_t value : nanos_) {
      if (value == kUndated) {
        other(std::optional<s3::DateTime>());
      } else if (value == kOutside) {
        other(std::optional<s3::DateTime>(outside_[next_outside++]));
      } else {
        held(value);
      }
    }
  }

  /// The time that `visit` hands `held` as nanoseconds.
  static s3::DateTime from_nanos(std::int64_t value);

 private:
  static constexpr std::int64_t kUndated = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kOutside = kUndated + 1;

  std::deque<std::int64_t> nanos_;
  std::vector<s3::DateTime> outside_;
};

/// How many records of a pass are younger than `window_limit` + 1 whole seconds, future ones
/// included. Ages are judged once the pass is over, against the clock read afresh for each
/// record, so the fold keeps each record's time until then. Undated records are not counted.
class RecentCount {
 public:
  RecentCount(WallClock clock, std::int64_t window_limit)
      : clock_(std::move(clock)), window_limit_(window_limit) {}

  void add(const s3::Page& page);
  /// Reads the clock once per record; a clock set before the epoch is a fatal stop.
  std::int64_t result() &&;

 private:
  // Whether `modified` counts by the clock's `reading`, with the fatal stops of the calendar.
  bool counts(const s3::DateTime& reading, const s3::DateTime& modified) const;

  WallClock clock_;
  std::int64_t window_limit_;
  ModifiedTimes times_;
};

}  // namespace corvane
