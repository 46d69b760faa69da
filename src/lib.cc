// SPDX-License-Identifier: Apache-2.0
#include "lib.h"

#include <string>
#include <utility>

#include "fatal.h"
#include "print.h"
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
  auto credentials = std::make_shared<const s3::Credentials>(
      s3::Credentials{*access_key_id, *secret, "aws_access_key_id"});
  // Creation is synchronous and sends nothing; it refuses a configuration that it cannot use.
  // The program's own settings (its time-outs) are checked first; every reason names the
  // variable that holds the value.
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
  // The program's own settings are checked here, so that the reason names their variables.
  for (const auto& [variable, timeout] :
       {std::pair{"CORVANE_CONNECT_TIMEOUT", &config.connect_timeout},
        std::pair{"CORVANE_READ_TIMEOUT", &config.read_timeout}}) {
    const std::optional<std::string> text = s3::env_value(env_, variable);
    if (!text) continue;
    auto seconds = s3::parse_timeout_seconds(*text);
    if (!seconds) return std::string(variable) + ": " + seconds.error();
    *timeout = *seconds;
  }
  return s3::Client::create(std::move(executor), std::move(config), std::move(credentials));
}

S3::S3(std::string bucket_name, std::string key_prefix, s3::EnvLookup env, WallClock clock)
    : bucket(std::move(bucket_name)),
      prefix(std::move(key_prefix)),
      env_(std::move(env)),
      clock_(std::move(clock)) {}

template <PageFold Fold>
net::awaitable<FoldResult<Fold>> S3::list_objects(Fold fold) const {
  if (!client) fatal("client not found");
  co_return co_await get_em(client, bucket, prefix, std::move(fold));
}

template <PageFold Fold>
net::awaitable<FoldResult<Fold>> S3::get_em(std::shared_ptr<s3::Client> client, std::string bucket,
                                            std::string prefix, Fold fold) {
  s3::ListObjectsV2Request request;
  request.bucket = std::move(bucket);
  request.prefix = std::move(prefix);
  request.max_keys = kPageSize;
  s3::ListObjectsV2Paginator pages(std::move(client), std::move(request));
  // One page alive at a time: each is folded in, then released before the next is asked for.
  while (auto page = co_await pages.next()) {
    if (*page) {
      fold.add(**page);
    } else {
      // The stream ends after a failure; the pages before it are the pass.
      print_line(standard_error(), s3::debug_text(page->error()));
    }
  }
  co_return std::move(fold).result();
}

// The folds the program lists with: the records whole, and one per report.
template net::awaitable<std::vector<S3object>> S3::list_objects(Records) const;
template net::awaitable<std::vector<S3object>> S3::get_em(std::shared_ptr<s3::Client>, std::string,
                                                          std::string, Records);
template net::awaitable<S3object> S3::list_objects(NewestRecord) const;
template net::awaitable<std::int64_t> S3::list_objects(RecentCount) const;

net::awaitable<S3object> S3::get_most_recent_file() const {
  co_return co_await list_objects(NewestRecord{});
}

net::awaitable<std::int64_t> S3::files_in_last_24_hours() const {
  // Each count waits for its whole pass; only the times are kept until then.
  co_return co_await list_objects(RecentCount(clock_, kDayWindowLimit));
}

net::awaitable<std::int64_t> S3::files_in_last_48_hours() const {
  co_return co_await list_objects(RecentCount(clock_, kTwoDayWindowLimit));
}

CalendarDateTime S3::convert_aws_to_datetime(std::int64_t secs, std::uint32_t nanos) const {
  return to_calendar(secs, nanos);
}

}  // namespace corvane
