// SPDX-License-Identifier: Apache-2.0
#include "reports.h"

#include <string>

namespace corvane {
namespace {

// Signed, for the overflow checks of the arithmetic it takes part in.
constexpr std::int64_t kNanosPerSecondWide = s3::kNanosPerSecond;

}  // namespace

void Records::add(const s3::Page& page) {
  for (const s3::EntryView& e : page.contents) {
    records_.push_back(S3object{e.key ? std::optional<std::string>(*e.key) : std::nullopt,
                                e.last_modified, e.size});
  }
}

void NewestRecord::add(const s3::Page& page) {
  for (const s3::EntryView& entry : page.contents) {
    const std::optional<s3::DateTime>& current = pick_.last_modified;
    // An undated record never displaces a dated pick.
    if (!current || (entry.last_modified && *entry.last_modified > *current)) take(entry);
  }
}

void NewestRecord::take(const s3::EntryView& entry) {
  // Assigned field by field, so that the pick's key storage is reused.
  if (entry.key) {
    if (!pick_.key) pick_.key.emplace();
    pick_.key->assign(*entry.key);
  } else {
    pick_.key.reset();
  }
  pick_.last_modified = entry.last_modified;
  pick_.size = entry.size;
}

void ModifiedTimes::push(const std::optional<s3::DateTime>& modified) {
  if (!modified) {
    nanos_.push_back(kUndated);
    return;
  }
  std::int64_t nanos = 0;
  const bool fits =
      !__builtin_mul_overflow(modified->seconds, kNanosPerSecondWide, &nanos) &&
      !__builtin_add_overflow(nanos, static_cast<std::int64_t>(modified->nanos), &nanos) &&
      nanos > kOutside;
  if (fits) {
    nanos_.push_back(nanos);
  } else {
    nanos_.push_back(kOutside);
    outside_.push_back(*modified);
  }
}

s3::DateTime ModifiedTimes::from_nanos(std::int64_t value) {
  std::int64_t seconds = value / kNanosPerSecondWide;
  std::int64_t nanos = value % kNanosPerSecondWide;
  if (nanos < 0) {
    nanos += kNanosPerSecondWide;
    seconds -= 1;
  }
  return s3::DateTime{seconds, static_cast<std::uint32_t>(nanos)};
}

void RecentCount::add(const s3::Page& page) {
  for (const s3::EntryView& entry : page.contents) times_.push(entry.last_modified);
}

bool RecentCount::counts(const s3::DateTime& reading, const s3::DateTime& modified) const {
  return calendar_difference(reading, modified).whole_seconds() <= window_limit_;
}

std::int64_t RecentCount::result() && {
  // An age cut to whole seconds is at most a limit L >= 0 exactly when it is below L + 1
  // seconds. So where the reading and the time are both held as 64-bit nanoseconds, a record
  // counts when its time is above the reading less that span; both then lie inside the
  // calendar, so no fatal stop is passed by.
  std::int64_t span = 0;
  const bool by_nanos = window_limit_ >= 0 && !__builtin_add_overflow(window_limit_, 1, &span) &&
                        !__builtin_mul_overflow(span, kNanosPerSecondWide, &span);
  std::int64_t count = 0;
  times_.visit(
      [&](std::int64_t modified_nanos) {
        // Read per record, so a clock step during the scan applies from the next record on.
        const s3::DateTime reading = read_since_epoch(clock_);
        std::int64_t reading_nanos = 0;
        if (by_nanos && reading.nanos < s3::kNanosPerSecond &&
            !__builtin_mul_overflow(reading.seconds, kNanosPerSecondWide, &reading_nanos) &&
            !__builtin_add_overflow(reading_nanos, std::int64_t{reading.nanos}, &reading_nanos)) {
          // Not before the epoch, the reading less the span cannot overflow.
          count += modified_nanos > reading_nanos - span;
        } else {
          count += counts(reading, ModifiedTimes::from_nanos(modified_nanos));
        }
      },
      [&](const std::optional<s3::DateTime>& modified) {
        const s3::DateTime reading = read_since_epoch(clock_);
        // An undated record has no age; it is not counted as recent.
        if (modified) count += counts(reading, *modified);
      });
  return count;
}

}  // namespace corvane
