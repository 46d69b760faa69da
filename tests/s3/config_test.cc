// SPDX-License-Identifier: Apache-2.0
#include "s3/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_coroutine.h"

namespace s3 {
namespace {

namespace net = boost::asio;
using corvane_test::run_coroutine;

using Loaded = boost::system::result<SdkConfig, std::string>;

Loaded load(std::map<std::string, std::string, std::less<>> vars) {
  return run_coroutine([&]() -> net::awaitable<Loaded> {
    ConfigLoader loader = defaults(kLatestBehaviorVersion);
    loader.region(RegionProviderChain::default_provider().or_else("us-east-1"))
        .credentials_provider(
            make_static_credentials("AKID", "SECRET", std::nullopt, std::nullopt, "dummy"))
        .env(env_from_map(vars));
    co_return co_await loader.load();
  });
}

class ConfigLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ =
        std::filesystem::temp_directory_path() / ("corvane-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / ".aws");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void write_config(const std::string& text) { std::ofstream(home_ / ".aws" / "config") << text; }
  std::map<std::string, std::string, std::less<>> base() const {
    return {{"HOME", home_.string()}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  std::filesystem::path home_;
};

TEST_F(ConfigLoaderTest, ResolvesRegionSettingsAndRetriesFromEnvironmentAndProfile) {
  write_config(
      "[default]\nregion = eu-west-2\nmax_attempts = 5\nretry_mode = adaptive\n"
      "ca_bundle = /etc/ca.pem\ns3 =\n  addressing_style = path\n");
  auto vars = base();
  vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9000";
  const Loaded config = load(vars);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->behavior_version, kLatestBehaviorVersion);
  EXPECT_EQ(config->region, "eu-west-2");
  EXPECT_EQ(config->retry.max_attempts, 5);
  EXPECT_EQ(config->retry.mode, RetryMode::kAdaptive);
  EXPECT_EQ(config->settings.endpoint_url, "http://127.0.0.1:9000");
  EXPECT_EQ(config->settings.ca_bundle, "/etc/ca.pem");
  EXPECT_EQ(config->settings.addressing_style, AddressingStyle::kPath);
  ASSERT_TRUE(config->credentials);
  EXPECT_EQ(config->credentials->provider_name, "dummy");
  EXPECT_FALSE(config->credentials->session_token);
}

TEST_F(ConfigLoaderTest, FallsBackWhenNoSourceHasARegion) {
  write_config("[default\nregion = eu-west-2\n");  // malformed: the file drops out
  const Loaded config = load(base());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->region, "us-east-1");
}

TEST_F(ConfigLoaderTest, AnInvalidRetrySettingIsTheOnlyFailure) {
  struct Case {
    std::string name;
    std::string config;
    std::map<std::string, std::string> vars;
    std::string mention;
  };
  const std::vector<Case> cases = {
      {"zero attempts", "", {{"AWS_MAX_ATTEMPTS", "0"}}, "AWS_MAX_ATTEMPTS"},
      {"unknown mode", "", {{"AWS_RETRY_MODE", "eager"}}, "AWS_RETRY_MODE"},
      {"profile attempts", "[default]\nmax_attempts = -2\n", {}, "max_attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    auto vars = base();
    for (const auto& [k, v] : c.vars) vars[k] = v;
    const Loaded config = load(vars);
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error(), ::testing::HasSubstr(c.mention));
  }
}

}  // namespace
}  // namespace s3
