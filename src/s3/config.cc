// SPDX-License-Identifier: Apache-2.0
#include "s3/config.h"

#include <string_view>
#include <utility>

#include "s3/imds.h"

namespace s3 {

namespace net = boost::asio;

// Turns the environment and the shared profiles into the settings a client starts from. The loaded
// SharedConfig keeps the profiles together with the active profile's name, and both resolvers take
// it so that they read the same profile. Region lookup is a coroutine because its last resort, the
// metadata service, is awaited; the first source with an answer ends the search.
SharedConfig load_shared_config(const EnvLookup& env) {
  return SharedConfig{load_profiles(env), active_profile_name(env)};
}

Checked<ClientConfig> resolve_config(const EnvLookup& env, const SharedConfig& shared) {
  // Retry settings are the one part that can fail here, so a bad value returns before the client
  // settings are resolved.
  auto retry = resolve_retry_settings(env, shared.profiles, shared.profile);
  if (!retry) return failed<ClientConfig>(retry.error());
  ClientConfig config;
  config.settings = resolve_client_settings(env, shared.profiles, shared.profile);
  config.retry = *retry;
  return config;
}

net::awaitable<std::optional<RegionChoice>> resolve_region(const EnvLookup& env,
                                                           const SharedConfig& shared) {
  for (const std::string_view variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto region = env_value(env, variable)) {
      co_return RegionChoice{std::move(*region), {std::string(variable), ""}};
    }
  }
  if (auto region = shared.profiles.get(shared.profile, "region")) {
    co_return RegionChoice{
        std::move(*region),
        {"region", profile_key_where(shared.profiles, shared.profile, "region")}};
  }
  // An unusable endpoint mode leaves the metadata service out, as any other failed lookup does.
  const auto imds = resolve_imds_settings(env, shared.profiles, shared.profile);
  if (!imds) co_return std::nullopt;
  if (auto region = co_await imds_region(*imds)) {
    co_return RegionChoice{std::move(*region), {"region", " from instance metadata"}};
  }
  co_return std::nullopt;
}

}  // namespace s3
