// SPDX-License-Identifier: Apache-2.0
#include "s3/region.h"

#include "s3/settings.h"

namespace s3 {
namespace {

namespace net = boost::asio;

// Finds the region by asking a list of sources one after another. Each source answers region()
// with a value or nullopt, and choose() calls source() only on the one that yielded a value, to
// tell where it came from. RegionProviderChain holds the sources in order of precedence, and its
// region() is choose() with the source dropped. What the sources consult arrives in a
// ProviderContext.
class EnvRegion final : public RegionProvider {
 public:
  explicit EnvRegion(std::string variable) : variable_(std::move(variable)) {}
  net::awaitable<std::optional<std::string>> region(ProviderContext context) const override {
    co_return env_value(context.env, variable_);
  }
  SettingSource source(const ProviderContext&) const override { return {variable_, ""}; }

 private:
  std::string variable_;
};

class ProfileRegion final : public RegionProvider {
 public:
  net::awaitable<std::optional<std::string>> region(ProviderContext context) const override {
    if (!context.profiles) co_return std::nullopt;
    auto value = context.profiles->get(context.profile, "region");
    // An empty value counts as unset, so the chain moves on to the next source.
    if (value && value->empty()) value.reset();
    co_return value;
  }
  SettingSource source(const ProviderContext& context) const override {
    const ProfileSet empty;
    return {"region", profile_key_where(context.profiles ? *context.profiles : empty,
                                        context.profile, "region")};
  }
};

class ImdsRegion final : public RegionProvider {
 public:
  net::awaitable<std::optional<std::string>> region(ProviderContext context) const override {
    const ProfileSet empty;
    const auto settings = resolve_imds_settings(
        context.env, context.profiles ? *context.profiles : empty, context.profile);
    // Settings that cannot be resolved count as having no region; the error is not passed on.
    if (!settings) co_return std::nullopt;
    co_return co_await imds_region(*settings, context.imds_timeouts);
  }
  SettingSource source(const ProviderContext&) const override {
    return {"region", " from instance metadata"};
  }
};

// Yields its value whatever the context holds, so links placed after it in a chain are not asked.
class FixedRegion final : public RegionProvider {
 public:
  explicit FixedRegion(std::string region) : region_(std::move(region)) {}
  net::awaitable<std::optional<std::string>> region(ProviderContext) const override {
    co_return region_;
  }

 private:
  std::string region_;
};

}  // namespace

std::shared_ptr<const RegionProvider> fixed_region(std::string region) {
  return std::make_shared<FixedRegion>(std::move(region));
}

RegionProviderChain RegionProviderChain::default_provider() {
  RegionProviderChain chain;
  // The order is the precedence. Instance metadata comes last, so it is asked only when the
  // environment and the profile give nothing.
  chain.providers_ = {std::make_shared<EnvRegion>("AWS_REGION"),
                      std::make_shared<EnvRegion>("AWS_DEFAULT_REGION"),
                      std::make_shared<ProfileRegion>(), std::make_shared<ImdsRegion>()};
  return chain;
}

RegionProviderChain RegionProviderChain::first_try(std::shared_ptr<const RegionProvider> provider) {
  RegionProviderChain chain;
  chain.providers_.push_back(std::move(provider));
  return chain;
}

RegionProviderChain RegionProviderChain::or_else(
    std::shared_ptr<const RegionProvider> provider) && {
  providers_.push_back(std::move(provider));
  // The move is needed because *this is an lvalue even here; without it the list of providers
  // would be copied.
  return std::move(*this);
}

RegionProviderChain RegionProviderChain::or_else(std::string fixed) && {
  return std::move(*this).or_else(fixed_region(std::move(fixed)));
}

net::awaitable<std::optional<std::string>> RegionProviderChain::region(
    ProviderContext context) const {
  auto choice = co_await choose(std::move(context));
  if (!choice) co_return std::nullopt;
  co_return std::move(choice->region);
}

net::awaitable<std::optional<RegionChoice>> RegionProviderChain::choose(
    ProviderContext context) const {
  for (const auto& provider : providers_) {
    // Asks one source at a time and stops at the first value. The context is copied into each
    // call, since later sources and source() still need it. Pointers are not checked, so a chain
    // must not hold a null provider.
    if (auto found = co_await provider->region(context)) {
      co_return RegionChoice{std::move(*found), provider->source(context)};
    }
  }
  co_return std::nullopt;
}

}  // namespace s3
