// SPDX-License-Identifier: Apache-2.0
#include "calendar.h"

#include <ctime>
#include <string>

#include "fatal.h"
#include "s3/timestamp.h"

namespace corvane {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Signed, for the arithmetic it takes part in.
constexpr std::int64_t kNanosPerSecondWide = s3::kNanosPerSecond;

// Years -262143 through 262142 of the proleptic Gregorian calendar, and their seconds.
constexpr std::int64_t kFirstDay = -96'465'658;  // -262143-01-01
constexpr std::int64_t kLastDay = 95'026'601;    // 262142-12-31
constexpr std::int64_t kFirstSecond = kFirstDay * kSecondsPerDay;
constexpr std::int64_t kLastSecond = (kLastDay + 1) * kSecondsPerDay - 1;

// A time that has no calendar date-time is a fatal stop.
void check_calendar_range(std::int64_t secs, std::uint32_t nanos) {
  if (secs < kFirstSecond || secs > kLastSecond || nanos >= s3::kNanosPerSecond) {
    fatal("invalid or out-of-range datetime");
  }
}

// `seconds` whole seconds plus `nanos` less `minus_nanos`, with the nanosecond part made
// non-negative.
SignedDuration signed_duration(std::int64_t seconds, std::uint32_t nanos,
                               std::uint32_t minus_nanos) {
  std::int64_t part = static_cast<std::int64_t>(nanos) - static_cast<std::int64_t>(minus_nanos);
  if (part < 0) {
    part += kNanosPerSecondWide;
    seconds -= 1;
  }
  return SignedDuration{seconds, static_cast<std::uint32_t>(part)};
}

}  // namespace

CalendarDateTime to_calendar(std::int64_t secs, std::uint32_t nanos) {
  check_calendar_range(secs, nanos);
  const std::int64_t day =
      secs >= 0 ? secs / kSecondsPerDay : -((-(secs + 1)) / kSecondsPerDay) - 1;  // floor
  return CalendarDateTime{std::chrono::sys_days(std::chrono::days(day)),
                          static_cast<std::int32_t>(secs - day * kSecondsPerDay), nanos};
}

SignedDuration calendar_difference(const s3::DateTime& a, const s3::DateTime& b) {
  check_calendar_range(a.seconds, a.nanos);
  check_calendar_range(b.seconds, b.nanos);
  // A date-time's day and second of the day add up to its seconds since the epoch, so within
  // the calendar's range the difference is that of the seconds; neither can overflow there.
  return signed_duration(a.seconds - b.seconds, a.nanos, b.nanos);
}

SignedDuration operator-(const CalendarDateTime& a, const CalendarDateTime& b) {
  const std::int64_t days = (a.date - b.date).count();
  return signed_duration(days * kSecondsPerDay + (a.second_of_day - b.second_of_day), a.nanos,
                         b.nanos);
}

s3::DateTime system_wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return s3::DateTime{static_cast<std::int64_t>(now.tv_sec),
                      static_cast<std::uint32_t>(now.tv_nsec)};
}

void check_since_epoch(const s3::DateTime& reading) {
  // Apart from the reading, which a scan makes once a record, so that it costs a test.
  if (reading.seconds < 0) {
    const auto shown = s3::timestamp_text(reading);
    fatal("system time before Unix epoch: the clock reads " +
          shown.value_or(std::to_string(reading.seconds) + " s since the epoch"));
  }
}

}  // namespace corvane
