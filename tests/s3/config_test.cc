// SPDX-License-Identifier: Apache-2.0
#include "s3/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/run_coroutine.h"

namespace s3 {
namespace {

namespace net = boost::asio;
using corvane_test::run_coroutine;

using Resolved = boost::system::result<ClientConfig, std::string>;

// Builds one environment lookup from the map and uses it both for the settings and for finding the
// shared config file, so the HOME entry decides which file is read. A failure comes back as the
// string side of the result.
Resolved resolve(std::map<std::string, std::string, std::less<>> vars) {
  const EnvLookup env = env_from_map(std::move(vars));
  return resolve_config(env, load_shared_config(env));
}

// Runs the resolve_region coroutine to its end and returns the finished value. The lambda can
// capture by reference because both arguments outlive this blocking call.
std::optional<RegionChoice> region_of(const EnvLookup& env, const SharedConfig& shared) {
  return run_coroutine([&] { return resolve_region(env, shared); });
}

// Gives each test a private home directory with an .aws folder in it, so the developer's own
// configuration plays no part.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // reuse the same path in turn, which is why TearDown removes the tree.
    home_ =
        std::filesystem::temp_directory_path() / ("corvane-config-" + std::to_string(::getpid()));
    // Creates both levels at once. An ofstream does not create missing directories, and
    // write_config does not check whether its file opened.
    std::filesystem::create_directories(home_ / ".aws");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Opening the stream truncates the file, so a second call replaces the earlier text. The
  // temporary stream is closed at the end of the statement, so the text is on disk before the test
  // goes on to read it.
  void write_config(const std::string& text) { std::ofstream(home_ / ".aws" / "config") << text; }
  // The smallest environment for these tests. Turning instance metadata off makes a lookup with no
  // other source end in nullopt instead of a network request.
  std::map<std::string, std::string, std::less<>> base() const {
    return {{"HOME", home_.string()}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  std::filesystem::path home_;
};

TEST_F(ConfigTest, ResolvesSettingsAndRetriesFromEnvironmentAndProfile) {
  write_config(
      "[default]\nregion = eu-west-2\nmax_attempts = 5\nretry_mode = adaptive\n"
      "ca_bundle = /etc/ca.pem\ns3 =\n  addressing_style = path\n");
  auto vars = base();
  vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9000";
  // resolve takes its map by value, so vars stays intact and is extended further down.
  const Resolved config = resolve(vars);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->region, std::nullopt);  // the region is resolve_region's
  EXPECT_EQ(config->retry.max_attempts, 5);
  EXPECT_EQ(config->retry.mode, RetryMode::kAdaptive);
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(config->settings.endpoint_url && config->settings.ca_bundle);
  EXPECT_EQ(config->settings.endpoint_url->value, "http://127.0.0.1:9000");
  EXPECT_EQ(config->settings.ca_bundle->value, "/etc/ca.pem");
  EXPECT_EQ(config->settings.addressing_style, AddressingStyle::kPath);
  // The program's own settings are the program's to read: the client layer leaves them alone.
  vars["CORVANE_CONNECT_TIMEOUT"] = "2.5";
  // This text is no number, so the success asserted below also shows that it was never parsed.
  vars["CORVANE_READ_TIMEOUT"] = "abc";
  const Resolved again = resolve(vars);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->connect_timeout, std::nullopt);
  EXPECT_EQ(again->read_timeout, std::nullopt);

  // No region variable is set and metadata is off, which leaves the profile in the file as the
  // source of eu-west-2.
  const EnvLookup env = env_from_map(vars);
  const auto region = region_of(env, load_shared_config(env));
  ASSERT_TRUE(region);
  EXPECT_EQ(region->region, "eu-west-2");
}

TEST_F(ConfigTest, AMalformedFileDropsOutAndLeavesNoRegion) {
  write_config("[default\nregion = eu-west-2\n");  // malformed: the file drops out
  // A file that cannot be parsed is not an error: resolution still succeeds, as if the file held
  // no settings.
  ASSERT_TRUE(resolve(base()));
  const EnvLookup env = env_from_map(base());
  EXPECT_EQ(region_of(env, load_shared_config(env)), std::nullopt);
}

TEST_F(ConfigTest, AnInvalidRetrySettingIsTheOnlyFailure) {
  struct Case {
    std::string name;
    // Text of the shared config file; when empty, the file exists but has no content.
    std::string config;
    std::map<std::string, std::string> vars;
    // The whole expected message, which names the variable, or the key and its profile, that held
    // the bad value.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero attempts",
       "",
       {{"AWS_MAX_ATTEMPTS", "0"}},
       "invalid retry configuration: AWS_MAX_ATTEMPTS \"0\"; it must be a whole number of "
       "attempts, 1 or more"},
      {"unknown mode",
       "",
       {{"AWS_RETRY_MODE", "eager"}},
       "invalid retry configuration: AWS_RETRY_MODE \"eager\"; expected standard, adaptive or "
       "legacy (in any letter case)"},
      {"profile attempts",
       "[default]\nmax_attempts = -2\n",
       {},
       "invalid retry configuration: max_attempts \"-2\" in profile \"default\" of the shared "
       "config; it must be a whole number of attempts, 1 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written even when the text is empty, because the cases share one directory and a profile
    // left by an earlier case would otherwise still be read.
    write_config(c.config);
    // Starts from a fresh map so that a variable set by one case does not reach the next.
    auto vars = base();
    for (const auto& [k, v] : c.vars) vars[k] = v;
    const Resolved config = resolve(vars);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.message);
  }
}

// Builds the shared config in memory, with no file involved. The active profile need not be among
// the given regions, which is how a missing named profile is tested.
SharedConfig profiles_with(std::map<std::string, std::string> regions, std::string profile) {
  SharedConfig shared;
  for (const auto& [name, region] : regions) {
    shared.profiles.profiles[name].properties["region"] = region;
  }
  shared.profile = std::move(profile);
  return shared;
}

TEST(ResolveRegion, TakesTheSourcesInOrder) {
  corvane_test::FakeServer imds;
  imds.set_handler(corvane_test::imds_handler("sa-east-1"));
  // The server has to live until the loop is done, since the cases that carry this URL may contact
  // it during the lookup.
  const std::string imds_on = imds.url();
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, std::string> profile_regions;
    // nullopt means that no source gave a region.
    std::optional<std::string> region;
  };
  // The first two cases also fill the lower sources with different regions, so the result shows
  // which one won: eu-west-1 beats us-west-2 and ap-south-1.
  const std::vector<Case> cases = {
      {"AWS_REGION first",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       {{"default", "ap-south-1"}},
       "eu-west-1"},
      {"then AWS_DEFAULT_REGION",
       {{"AWS_DEFAULT_REGION", "us-west-2"}},
       {{"default", "ap-south-1"}},
       "us-west-2"},
      {"an empty AWS_REGION counts as unset",
       {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       {},
       "us-west-2"},
      {"then the active profile",
       {{"AWS_PROFILE", "ops"}},
       {{"default", "ap-south-1"}, {"ops", "ca-central-1"}},
       "ca-central-1"},
      {"a named profile does not fall back to default",
       {{"AWS_PROFILE", "ops"}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}},
       {{"default", "ap-south-1"}},
       std::nullopt},
      {"then IMDS", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_on}}, {}, "sa-east-1"},
      {"IMDS disabled in any letter case",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_on}, {"AWS_EC2_METADATA_DISABLED", "tRuE"}},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = env_from_map(c.env);
    // The profile name comes from the same environment as the lookup, so AWS_PROFILE=ops selects
    // the ops entry.
    const auto choice = region_of(env, profiles_with(c.profile_regions, active_profile_name(env)));
    // Reduces the choice to its region text, so that a found region and no region can be compared
    // in one expectation.
    EXPECT_EQ(choice ? std::optional(choice->region) : std::nullopt, c.region);
  }
}

TEST(ResolveRegion, SaysWhichSourceAnswered) {
  corvane_test::FakeServer imds;
  imds.set_handler(corvane_test::imds_handler("sa-east-1"));
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, std::string> profile_regions;
    std::string described;  // the source's description of its region
  };
  // The value "eu west 1" is no valid region, yet the lookup returns it unchanged; validity is
  // checked when an endpoint is resolved.
  const std::vector<Case> cases = {
      {"AWS_REGION", {{"AWS_REGION", "eu west 1"}}, {}, "AWS_REGION \"eu west 1\""},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "x"}}, {}, "AWS_DEFAULT_REGION \"x\""},
      {"the profile",
       {{"AWS_PROFILE", "ops"}},
       {{"ops", "ca-central-1"}},
       "region \"ca-central-1\" in profile \"ops\" of the shared config"},
      {"instance metadata",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}},
       {},
       "region \"sa-east-1\" from instance metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = env_from_map(c.env);
    const auto choice = region_of(env, profiles_with(c.profile_regions, active_profile_name(env)));
    ASSERT_TRUE(choice);
    // The source describes where the value came from, and the region text is passed in to be
    // quoted.
    EXPECT_EQ(choice->source.describe(choice->region), c.described);
  }
}

}  // namespace
}  // namespace s3
