// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "s3/env.h"
#include "s3/imds.h"
#include "s3/profile.h"
#include "s3/settings.h"

namespace s3 {

/// What a region source may consult while the configuration loads.
struct ProviderContext {
  EnvLookup env;
  std::shared_ptr<const ProfileSet> profiles;
  std::string profile;
  ImdsTimeouts imds_timeouts;
};

/// One source of the region.
class RegionProvider {
 public:
  virtual ~RegionProvider() = default;
  /// The region, or nullopt when this source has none; never fails.
  virtual boost::asio::awaitable<std::optional<std::string>> region(
      ProviderContext context) const = 0;
  /// How messages name this source's value, e.g. AWS_REGION or the profile's `region` key.
  virtual SettingSource source(const ProviderContext&) const { return {"region", ""}; }
};

/// A region and the source that yielded it.
struct RegionChoice {
  std::string region;
  SettingSource source;
};

/// Region sources tried in order; the first that yields a region decides.
class RegionProviderChain {
 public:
  /// The default sources: AWS_REGION, AWS_DEFAULT_REGION, the active profile's `region`, then
  /// IMDSv2 unless AWS_EC2_METADATA_DISABLED is true.
  static RegionProviderChain default_provider();
  /// A chain of the given sources.
  static RegionProviderChain first_try(std::shared_ptr<const RegionProvider> provider);

  /// This chain with `provider` appended as a further link.
  RegionProviderChain or_else(std::shared_ptr<const RegionProvider> provider) &&;
  /// This chain with a fixed region appended, which always yields itself.
  RegionProviderChain or_else(std::string fixed_region) &&;

  boost::asio::awaitable<std::optional<std::string>> region(ProviderContext context) const;
  /// The region with the source that yielded it.
  boost::asio::awaitable<std::optional<RegionChoice>> choose(ProviderContext context) const;

 private:
  std::vector<std::shared_ptr<const RegionProvider>> providers_;
};

/// A source that always yields `region`.
std::shared_ptr<const RegionProvider> fixed_region(std::string region);

}  // namespace s3
