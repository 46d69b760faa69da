// SPDX-License-Identifier: Apache-2.0
#include "s3/region.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/run_coroutine.h"

namespace s3 {
namespace {

using corvane_test::run_coroutine;

// Every map entry becomes a profile whose only property is its region. An empty map still gives a
// non-null set, just one without profiles, so a context built from it can be used as it is.
std::shared_ptr<const ProfileSet> profiles_with(std::map<std::string, std::string> regions) {
  auto set = std::make_shared<ProfileSet>();
  // The set is filled through a non-const pointer; the return converts it to a pointer to const,
  // so later holders can't change it.
  for (const auto& [profile, region] : regions)
    set->profiles[profile].properties["region"] = region;
  return set;
}

// Runs the chain's coroutine to its end and hands back the plain result. The lambda captures by
// reference, which works because both parameters live until run_coroutine has returned the value.
std::optional<std::string> resolve(RegionProviderChain chain, ProviderContext context) {
  return run_coroutine([&] { return chain.region(context); });
}

// Walks down the order of sources: each step in the table leaves out the sources above the one
// expected to answer, while lower ones are often still set and must lose.
TEST(RegionProviderChain, DefaultSourcesInOrder) {
  corvane_test::FakeServer imds;
  imds.set_handler(corvane_test::imds_handler("sa-east-1"));
  const std::string imds_on = imds.url();
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, std::string> profile_regions;
    std::optional<std::string> region;
  };
  // In the first row three sources hold a region and eu-west-1 must win. The row for profile ops
  // without a region also disables IMDS, so nullopt shows that default's ap-south-1 was not
  // borrowed.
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
    // The lookup is made first because it is used twice: as the context's environment and to find
    // the active profile, so AWS_PROFILE=ops selects ops.
    const auto env = env_from_map(c.env);
    ProviderContext context{env, profiles_with(c.profile_regions), active_profile_name(env), {}};
    EXPECT_EQ(resolve(RegionProviderChain::default_provider(), context), c.region);
  }
}

// Uses choose instead of region to get the source along with the value. The region "eu west 1"
// comes back as written, so the chain itself doesn't check region syntax.
TEST(RegionProviderChain, SaysWhichSourceAnswered) {
  corvane_test::FakeServer imds;
  imds.set_handler(corvane_test::imds_handler("sa-east-1"));
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, std::string> profile_regions;
    std::string described;  // the source's description of its region
  };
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
      {"the fallback", {{"AWS_EC2_METADATA_DISABLED", "true"}}, {}, "region \"us-east-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = env_from_map(c.env);
    ProviderContext context{env, profiles_with(c.profile_regions), active_profile_name(env), {}};
    // Every row carries the fallback, so a row with a real source also shows that the fallback
    // doesn't displace it.
    const auto chain = RegionProviderChain::default_provider().or_else("us-east-1");
    const auto choice = run_coroutine([&] { return chain.choose(context); });
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->source.describe(choice->region), c.described);
  }
}

TEST(RegionProviderChain, FallbackApplesOnlyWhenNothingElseAnswers) {
  const auto env = env_from_map({{"AWS_EC2_METADATA_DISABLED", "true"}});
  ProviderContext context{env, profiles_with({}), "default", {}};
  EXPECT_EQ(resolve(RegionProviderChain::default_provider().or_else("us-east-1"), context),
            "us-east-1");
  const auto with_region =
      env_from_map({{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_REGION", "eu-central-1"}});
  ProviderContext set{with_region, profiles_with({}), "default", {}};
  EXPECT_EQ(resolve(RegionProviderChain::default_provider().or_else("us-east-1"), set),
            "eu-central-1");
  // Both links could answer here, so a-1 shows that the link added first wins.
  EXPECT_EQ(resolve(RegionProviderChain::first_try(fixed_region("a-1")).or_else("b-2"), context),
            "a-1");
}

}  // namespace
}  // namespace s3
