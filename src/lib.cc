// SPDX-License-Identifier: Apache-2.0
#include "lib.h"

#include <ctime>
#include <utility>

#include "fatal.h"
#include "output.h"
#include "s3/client.h"
#include "s3/config.h"
#include "s3/paginator.h"
#include "text/ascii.h"
#include "text/escape.h"
#include "text/utf8.h"

namespace corvane {
namespace net = boost::asio;
using text::is_valid_utf8;
// build_config_and_client's fatal stops keep fixed lines; its helpers are defined after it.
static std::string unset(std::string_view name, const s3::EnvLookup& env);
static std::string not_utf8(std::string_view name);
static std::string bad_key_id(const std::string& value);
net::awaitable<void> S3::build_config_and_client() {
  const std::optional<std::string> access_key_id = env_("aws_access_key_id");
  const std::optional<std::string> secret = env_("aws_secret_access_key");
  if (!access_key_id) fatal("aws env creds not found: " + unset("aws_access_key_id", env_));
  if (!secret) fatal("aws env creds not found: " + unset("aws_secret_access_key", env_));
  // Both presence checks come first: a missing variable is reported before a bad value.
  if (!is_valid_utf8(*access_key_id)) fatal("failed aws env creds: " + bad_key_id(*access_key_id));
  if (!is_valid_utf8(*secret)) fatal("failed aws env creds: " + not_utf8("aws_secret_access_key"));
  // The one failure of the configuration is an invalid retry setting, found before any request.
  const s3::SharedConfig shared = s3::load_shared_config(env_);
  auto config = s3::resolve_config(env_, shared);
  if (!config) fatal(config.error());
  // The only suspension of the call: the region may come from the instance metadata service.
  auto region = co_await s3::resolve_region(env_, shared);
  config->region = region ? std::move(region->region) : std::string(kFallbackRegion);
  if (region) config->region_source = std::move(region->source);
  auto credentials =
      std::make_shared<const s3::Credentials>(s3::Credentials{*access_key_id, *secret});
  // Creation is synchronous and sends nothing; it refuses a configuration that it cannot use.
  // The program's own settings (its time-outs) and the key id are checked first, so that the
  // reason names the variable that holds them.
  auto created =
      create_client(co_await net::this_coro::executor, std::move(*config), std::move(credentials));
  if (!created) fatal("Invalid client configuration: " + created.error());
  client = std::move(*created);
}

static std::string unset(std::string_view name, const s3::EnvLookup& env) {
  const std::string upper = text::ascii::to_upper(name);
  // The upper-case names are the usual ones elsewhere; say plainly that they are not read here.
  if (env(upper)) {
    return std::string(name) + " is not set; " + upper +
           " is set, but only the lower-case name is read";
  }
  return std::string(name) + " is not set (only the lower-case names are read)";
}

static std::string not_utf8(std::string_view name) {
  // Only the name: no byte of a secret is ever shown.
  return std::string(name) + " is not valid UTF-8";
}

static std::string bad_key_id(const std::string& value) {
  return text::debug_form(value) + " (" + not_utf8("aws_access_key_id") + ")";
}

s3::Checked<std::shared_ptr<s3::Client>> S3::create_client(
    net::any_io_executor executor, s3::ClientConfig config,
    std::shared_ptr<const s3::Credentials> credentials) const {
  // The program's own settings and the key id are checked here, so that the reason names the
  // variables that hold them.
  for (const auto& [variable, timeout] :
       {std::pair{"CORVANE_CONNECT_TIMEOUT", &config.connect_timeout},
        std::pair{"CORVANE_READ_TIMEOUT", &config.read_timeout}}) {
    const std::optional<std::string> text = s3::env_value(env_, variable);
    if (!text) continue;
    auto seconds = s3::parse_timeout_seconds(*text);
    if (!seconds) return std::string(variable) + ": " + seconds.error();
    *timeout = *seconds;
  }
  if (auto checked = s3::check_access_key_id(credentials->access_key_id); !checked) {
    return "aws_access_key_id " + checked.error();
  }
  return s3::Client::create(std::move(executor), std::move(config), std::move(credentials));
}

S3::S3(std::string bucket_name, std::string key_prefix, s3::EnvLookup env, WallClock clock)
    : bucket(std::move(bucket_name)),
      prefix(std::move(key_prefix)),
      env_(std::move(env)),
      clock_(std::move(clock)) {}

namespace {

// The records of a pass, whole.
class RecordCollector final : public s3::EntryVisitor {
 public:
  void begin_page() override { page_start_ = records.size(); }
  void entry(const s3::EntryView& e) override {
    records.push_back(S3object{e.key ? std::optional<std::string>(*e.key) : std::nullopt,
                               e.last_modified, e.size});
  }
  void drop_page() override { records.resize(page_start_); }

  std::vector<S3object> records;

 private:
  std::size_t page_start_ = 0;
};

// The newest record so far, kept as the pages arrive.
class PickVisitor final : public s3::EntryVisitor {
 public:
  void begin_page() override { pick.mark(); }
  void entry(const s3::EntryView& e) override { pick.offer(e); }
  void drop_page() override { pick.back_to_mark(); }

  NewestPick pick;
};

// The last-modified times of a pass.
class TimesVisitor final : public s3::EntryVisitor {
 public:
  void begin_page() override { page_start_ = times.size(); }
  void entry(const s3::EntryView& e) override { times.push(e.last_modified); }
  void drop_page() override { times.truncate(page_start_); }

  ModifiedTimes times;

 private:
  std::size_t page_start_ = 0;
};

}  // namespace

net::awaitable<std::vector<S3object>> S3::list_objects() const {
  RecordCollector collector;
  co_await list_objects(collector);
  co_return std::move(collector.records);
}

net::awaitable<void> S3::list_objects(s3::EntryVisitor& visitor) const {
  if (!client) fatal("client not found");
  co_await get_em(client, bucket, prefix, visitor);
}

net::awaitable<std::vector<S3object>> S3::get_em(std::shared_ptr<s3::Client> client,
                                                 std::string bucket, std::string prefix) {
  RecordCollector collector;
  co_await get_em(std::move(client), std::move(bucket), std::move(prefix), collector);
  co_return std::move(collector.records);
}

net::awaitable<void> S3::get_em(std::shared_ptr<s3::Client> client, std::string bucket,
                                std::string prefix, s3::EntryVisitor& visitor) {
  s3::ListObjectsV2Request request;
  request.bucket = std::move(bucket);
  request.prefix = std::move(prefix);
  request.max_keys = kPageSize;
  auto pages = client->list_objects_v2_pages(std::move(request));
  while (auto item = co_await pages.next(visitor)) {
    // The stream ends after a failure; the records gathered so far are the result.
    if (!*item) print_line(standard_error(), s3::debug_text(item->error()));
  }
}

bool NewestPick::displaces(const std::optional<s3::DateTime>& modified) const {
  const std::optional<s3::DateTime>& current = pick().last_modified;
  // An undated record never displaces a dated pick.
  return !current || (modified && *modified > *current);
}

S3object& NewestPick::free_slot() {
  current_ = marked_ == current_ ? 1 - current_ : current_;
  return slots_[current_];
}

void NewestPick::offer(const s3::EntryView& entry) {
  if (!displaces(entry.last_modified)) return;
  S3object& slot = free_slot();
  // Assigned field by field, so that the slot's key storage is reused.
  if (entry.key) {
    if (!slot.key) slot.key.emplace();
    slot.key->assign(*entry.key);
  } else {
    slot.key.reset();
  }
  slot.last_modified = entry.last_modified;
  slot.size = entry.size;
}

net::awaitable<S3object> S3::get_most_recent_file() const {
  PickVisitor visitor;
  co_await list_objects(visitor);
  co_return visitor.pick.take();
}

namespace {

// Signed, for the overflow checks of the arithmetic it takes part in.
constexpr std::int64_t kNanosPerSecondWide = s3::kNanosPerSecond;

}  // namespace

void ModifiedTimes::push(const std::optional<s3::DateTime>& modified) {
  std::int64_t value = kUndated;
  if (modified) {
    std::int64_t nanos = 0;
    const bool fits =
        !__builtin_mul_overflow(modified->seconds, kNanosPerSecondWide, &nanos) &&
        !__builtin_add_overflow(nanos, static_cast<std::int64_t>(modified->nanos), &nanos) &&
        nanos > kOutside;
    if (fits) {
      value = nanos;
    } else {
      value = kOutside;
      outside_.push_back(*modified);
    }
  }
  if (size_ == chunks_.size() * kChunk) {
    chunks_.push_back(std::make_unique_for_overwrite<std::int64_t[]>(kChunk));
  }
  chunks_[size_ / kChunk][size_ % kChunk] = value;
  ++size_;
}

void ModifiedTimes::truncate(std::size_t count) {
  for (; size_ > count; --size_) {
    const std::size_t i = size_ - 1;
    if (chunks_[i / kChunk][i % kChunk] == kOutside) outside_.pop_back();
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

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Years -262143 through 262142 of the proleptic Gregorian calendar.
constexpr std::int64_t kFirstDay = -96'465'658;  // -262143-01-01
constexpr std::int64_t kLastDay = 95'026'601;    // 262142-12-31

CalendarDateTime to_calendar(std::int64_t secs, std::uint32_t nanos) {
  const std::int64_t day =
      secs >= 0 ? secs / kSecondsPerDay : -((-(secs + 1)) / kSecondsPerDay) - 1;  // floor
  if (day < kFirstDay || day > kLastDay || nanos >= s3::kNanosPerSecond) {
    fatal("invalid or out-of-range datetime");
  }
  return CalendarDateTime{std::chrono::sys_days(std::chrono::days(day)),
                          static_cast<std::int32_t>(secs - day * kSecondsPerDay), nanos};
}

}  // namespace

SignedDuration operator-(const CalendarDateTime& a, const CalendarDateTime& b) {
  const std::int64_t days = (a.date - b.date).count();
  std::int64_t seconds = days * kSecondsPerDay + (a.second_of_day - b.second_of_day);
  std::int64_t nanos = static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos);
  if (nanos < 0) {
    nanos += kNanosPerSecondWide;
    seconds -= 1;
  }
  return SignedDuration{seconds, static_cast<std::uint32_t>(nanos)};
}

CalendarDateTime S3::convert_aws_to_datetime(std::int64_t secs, std::uint32_t nanos) const {
  return to_calendar(secs, nanos);
}

s3::DateTime system_wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return s3::DateTime{static_cast<std::int64_t>(now.tv_sec),
                      static_cast<std::uint32_t>(now.tv_nsec)};
}

bool S3::is_recent(const std::optional<s3::DateTime>& modified, std::int64_t window_limit) const {
  // Read per record, so a clock step during the scan applies from the next record on.
  const s3::DateTime reading = clock_();
  if (reading.seconds < 0) {
    const auto shown = timestamp_text(reading);
    fatal("system time before Unix epoch: the clock reads " +
          shown.value_or(std::to_string(reading.seconds) + " s since the epoch"));
  }
  // An undated record has no age; it is not counted as recent.
  if (!modified) return false;
  const CalendarDateTime now = to_calendar(reading.seconds, reading.nanos);
  const CalendarDateTime then = convert_aws_to_datetime(modified->seconds, modified->nanos);
  return (now - then).whole_seconds() <= window_limit;
}

std::int64_t S3::count_recent(const ModifiedTimes& times, std::int64_t window_limit) const {
  std::int64_t count = 0;
  times.for_each([&](const std::optional<s3::DateTime>& modified) {
    count += is_recent(modified, window_limit);
  });
  return count;
}

net::awaitable<ModifiedTimes> S3::modified_times() const {
  TimesVisitor visitor;
  co_await list_objects(visitor);
  co_return std::move(visitor.times);
}

net::awaitable<std::int64_t> S3::files_in_last_24_hours() const {
  // Each count waits for its whole pass; only the times are kept until then.
  const ModifiedTimes times = co_await modified_times();
  co_return count_recent(times, kDayWindowLimit);
}

net::awaitable<std::int64_t> S3::files_in_last_48_hours() const {
  const ModifiedTimes times = co_await modified_times();
  co_return count_recent(times, kTwoDayWindowLimit);
}

}  // namespace corvane
