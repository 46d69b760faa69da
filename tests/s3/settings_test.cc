// SPDX-License-Identifier: Apache-2.0
#include "s3/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace s3 {
namespace {

// A setting's value and the name of where it came from; nullopt and "" when unset.
std::optional<std::string> value_of(const std::optional<Sourced<std::string>>& setting) {
  // The optional is spelled out because std::nullopt and a plain string have no common type for
  // the conditional operator.
  return setting ? std::optional<std::string>(setting->value) : std::nullopt;
}
std::string source_of(const std::optional<Sourced<std::string>>& setting) {
  return setting ? setting->source.name : "";
}

using Env = std::map<std::string, std::string, std::less<>>;

// Parses the text as the shared config file, with no credentials file to merge in. Headers in the
// texts therefore take the form [profile name], apart from [default].
ProfileSet profiles_from(std::string_view config) {
  return merge_profiles(parse_profile_file(config, ProfileFileKind::kConfig), std::nullopt);
}

// The profile-level and services-level URLs differ, so the result shows which setting was used.
// Profile all has both, and other-service points at a section that has an endpoint for dynamodb
// but none for s3.
constexpr std::string_view kEndpointConfig =
    "[profile all]\n"
    "services = local\n"
    "endpoint_url = http://profile-level\n"
    "[profile top-only]\n"
    "endpoint_url = http://profile-level\n"
    "[profile ignoring]\n"
    "services = local\n"
    "endpoint_url = http://profile-level\n"
    "ignore_configured_endpoint_urls = true\n"
    "[profile not-ignoring]\n"
    "endpoint_url = http://profile-level\n"
    "ignore_configured_endpoint_urls = false\n"
    "[profile other-service]\n"
    "services = dynamo-only\n"
    "endpoint_url = http://profile-level\n"
    "[services local]\n"
    "s3 =\n"
    "  endpoint_url = http://services-s3\n"
    "[services dynamo-only]\n"
    "dynamodb =\n"
    "  endpoint_url = http://services-dynamodb\n";

// The order is AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the s3 block of the profile's services
// section, then the profile's own endpoint_url. The ignore flag stands above all four and, when
// true, removes even the endpoints set in the environment.
TEST(ResolveClientSettings, EndpointUrlFollowsItsPrecedenceOrder) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view profile;
    std::optional<std::string> expected;
  };
  // The flag has its own order: a valid value in the environment decides, even a false against the
  // profile's true. "yes" and "1" are not valid values, so the profile's flag then applies, or
  // none if the profile has none.
  const Case kCases[] = {
      {"service-specific variable first",
       {{"AWS_ENDPOINT_URL_S3", "http://env-s3"}, {"AWS_ENDPOINT_URL", "http://env-global"}},
       "all",
       "http://env-s3"},
      {"generic variable beats both file settings",
       {{"AWS_ENDPOINT_URL", "http://env-global"}},
       "all",
       "http://env-global"},
      {"services section beats the profile key", {}, "all", "http://services-s3"},
      {"profile key", {}, "top-only", "http://profile-level"},
      {"services section without s3 falls to the profile key",
       {},
       "other-service",
       "http://profile-level"},
      {"empty variables count as unset",
       {{"AWS_ENDPOINT_URL_S3", ""}, {"AWS_ENDPOINT_URL", ""}},
       "top-only",
       "http://profile-level"},
      {"nothing configured", {}, "missing", std::nullopt},
      {"environment flag turns every source off",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}, {"AWS_ENDPOINT_URL_S3", "http://env-s3"}},
       "all",
       std::nullopt},
      {"profile flag turns every source off, the environment's too",
       {{"AWS_ENDPOINT_URL_S3", "http://env-s3"}},
       "ignoring",
       std::nullopt},
      {"environment flag false beats the profile's true",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
       "ignoring",
       "http://services-s3"},
      {"unparseable environment flag falls to the profile's",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "yes"}},
       "ignoring",
       std::nullopt},
      {"unparseable environment flag with no profile flag",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "1"}},
       "top-only",
       "http://profile-level"},
      {"profile flag false", {}, "not-ignoring", "http://profile-level"},
  };
  // One parsed set serves all rows, so the rows differ only in environment and profile name. The
  // name "missing" matches no profile and gives an unset endpoint, not an error.
  ProfileSet profiles = profiles_from(kEndpointConfig);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientSettings settings = resolve_client_settings(env_from_map(c.env), profiles, c.profile);
    EXPECT_EQ(value_of(settings.endpoint_url), c.expected);
  }
}

// Each flag is taken from the environment if it parses there, then from the profile if it parses
// there, and is otherwise false. An explicit false in the environment is a decision, so it must
// not fall through to a profile's true.
TEST(ResolveClientSettings, FipsAndDualStackTakeTheEnvironmentFirst) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view profile;
    bool fips;
    bool dualstack;
  };
  // Both flags change together in each row, often in different letter case, which shows that they
  // follow the same parsing rules.
  const Case kCases[] = {
      {"defaults off", {}, "none", false, false},
      {"profile turns on", {}, "on", true, true},
      {"environment turns on",
       {{"AWS_USE_FIPS_ENDPOINT", "True"}, {"AWS_USE_DUALSTACK_ENDPOINT", "TRUE"}},
       "none",
       true,
       true},
      {"environment false beats profile true",
       {{"AWS_USE_FIPS_ENDPOINT", "false"}, {"AWS_USE_DUALSTACK_ENDPOINT", "FALSE"}},
       "on",
       false,
       false},
      {"unparseable environment value is skipped",
       {{"AWS_USE_FIPS_ENDPOINT", "yes"}, {"AWS_USE_DUALSTACK_ENDPOINT", "1"}},
       "on",
       true,
       true},
      {"empty environment value is unset",
       {{"AWS_USE_FIPS_ENDPOINT", ""}, {"AWS_USE_DUALSTACK_ENDPOINT", ""}},
       "on",
       true,
       true},
      {"unparseable profile value is off", {}, "garbled", false, false},
  };
  // Profile on writes its two values as true and TRUE, and both must count. In garbled, "on" and
  // "1" look affirmative but aren't accepted, so both flags stay off without an error.
  ProfileSet profiles = profiles_from(
      "[profile none]\n"
      "[profile on]\n"
      "use_fips_endpoint = true\n"
      "use_dualstack_endpoint = TRUE\n"
      "[profile garbled]\n"
      "use_fips_endpoint = on\n"
      "use_dualstack_endpoint = 1\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientSettings settings = resolve_client_settings(env_from_map(c.env), profiles, c.profile);
    // The flags are never unset: they have a value to read even when no source gave one, unlike
    // the endpoint and the CA bundle.
    EXPECT_EQ(settings.use_fips.value, c.fips);
    EXPECT_EQ(settings.use_dualstack.value, c.dualstack);
  }
}

// Goes through the three outcomes: the variable wins, an empty variable gives way to the profile,
// and without either the bundle is unset. In the last call profile "other" doesn't exist, and
// default's path is not used in its place.
TEST(ResolveClientSettings, CaBundleEnvironmentBeatsProfile) {
  ProfileSet profiles = profiles_from("[default]\nca_bundle = /etc/profile-ca.pem\n");
  EXPECT_EQ(value_of(resolve_client_settings(env_from_map({{"AWS_CA_BUNDLE", "/env-ca.pem"}}),
                                             profiles, "default")
                         .ca_bundle),
            "/env-ca.pem");
  EXPECT_EQ(
      value_of(resolve_client_settings(env_from_map({{"AWS_CA_BUNDLE", ""}}), profiles, "default")
                   .ca_bundle),
      "/etc/profile-ca.pem");
  EXPECT_EQ(value_of(resolve_client_settings(env_from_map({}), profiles, "other").ca_bundle),
            std::nullopt);
}

// Users see these descriptions, so each value has to keep the source that really supplied it, down
// to the file. A value found by the right rule but with the wrong source would fail here.
TEST(ResolveClientSettings, KeepsWhereEachValueCameFrom) {
  // Both files define ops, as [profile ops] in the config file and [ops] in the credentials file.
  // Merging makes one profile of them, but each property still remembers its file, which the
  // dual-stack check below depends on.
  ProfileSet profiles = merge_profiles(
      parse_profile_file("[profile ops]\nservices = store\nuse_fips_endpoint = true\n"
                         "ca_bundle = /etc/ops-ca.pem\n"
                         "[services store]\ns3 =\n  endpoint_url = http://services-s3\n",
                         ProfileFileKind::kConfig),
      parse_profile_file("[ops]\nuse_dualstack_endpoint = true\n", ProfileFileKind::kCredentials));
  const ClientSettings from_files = resolve_client_settings(env_from_map({}), profiles, "ops");
  // This endpoint isn't written in the profile itself, so its description names the services
  // section and the block instead of the profile.
  EXPECT_EQ(from_files.endpoint_url->describe(),
            "endpoint_url \"http://services-s3\" in the s3 block of [services store] of the "
            "shared config");
  EXPECT_EQ(from_files.ca_bundle->describe(),
            "ca_bundle \"/etc/ops-ca.pem\" in profile \"ops\" of the shared config");
  // The setting holds a bool, so the text to quote has to be passed to describe.
  EXPECT_EQ(from_files.use_fips.source.describe("true"),
            "use_fips_endpoint \"true\" in profile \"ops\" of the shared config");
  EXPECT_EQ(from_files.use_dualstack.source.describe("true"),
            "use_dualstack_endpoint \"true\" in profile \"ops\" of the shared credentials file");

  // The same profile is used again with three variables set on top. The sources must now be the
  // variables, with no trace of the file values they replaced.
  const ClientSettings from_env =
      resolve_client_settings(env_from_map({{"AWS_ENDPOINT_URL", "http://env"},
                                            {"AWS_CA_BUNDLE", "/env-ca.pem"},
                                            {"AWS_USE_FIPS_ENDPOINT", "TRUE"}}),
                              profiles, "ops");
  EXPECT_EQ(from_env.endpoint_url->describe(), "AWS_ENDPOINT_URL \"http://env\"");
  EXPECT_EQ(from_env.ca_bundle->describe(), "AWS_CA_BUNDLE \"/env-ca.pem\"");
  EXPECT_EQ(from_env.use_fips.source.name, "AWS_USE_FIPS_ENDPOINT");
  // An unparseable variable leaves the profile's value, and its source, in charge.
  const ClientSettings garbled =
      resolve_client_settings(env_from_map({{"AWS_USE_FIPS_ENDPOINT", "yes"}}), profiles, "ops");
  // The true still comes from the profile: "yes" is neither taken as true nor allowed to turn the
  // flag off, and the variable isn't named as the source.
  EXPECT_TRUE(garbled.use_fips.value);
  EXPECT_EQ(garbled.use_fips.source.name, "use_fips_endpoint");
}

// For each of the three proxy settings the lower-case variable is tried first, then the upper-case
// one. Only the environment takes part, as the profile set passed in is empty.
TEST(ResolveClientSettings, ProxyVariablesPreferTheLowerCaseName) {
  struct Case {
    std::string_view name;
    Env env;
    std::optional<std::string> https_proxy;
    // Compared with source_of, which gives "" for an unset proxy; that is why rows without a proxy
    // expect an empty name.
    std::string https_source;
    std::optional<std::string> http_proxy;
    std::string http_source;
    std::optional<std::string> no_proxy;
  };
  // The "lower case wins" row gives every variable a different value, so a mix-up between cases or
  // between http and https would show. In the last row an empty https_proxy doesn't block
  // HTTPS_PROXY, and http_proxy stays unset.
  const Case kCases[] = {
      {"none", {}, std::nullopt, "", std::nullopt, "", std::nullopt},
      {"upper case only",
       {{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}, {"NO_PROXY", "x"}},
       "http://a:1",
       "HTTPS_PROXY",
       "http://b:2",
       "HTTP_PROXY",
       "x"},
      {"lower case wins",
       {{"https_proxy", "http://l:1"},
        {"HTTPS_PROXY", "http://u:1"},
        {"http_proxy", "http://l:2"},
        {"HTTP_PROXY", "http://u:2"},
        {"no_proxy", "l"},
        {"NO_PROXY", "u"}},
       "http://l:1",
       "https_proxy",
       "http://l:2",
       "http_proxy",
       "l"},
      {"an empty lower-case name counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://u:1"}, {"no_proxy", ""}, {"NO_PROXY", "u"}},
       "http://u:1",
       "HTTPS_PROXY",
       std::nullopt,
       "",
       "u"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ClientSettings settings = resolve_client_settings(env_from_map(c.env), {}, "default");
    EXPECT_EQ(value_of(settings.https_proxy), c.https_proxy);
    EXPECT_EQ(source_of(settings.https_proxy), c.https_source);
    EXPECT_EQ(value_of(settings.http_proxy), c.http_proxy);
    EXPECT_EQ(source_of(settings.http_proxy), c.http_source);
    // Unlike the two proxy URLs, no_proxy is a plain optional string without a source, so it is
    // compared directly.
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
  }
}

// Region text can come from a user's environment and is quoted in messages, so it must stay on one
// line and be limited in length.
TEST(SettingSource, QuotesAndEscapesTheValue) {
  const SettingSource source{"AWS_REGION", ""};
  EXPECT_EQ(source.describe("eu west 1"), "AWS_REGION \"eu west 1\"");
  EXPECT_EQ(source.describe("a\"b\n\x1b"), "AWS_REGION \"a\\\"b\\n\\u{1b}\"");
  const std::string long_value(300, 'x');
  // Of the 300 bytes, 256 are kept. As these are single-byte characters, the cut falls exactly on
  // the limit, and the dots follow the closing quote.
  EXPECT_EQ(source.describe(long_value), "AWS_REGION \"" + std::string(256, 'x') + "\"...");
}

// The key counts only inside the profile's s3 block. Profile flat has addressing_style = path at
// the top level, and that is ignored, so it gets kAuto like a missing profile.
TEST(ResolveClientSettings, AddressingStyleComesFromTheProfilesS3Block) {
  struct Case {
    std::string_view profile;
    AddressingStyle expected;
  };
  const Case kCases[] = {
      {"path", AddressingStyle::kPath},    {"virtual", AddressingStyle::kVirtual},
      {"auto", AddressingStyle::kAuto},    {"upper", AddressingStyle::kPath},
      {"unknown", AddressingStyle::kAuto}, {"flat", AddressingStyle::kAuto},
      {"missing", AddressingStyle::kAuto},
  };
  // Profile upper writes the block name, the key and the value in other letter cases and must
  // still give kPath. "sideways" is no known style and falls back to kAuto without an error.
  ProfileSet profiles = profiles_from(
      "[profile path]\ns3 =\n  addressing_style = path\n"
      "[profile virtual]\ns3 =\n  addressing_style = virtual\n"
      "[profile auto]\ns3 =\n  addressing_style = auto\n"
      "[profile upper]\nS3 =\n  Addressing_Style = PATH\n"
      "[profile unknown]\ns3 =\n  addressing_style = sideways\n"
      "[profile flat]\naddressing_style = path\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(resolve_client_settings(env_from_map({}), profiles, c.profile).addressing_style,
              c.expected);
  }
}

// The first endpoint URL found wins, environment before profile; only without one does the mode
// choose between the IPv4 and IPv6 addresses, again environment first. So a profile's endpoint
// beats even a mode set in the environment.
TEST(ResolveImdsSettings, ChoosesEndpointAndDisabledFlag) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view profile;
    bool disabled;
    std::string endpoint;  // empty: an error is expected
  };
  const Case kCases[] = {
      {"default is IPv4", {}, "none", false, "http://169.254.169.254"},
      {"disabled by true in any case", {{"AWS_EC2_METADATA_DISABLED", "TrUe"}}, "none", true, ""},
      {"1 does not disable",
       {{"AWS_EC2_METADATA_DISABLED", "1"}},
       "none",
       false,
       "http://169.254.169.254"},
      {"empty does not disable",
       {{"AWS_EC2_METADATA_DISABLED", ""}},
       "none",
       false,
       "http://169.254.169.254"},
      {"IPv6 mode from the environment",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv6"}},
       "none",
       false,
       "http://[fd00:ec2::254]"},
      {"IPv6 mode from the profile", {}, "v6", false, "http://[fd00:ec2::254]"},
      {"environment mode beats the profile's",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPV4"}},
       "v6",
       false,
       "http://169.254.169.254"},
      {"environment endpoint beats every mode, one trailing slash dropped",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8080/"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "endpoint",
       false,
       "http://127.0.0.1:8080"},
      {"profile endpoint beats the environment mode",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "endpoint",
       false,
       "http://[::1]:1234"},
      {"only one trailing slash is dropped",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1//"}},
       "none",
       false,
       "http://127.0.0.1/"},
      {"bad mode is irrelevant when an endpoint is set",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}},
       "none",
       false,
       "http://127.0.0.1:1"},
  };
  ProfileSet profiles = profiles_from(
      "[profile none]\n"
      "[profile v6]\n"
      "ec2_metadata_service_endpoint_mode = IPv6\n"
      "[profile endpoint]\n"
      "ec2_metadata_service_endpoint = http://[::1]:1234/\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto settings = resolve_imds_settings(env_from_map(c.env), profiles, c.profile);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->disabled, c.disabled);
    // The endpoint is compared only while IMDS is on; a disabled row checks just the flag.
    if (!c.disabled) {
      EXPECT_EQ(settings->endpoint, c.endpoint);
    }
  }
}

// An unknown mode is an error, not a silent fall back to IPv4. The variable says "dual" and the
// profile "ipv5", so finding `dual` in the message also shows that the environment's value was the
// one used.
TEST(ResolveImdsSettings, UnknownModeIsAnErrorNamingItsSource) {
  ProfileSet profiles = profiles_from("[default]\nec2_metadata_service_endpoint_mode = ipv5\n");
  auto from_env = resolve_imds_settings(
      env_from_map({{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "dual"}}), profiles, "default");
  ASSERT_FALSE(from_env);
  EXPECT_NE(from_env.error().find("`dual`"), std::string::npos) << from_env.error();
  EXPECT_NE(from_env.error().find("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), std::string::npos);

  // With no variable set, the profile's value is reached and fails in the same way.
  auto from_profile = resolve_imds_settings(env_from_map({}), profiles, "default");
  ASSERT_FALSE(from_profile);
  EXPECT_NE(from_profile.error().find("`ipv5`"), std::string::npos) << from_profile.error();

  // Never asked, never wrong.
  auto disabled = resolve_imds_settings(env_from_map({{"AWS_EC2_METADATA_DISABLED", "true"}}),
                                        profiles, "default");
  // The profile still holds the invalid ipv5, yet this succeeds: once IMDS is disabled, the mode
  // no longer matters.
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->disabled);
}

// Digits may be missing on one side of the point, so ".5" and "5." are valid, and leading zeros
// don't mean octal. Both ends of the range are included: 1 nanosecond and 86400 seconds, which is
// one day.
TEST(ParseTimeoutSeconds, AcceptsPositiveDecimalSecondsUpToADay) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds expected;
  };
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const Case kCases[] = {
      {"30", seconds(30)},       {"3.1", milliseconds(3100)}, {"0.25", milliseconds(250)},
      {".5", milliseconds(500)}, {"5.", seconds(5)},          {"0.000000001", nanoseconds(1)},
      {"86400", seconds(86400)}, {"007", seconds(7)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_timeout_seconds(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    // Compared to the exact nanosecond, so 3.1 must come out as 3,100,000,000 ns with no rounding
    // error left over.
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Each kind of bad input has its own reason, so the order of checks matters: "-1" is read as a
// number and refused for its sign, while "+3" isn't accepted as a number at all.
TEST(ParseTimeoutSeconds, RejectsWithTheReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // 86400.001 is one millisecond over the limit. 0.0000000001 is a tenth of a nanosecond: it is
  // positive, so it needs a different message from zero, but it can't be held as a whole
  // nanosecond.
  const Case kCases[] = {
      {"", "not a decimal number"},
      {"abc", "not a decimal number"},
      {"3s", "not a decimal number"},
      {" 3", "not a decimal number"},
      {"3 ", "not a decimal number"},
      {"+3", "not a decimal number"},
      {"3,5", "not a decimal number"},
      {"1e3", "not a decimal number"},
      {"0x10", "not a decimal number"},
      {"inf", "not finite"},
      {"nan", "not finite"},
      {"0", "greater than zero"},
      {"0.0", "greater than zero"},
      {"-1", "greater than zero"},
      {"86400.001", "one day"},
      {"1000000", "one day"},
      {"0.0000000001", "shorter than one nanosecond"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_timeout_seconds(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
    // The message quotes the input in backticks as it was typed, so the spaces in " 3" can be
    // seen, and an empty input appears as two backticks in a row.
    EXPECT_NE(parsed.error().find("`" + std::string(c.text) + "`"), std::string::npos);
  }
}

// env_value is the layer that makes empty mean unset; the lookup beneath it keeps the two apart.
// Code that calls the lookup directly has to handle the empty string itself.
TEST(EnvValue, TreatsEmptyAsUnset) {
  EnvLookup env = env_from_map({{"SET", "x"}, {"EMPTY", ""}});
  EXPECT_EQ(env("EMPTY"), "");  // the lookup itself reports what is there
  EXPECT_EQ(env_value(env, "SET"), "x");
  EXPECT_EQ(env_value(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(env_value(env, "ABSENT"), std::nullopt);
}

TEST(ProcessEnv, ReadsTheRealEnvironment) {
  EnvLookup env = process_env();
  // getenv returns null for a missing variable, and a std::string must not be built from null, so
  // that case is turned into nullopt in the comparison below.
  const char* path = std::getenv("PATH");
  EXPECT_EQ(env("PATH"), path ? std::optional<std::string>(path) : std::nullopt);
  EXPECT_EQ(env("CORVANE_TEST_SURELY_NOT_SET_4711"), std::nullopt);
}

// The result has three states: true, false and nullopt for text that is neither. Comparing with
// false checks the value held; testing the optional itself as a condition would be true for a
// parsed "False".
TEST(ParseBool, AcceptsTrueAndFalseInAnyCaseOnly) {
  EXPECT_EQ(parse_bool("true"), true);
  EXPECT_EQ(parse_bool("TRUE"), true);
  EXPECT_EQ(parse_bool("tRuE"), true);
  EXPECT_EQ(parse_bool("False"), false);
  // Nothing is trimmed, so " true" and "true " fail, and so do a longer word and a cut-off one.
  // Settings that allow spaces have to trim before they call this.
  for (std::string_view other : {"", "1", "0", "yes", "on", " true", "true ", "truee", "fals"}) {
    EXPECT_EQ(parse_bool(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace s3
