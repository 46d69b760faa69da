// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "calendar.h"
#include "reports.h"
#include "s3/env.h"
#include "s3/error.h"
#include "s3object.h"

namespace s3 {
class Client;
struct ClientConfig;
struct Credentials;
}  // namespace s3

namespace corvane {

inline constexpr std::string_view kBucket = "orbit-locker";
inline constexpr std::string_view kPrefix = "non_qor_rules/high-fraud-merchant/";
inline constexpr std::int32_t kPageSize = 50;
/// A run makes one listing pass for each of its reports: the newest record, the 24-hour count
/// and the 48-hour count.
inline constexpr std::size_t kListingPasses = 3;
inline constexpr std::string_view kFallbackRegion = "us-east-1";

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

  /// One complete listing pass of the prefix, folded page by page: by default into its records.
  /// A failed page request is reported on standard error and ends the pass with the pages before
  /// it.
  template <PageFold Fold = Records>
  boost::asio::awaitable<FoldResult<Fold>> list_objects(Fold fold = {}) const;

  /// One listing pass of `prefix` in `bucket` through `client`, folded as list_objects says.
  template <PageFold Fold = Records>
  static boost::asio::awaitable<FoldResult<Fold>> get_em(std::shared_ptr<s3::Client> client,
                                                         std::string bucket, std::string prefix,
                                                         Fold fold = {});

  boost::asio::awaitable<S3object> get_most_recent_file() const;
  boost::asio::awaitable<std::int64_t> files_in_last_24_hours() const;
  boost::asio::awaitable<std::int64_t> files_in_last_48_hours() const;

  /// The calendar date-time of a service timestamp (to_calendar).
  CalendarDateTime convert_aws_to_datetime(std::int64_t secs, std::uint32_t nanos) const;

 private:
  /// The client, after the program's own settings (CORVANE_CONNECT_TIMEOUT and
  /// CORVANE_READ_TIMEOUT) are checked; or why it cannot be made.
  s3::Checked<std::shared_ptr<s3::Client>> create_client(
      boost::asio::any_io_executor executor, s3::ClientConfig config,
      std::shared_ptr<const s3::Credentials> credentials) const;

  s3::EnvLookup env_;
  WallClock clock_;
};

}  // namespace corvane
