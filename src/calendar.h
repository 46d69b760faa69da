// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "s3/types.h"

namespace corvane {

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

/// The calendar date-time of `secs` and `nanos` since the epoch. A day outside years -262143 to
/// 262142 or nanoseconds of a second or more (which no listing delivers) is a fatal stop.
CalendarDateTime to_calendar(std::int64_t secs, std::uint32_t nanos);

/// to_calendar(a) - to_calendar(b), with the same fatal stops (for `a` first), without building
/// either date-time.
SignedDuration calendar_difference(const s3::DateTime& a, const s3::DateTime& b);

/// A reading of the real-time clock: seconds since the epoch (negative when the clock is set
/// before 1970) and nanoseconds.
using WallClock = std::function<s3::DateTime()>;

/// The system's real-time clock.
s3::DateTime system_wall_clock();

/// A clock's reading before the epoch is the fatal stop "system time before Unix epoch".
void check_since_epoch(const s3::DateTime& reading);

/// Reads `clock`; a reading before the epoch is the fatal stop "system time before Unix epoch".
inline s3::DateTime read_since_epoch(const WallClock& clock) {
  const s3::DateTime reading = clock();
  if (reading.seconds < 0) check_since_epoch(reading);
  return reading;
}

}  // namespace corvane
