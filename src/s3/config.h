// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "s3/credentials.h"
#include "s3/env.h"
#include "s3/imds.h"
#include "s3/region.h"
#include "s3/retry.h"
#include "s3/settings.h"

namespace s3 {

/// The client's defaults are pinned to a dated version, so a later change of defaults never
/// changes a program that named an earlier one.
enum class BehaviorVersion {
  kV2024_03_28,
};

/// The newest behaviour version this client offers.
inline constexpr BehaviorVersion kLatestBehaviorVersion = BehaviorVersion::kV2024_03_28;

/// Time, sleep and randomness of the retry loop and the signer; tests replace them so that they
/// never sleep. Empty members take the real ones.
struct ClientHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  std::function<double()> random01;  // uniform in [0, 1)
};

/// A loaded configuration: everything a client is created from.
struct SdkConfig {
  std::optional<BehaviorVersion> behavior_version;
  std::optional<std::string> region;
  SettingSource region_source{"region", ""};  // where `region` came from, for messages
  SharedCredentials credentials;
  ClientSettings settings;
  RetrySettings retry;
  boost::asio::any_io_executor executor;
  ClientHooks hooks;
};

/// Builds an SdkConfig from a behaviour version, a region provider, a credentials provider and the
/// environment and shared configuration files.
class ConfigLoader {
 public:
  explicit ConfigLoader(BehaviorVersion version);

  ConfigLoader& region(RegionProviderChain chain);
  ConfigLoader& credentials_provider(SharedCredentials credentials);
  /// The environment to read; the process environment by default.
  ConfigLoader& env(EnvLookup env);
  ConfigLoader& hooks(ClientHooks hooks);
  ConfigLoader& imds_timeouts(ImdsTimeouts timeouts);

  /// Loads on the calling coroutine's executor. Sources that cannot be used drop out silently;
  /// the only failure is an invalid retry setting, described in the error text.
  boost::asio::awaitable<boost::system::result<SdkConfig, std::string>> load() const;

 private:
  BehaviorVersion version_;
  std::optional<RegionProviderChain> region_;
  SharedCredentials credentials_;
  EnvLookup env_;
  ClientHooks hooks_;
  ImdsTimeouts imds_timeouts_;
};

/// A loader that starts from the defaults of `version`.
inline ConfigLoader defaults(BehaviorVersion version) { return ConfigLoader(version); }

}  // namespace s3
