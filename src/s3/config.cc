// SPDX-License-Identifier: Apache-2.0
#include "s3/config.h"

#include <boost/asio/this_coro.hpp>

namespace s3 {

namespace net = boost::asio;

ConfigLoader::ConfigLoader(BehaviorVersion version) : version_(version) {}

ConfigLoader& ConfigLoader::region(RegionProviderChain chain) {
  region_ = std::move(chain);
  return *this;
}

ConfigLoader& ConfigLoader::credentials_provider(SharedCredentials credentials) {
  credentials_ = std::move(credentials);
  return *this;
}

ConfigLoader& ConfigLoader::env(EnvLookup env) {
  env_ = std::move(env);
  return *this;
}

ConfigLoader& ConfigLoader::hooks(ClientHooks hooks) {
  hooks_ = std::move(hooks);
  return *this;
}

ConfigLoader& ConfigLoader::imds_timeouts(ImdsTimeouts timeouts) {
  imds_timeouts_ = timeouts;
  return *this;
}

net::awaitable<boost::system::result<SdkConfig, std::string>> ConfigLoader::load() const {
  const EnvLookup env = env_ ? env_ : process_env();
  auto profiles = std::make_shared<const ProfileSet>(load_profiles(env));
  const std::string profile = active_profile_name(env);

  // Checked before the region lookup, so that a bad setting stops the run before any network use.
  auto retry = resolve_retry_settings(env, *profiles, profile);
  if (!retry) co_return retry.error();

  SdkConfig config;
  config.behavior_version = version_;
  config.credentials = credentials_;
  config.settings = resolve_client_settings(env, *profiles, profile);
  config.retry = *retry;
  config.executor = co_await net::this_coro::executor;
  config.hooks = hooks_;
  const RegionProviderChain chain = region_ ? *region_ : RegionProviderChain::default_provider();
  // Named, not a braced temporary: GCC 12 destroys braced temporaries in a co_await twice.
  ProviderContext context{env, profiles, profile, imds_timeouts_};
  if (auto choice = co_await chain.choose(std::move(context))) {
    config.region = std::move(choice->region);
    config.region_source = std::move(choice->source);
  }
  co_return config;
}

}  // namespace s3
