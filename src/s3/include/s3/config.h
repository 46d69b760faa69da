// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "s3/env.h"
#include "s3/error.h"
#include "s3/profile.h"
#include "s3/retry.h"
#include "s3/settings.h"

namespace s3 {

/// The shared configuration files that the environment names, and the profile in force.
struct SharedConfig {
  ProfileSet profiles;
  std::string profile;  // AWS_PROFILE, else "default"
};

/// Reads the shared files. A file that is missing, unreadable or malformed counts as absent:
/// this never fails.
SharedConfig load_shared_config(const EnvLookup& env);

/// Everything a client is made from, as plain data. Unset timeouts are the client's defaults.
struct ClientConfig {
  std::optional<std::string> region;
  SettingSource region_source{"region", ""};  // where `region` came from, for messages
  ClientSettings settings;
  RetrySettings retry;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  std::optional<std::chrono::nanoseconds> read_timeout;
};

/// The configuration in `env` and the shared files, the region aside. The only failure is an
/// invalid retry setting, described in the error text; it is found before anything is sent.
Checked<ClientConfig> resolve_config(const EnvLookup& env, const SharedConfig& shared);

/// A region and the setting it came from.
struct RegionChoice {
  std::string region;
  SettingSource source;
};

/// The first region of AWS_REGION, AWS_DEFAULT_REGION, the profile's `region` and the instance
/// metadata service (unless AWS_EC2_METADATA_DISABLED is true); nullopt when none has one. Only
/// the metadata lookup waits, and a lookup that fails or times out yields nothing.
boost::asio::awaitable<std::optional<RegionChoice>> resolve_region(const EnvLookup& env,
                                                                   const SharedConfig& shared);

}  // namespace s3
