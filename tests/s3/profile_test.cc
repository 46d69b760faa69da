// SPDX-License-Identifier: Apache-2.0
#include "s3/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace s3 {
namespace {

using Profiles = std::map<std::string, std::map<std::string, std::string>>;

Profiles flatten(const ProfileSet& set) {
  Profiles out;
  for (const auto& [name, section] : set.profiles) {
    auto& props = out[name];
    for (const auto& [key, value] : section.properties) props[key] = value;
  }
  return out;
}

struct ParserCase {
  std::string_view name;
  std::optional<std::string_view> config;
  std::optional<std::string_view> credentials;
  std::optional<Profiles> expected;  // nullopt: the config file is malformed
};

// The cross-SDK parser suite (smithy-rs aws-config/test-data/profile-parser-tests.json), whose
// "output.config.profiles" is the merged view of both files; sso-session sections are not kept.
const ParserCase kCrossSdkCases[] = {
    {"Empty files have no profiles.", "", std::nullopt, Profiles{}},
    {"Empty profiles have no properties.", "[profile foo]", std::nullopt, Profiles{{"foo", {}}}},
    {"Profile names support alphanumeric characters and - / . % @ _ : +",
     "[profile some-thing:long/the_one%only.foo@bar+]\n[profile foo!bar]", std::nullopt,
     Profiles{{"some-thing:long/the_one%only.foo@bar+", {}}}},
    {"Profile definitions must end with brackets.", "[profile foo", std::nullopt, std::nullopt},
    {"Profile names should be trimmed.", "[profile \tfoo \t]", std::nullopt, Profiles{{"foo", {}}}},
    {"Tabs can separate profile names from profile prefix.", "[profile\tfoo]", std::nullopt,
     Profiles{{"foo", {}}}},
    {"Properties must be defined in a profile.", "name = value", std::nullopt, std::nullopt},
    {"Profiles can contain properties.", "[profile foo]\nname = value", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"Windows style line endings are supported.", "[profile foo]\r\nname = value", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"Equals signs are supported in property values.", "[profile foo]\nname = val=ue", std::nullopt,
     Profiles{{"foo", {{"name", "val=ue"}}}}},
    {"Unicode characters are supported in property values.",
     "[profile foo]\nname = \xF0\x9F\x98\x82", std::nullopt,
     Profiles{{"foo", {{"name", "\xF0\x9F\x98\x82"}}}}},
    {"Profiles can contain multiple properties.", "[profile foo]\nname = value\nname2 = value2",
     std::nullopt, Profiles{{"foo", {{"name", "value"}, {"name2", "value2"}}}}},
    {"Property keys and values are trimmed.", "[profile foo]\nname \t=  \tvalue \t", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"Property values can be empty.", "[profile foo]\nname =", std::nullopt,
     Profiles{{"foo", {{"name", ""}}}}},
    {"Property key cannot be empty.", "[profile foo]\n= value", std::nullopt, std::nullopt},
    {"Property definitions must contain an equals sign.", "[profile foo]\nkey : value",
     std::nullopt, std::nullopt},
    {"Multiple profiles can be empty.", "[profile foo]\n[profile bar]", std::nullopt,
     Profiles{{"foo", {}}, {"bar", {}}}},
    {"Multiple profiles can have properties.",
     "[profile foo]\nname = value\n[profile bar]\nname2 = value2", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}, {"bar", {{"name2", "value2"}}}}},
    {"Blank lines are ignored.", "\t \n[profile foo]\n\t\n \nname = value\n\t \n[profile bar]\n \t",
     std::nullopt, Profiles{{"foo", {{"name", "value"}}}, {"bar", {}}}},
    {"Pound sign comments are ignored.",
     "# Comment\n[profile foo] # Comment\nname = value # Comment with # sign", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"Semicolon sign comments are ignored.",
     "; Comment\n[profile foo] ; Comment\nname = value ; Comment with ; sign", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"All comment types can be used together.",
     "# Comment\n[profile foo] ; Comment\nname = value # Comment with ; sign", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"Comments can be empty.", ";\n[profile foo];\nname = value ;\n", std::nullopt,
     Profiles{{"foo", {{"name", "value"}}}}},
    {"Comments can be adjacent to profile names.",
     "[profile foo]; Adjacent semicolons\n[profile bar]# Adjacent pound signs", std::nullopt,
     Profiles{{"foo", {}}, {"bar", {}}}},
    {"Comments adjacent to values are included in the value.",
     "[profile foo]\nname = value; Adjacent semicolons\nname2 = value# Adjacent pound signs",
     std::nullopt,
     Profiles{
         {"foo",
          {{"name", "value; Adjacent semicolons"}, {"name2", "value# Adjacent pound signs"}}}}},
    {"Property values can be continued on the next line.",
     "[profile foo]\nname = value\n -continued", std::nullopt,
     Profiles{{"foo", {{"name", "value\n-continued"}}}}},
    {"Property values can be continued with multiple lines.",
     "[profile foo]\nname = value\n -continued\n -and-continued", std::nullopt,
     Profiles{{"foo", {{"name", "value\n-continued\n-and-continued"}}}}},
    {"Continuations are trimmed.", "[profile foo]\nname = value\n \t -continued \t ", std::nullopt,
     Profiles{{"foo", {{"name", "value\n-continued"}}}}},
    {"Continuation values include pound comments.",
     "[profile foo]\nname = value\n -continued # Comment", std::nullopt,
     Profiles{{"foo", {{"name", "value\n-continued # Comment"}}}}},
    {"Continuation values include semicolon comments.",
     "[profile foo]\nname = value\n -continued ; Comment", std::nullopt,
     Profiles{{"foo", {{"name", "value\n-continued ; Comment"}}}}},
    {"Continuations cannot be used outside of a profile.", " -continued", std::nullopt,
     std::nullopt},
    {"Continuations cannot be used outside of a property.", "[profile foo]\n -continued",
     std::nullopt, std::nullopt},
    {"Continuations reset with profile definitions.",
     "[profile foo]\nname = value\n[profile foo]\n -continued", std::nullopt, std::nullopt},
    {"Duplicate profiles in the same file merge properties.",
     "[profile foo]\nname = value\n[profile foo]\nname2 = value2", std::nullopt,
     Profiles{{"foo", {{"name", "value"}, {"name2", "value2"}}}}},
    {"Duplicate properties in a profile use the last one defined.",
     "[profile foo]\nname = value\nname = value2", std::nullopt,
     Profiles{{"foo", {{"name", "value2"}}}}},
    {"Duplicate properties in duplicate profiles use the last one defined.",
     "[profile foo]\nname = value\n[profile foo]\nname = value2", std::nullopt,
     Profiles{{"foo", {{"name", "value2"}}}}},
    {"Duplicate properties in duplicate profiles use the last one defined (case insensitive).",
     "[profile foo]\nName = value\n[profile foo]\nname = value2", std::nullopt,
     Profiles{{"foo", {{"name", "value2"}}}}},
    {"Default profile with profile prefix overrides default profile without prefix when profile "
     "prefix is first.",
     "[profile default]\nname = value\n[default]\nname2 = value2", std::nullopt,
     Profiles{{"default", {{"name", "value"}}}}},
    {"Default profile with profile prefix overrides default profile without prefix when profile "
     "prefix is last.",
     "[default]\nname2 = value2\n[profile default]\nname = value", std::nullopt,
     Profiles{{"default", {{"name", "value"}}}}},
    {"Invalid profile names are ignored.", "[profile in valid]\nname = value",
     "[in valid 2]\nname2 = value2", Profiles{}},
    {"Invalid property names are ignored.", "[profile foo]\nin valid = value", std::nullopt,
     Profiles{{"foo", {}}}},
    {"All valid profile name characters are supported.",
     "[profile ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_]", std::nullopt,
     Profiles{{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", {}}}},
    {"All valid property name characters are supported.",
     "[profile foo]\nABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_ = value",
     std::nullopt,
     Profiles{
         {"foo", {{"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789-_", "value"}}}}},
    {"Properties can have sub-properties.", "[profile foo]\ns3 =\n name = value", std::nullopt,
     Profiles{{"foo", {{"s3", "\nname = value"}}}}},
    {"Invalid sub-property definitions cause an error.", "[profile foo]\ns3 =\n invalid",
     std::nullopt, std::nullopt},
    {"Sub-property definitions can have an empty value.",
     "[profile foo]\ns3 =\n name =", std::nullopt, Profiles{{"foo", {{"s3", "\nname ="}}}}},
    {"Sub-property definitions cannot have an empty name.", "[profile foo]\ns3 =\n = value",
     std::nullopt, std::nullopt},
    {"Sub-property definitions can have an invalid name.", "[profile foo]\ns3 =\n in valid = value",
     std::nullopt, Profiles{{"foo", {{"s3", "\nin valid = value"}}}}},
    {"Sub-properties can have blank lines that are ignored",
     "[profile foo]\ns3 =\n name = value\n\t \n name2 = value2", std::nullopt,
     Profiles{{"foo", {{"s3", "\nname = value\nname2 = value2"}}}}},
    {"Profiles duplicated in multiple files are merged.", "[profile foo]\nname = value",
     "[foo]\nname2 = value2", Profiles{{"foo", {{"name", "value"}, {"name2", "value2"}}}}},
    {"Default profiles with mixed prefixes in the config file ignore the one without prefix when "
     "merging.",
     "[profile default]\nname = value\n[default]\nname2 = value2\n[profile default]\nname3 = "
     "value3",
     std::nullopt, Profiles{{"default", {{"name", "value"}, {"name3", "value3"}}}}},
    {"Default profiles with mixed prefixes merge with credentials",
     "[profile default]\nname = value\n[default]\nname2 = value2\n[profile default]\nname3 = "
     "value3",
     "[default]\nsecret=foo",
     Profiles{{"default", {{"name", "value"}, {"name3", "value3"}, {"secret", "foo"}}}}},
    {"Duplicate properties between files uses credentials property.", "[profile foo]\nname = value",
     "[foo]\nname = value2", Profiles{{"foo", {{"name", "value2"}}}}},
    {"Config profiles without prefix are ignored.", "[foo]\nname = value", std::nullopt,
     Profiles{}},
    {"Credentials profiles with prefix are ignored.", std::nullopt, "[profile foo]\nname = value",
     Profiles{}},
    {"Comment characters adjacent to profile decls",
     "[profile foo]; semicolon\n[profile bar]# pound", std::nullopt,
     Profiles{{"foo", {}}, {"bar", {}}}},
    {"Invalid continuation", "[profile foo]\nname = value\n[profile foo]\n -continued",
     std::nullopt, std::nullopt},
    {"sneaky profile name", "[profilefoo]\nname = value\n[profile bar]", std::nullopt,
     Profiles{{"bar", {}}}},
    {"profile name with extra whitespace", "[   profile foo    ]\nname = value\n[profile bar]",
     std::nullopt, Profiles{{"bar", {}}, {"foo", {{"name", "value"}}}}},
    {"profile name with extra whitespace in credentials", std::nullopt,
     "[   foo    ]\nname = value\n[profile bar]", Profiles{{"foo", {{"name", "value"}}}}},
    {"properties from an invalid profile name are ignored",
     "[profile foo]\nname = value\n[profile in valid]\nx = 1\n[profile bar]\nname = value2",
     std::nullopt, Profiles{{"bar", {{"name", "value2"}}}, {"foo", {{"name", "value"}}}}},
    {"sso-session with properties", "[sso-session foo]\nname = value\n[profile bar]", std::nullopt,
     Profiles{{"bar", {}}}},
    {"sso-session without the space before the name is a profile", std::nullopt,
     "[sso-sessionfoo]\nname = value\n[bar]",
     Profiles{{"sso-sessionfoo", {{"name", "value"}}}, {"bar", {}}}},
};

// Cases the suite leaves open, decided the same way as the Rust parser.
const ParserCase kMoreCases[] = {
    {"profile prefix is case-sensitive", "[Profile foo]\na = 1\n[profile Default]\nb = 2",
     std::nullopt, Profiles{{"Default", {{"b", "2"}}}}},
    {"bare [Default] is not the default profile", "[Default]\na = 1", "[Default]\nb = 2",
     Profiles{{"Default", {{"b", "2"}}}}},
    {"empty section name is ignored", "[profile foo]\na = 1\n[]\nb = 2", std::nullopt,
     Profiles{{"foo", {{"a", "1"}}}}},
    {"tab before an inline comment", "[profile foo]\na = value\t# c", std::nullopt,
     Profiles{{"foo", {{"a", "value"}}}}},
    {"indented comment is continuation text", "[profile foo]\na = value\n  # not a comment",
     std::nullopt, Profiles{{"foo", {{"a", "value\n# not a comment"}}}}},
    {"comment before the equals sign hides it", "[profile foo]\na # c = value", std::nullopt,
     std::nullopt},
    {"closing bracket inside a header comment does not count", "[profile foo # ]", std::nullopt,
     std::nullopt},
    {"text after the closing bracket is malformed", "[profile foo] extra", std::nullopt,
     std::nullopt},
    {"CRLF everywhere, with a blank CRLF line and sub-properties",
     "[profile foo]\r\n\r\ns3 =\r\n  addressing_style = path\r\nregion = eu-west-1\r\n",
     std::nullopt,
     Profiles{{"foo", {{"s3", "\naddressing_style = path"}, {"region", "eu-west-1"}}}}},
    {"continuation of a dropped key still has to be well-formed", "[profile foo]\nin valid =\n x",
     std::nullopt, std::nullopt},
    {"malformed line inside an ignored section still spoils the file",
     "[profile ok]\na = 1\n[sso-session s]\nnot a property", std::nullopt, std::nullopt},
    {"services section is not a profile", "[services local]\ns3 =\n  endpoint_url = http://x",
     std::nullopt, Profiles{}},
    {"quotes are kept", "[profile foo]\na = \"quoted\"", std::nullopt,
     Profiles{{"foo", {{"a", "\"quoted\""}}}}},
};

void check_cases(const ParserCase* begin, const ParserCase* end) {
  for (const ParserCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    std::optional<ProfileFile> config;
    std::optional<ProfileFile> credentials;
    if (c->config) config = parse_profile_file(*c->config, ProfileFileKind::kConfig);
    if (c->credentials) {
      credentials = parse_profile_file(*c->credentials, ProfileFileKind::kCredentials);
    }
    if (!c->expected) {
      EXPECT_FALSE(config.has_value());
      continue;
    }
    ASSERT_EQ(config.has_value(), c->config.has_value());
    ASSERT_EQ(credentials.has_value(), c->credentials.has_value());
    EXPECT_EQ(flatten(merge_profiles(std::move(config), std::move(credentials))), *c->expected);
  }
}

TEST(ProfileParser, PassesCrossSdkSuite) {
  check_cases(std::begin(kCrossSdkCases), std::end(kCrossSdkCases));
}

TEST(ProfileParser, DecidesOpenCasesLikeTheReferenceParser) {
  check_cases(std::begin(kMoreCases), std::end(kMoreCases));
}

TEST(ProfileParser, RejectsTextThatIsNotUtf8) {
  const std::string_view kBad[] = {
      "\xFF",              // never valid
      "\xC0\xAF",          // overlong "/"
      "\xE2\x82",          // truncated
      "\xED\xA0\x80",      // UTF-16 surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\x80",              // stray continuation byte
  };
  for (std::string_view bad : kBad) {
    std::string text = "[profile foo]\nregion = eu-west-1\n# " + std::string(bad) + "\n";
    EXPECT_FALSE(parse_profile_file(text, ProfileFileKind::kConfig).has_value()) << text;
  }
  EXPECT_TRUE(parse_profile_file("[profile foo]\n# \xE2\x82\xAC \xF4\x8F\xBF\xBF\n",
                                 ProfileFileKind::kConfig)
                  .has_value());
}

TEST(ProfileParser, KeepsServicesSectionsOfTheConfigFileOnly) {
  constexpr std::string_view kText =
      "[services local]\n"
      "s3 =\n"
      "  endpoint_url = http://127.0.0.1:9000\n"
      "[services bad name]\n"
      "s3 =\n"
      "  endpoint_url = http://other\n"
      "[profile foo]\n"
      "services = local\n";
  std::optional<ProfileFile> config = parse_profile_file(kText, ProfileFileKind::kConfig);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->services.size(), 1u);
  EXPECT_EQ(config->services.at("local").properties.at("s3"),
            "\nendpoint_url = http://127.0.0.1:9000");

  std::optional<ProfileFile> credentials = parse_profile_file(kText, ProfileFileKind::kCredentials);
  ASSERT_TRUE(credentials);
  EXPECT_TRUE(credentials->services.empty());
  EXPECT_TRUE(credentials->profiles.empty());
}

TEST(ParseSubProperties, SplitsLinesOfAValueThatStartedEmpty) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::map<std::string, std::string, std::less<>> expected;
  };
  const Case kCases[] = {
      {"one",
       "\nendpoint_url = http://127.0.0.1:9000",
       {{"endpoint_url", "http://127.0.0.1:9000"}}},
      {"keys lower-cased, last wins",
       "\nAddressing_Style = virtual\naddressing_style = path",
       {{"addressing_style", "path"}}},
      {"value keeps further equals signs", "\na = b=c", {{"a", "b=c"}}},
      {"empty value", "\na =", {{"a", ""}}},
      {"not a sub-property block", "endpoint_url = http://x", {}},
      {"continued plain value", "x\na = b", {}},
      {"empty", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sub_properties(c.value), c.expected);
  }
}

ProfileSet profiles_from(std::string_view config, std::string_view credentials = "") {
  return merge_profiles(parse_profile_file(config, ProfileFileKind::kConfig),
                        parse_profile_file(credentials, ProfileFileKind::kCredentials));
}

TEST(ProfileSet, GetMatchesKeysCaseInsensitivelyAndTreatsEmptyAsUnset) {
  ProfileSet set = profiles_from("[profile foo]\nRegion = eu-west-1\nempty =\n");
  EXPECT_EQ(set.get("foo", "region"), "eu-west-1");
  EXPECT_EQ(set.get("foo", "REGION"), "eu-west-1");
  EXPECT_EQ(set.get("foo", "empty"), std::nullopt);
  EXPECT_EQ(set.get("foo", "missing"), std::nullopt);
  EXPECT_EQ(set.get("Foo", "region"), std::nullopt);  // profile names are case-sensitive
  EXPECT_EQ(set.get("default", "region"), std::nullopt);
}

TEST(ProfileSet, DefaultProfileIsNotAFallbackForNamedProfiles) {
  ProfileSet set = profiles_from("[default]\nregion = us-west-2\n[profile foo]\nother = 1\n");
  EXPECT_EQ(set.get("default", "region"), "us-west-2");
  EXPECT_EQ(set.get("foo", "region"), std::nullopt);
}

TEST(ProfileSet, ServiceSettingFollowsTheServicesKey) {
  ProfileSet set = profiles_from(
      "[profile foo]\n"
      "services = local\n"
      "[profile unnamed]\n"
      "services = nowhere\n"
      "[services local]\n"
      "S3 =\n"
      "  Endpoint_URL = http://127.0.0.1:9000\n"
      "  blank =\n"
      "dynamodb =\n"
      "  endpoint_url = http://127.0.0.1:8000\n");
  EXPECT_EQ(set.service_setting("foo", "s3", "endpoint_url"), "http://127.0.0.1:9000");
  EXPECT_EQ(set.service_setting("foo", "S3", "ENDPOINT_URL"), "http://127.0.0.1:9000");
  EXPECT_EQ(set.service_setting("foo", "dynamodb", "endpoint_url"), "http://127.0.0.1:8000");
  EXPECT_EQ(set.service_setting("foo", "s3", "blank"), std::nullopt);
  EXPECT_EQ(set.service_setting("foo", "sqs", "endpoint_url"), std::nullopt);
  EXPECT_EQ(set.service_setting("unnamed", "s3", "endpoint_url"), std::nullopt);
  EXPECT_EQ(set.service_setting("missing", "s3", "endpoint_url"), std::nullopt);
}

TEST(ProfileSet, ProfileSubSettingReadsTheProfilesOwnBlock) {
  ProfileSet set = profiles_from(
      "[profile foo]\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "[profile flat]\n"
      "s3 = addressing_style=path\n");
  EXPECT_EQ(set.profile_sub_setting("foo", "s3", "addressing_style"), "path");
  EXPECT_EQ(set.profile_sub_setting("foo", "s3", "other"), std::nullopt);
  EXPECT_EQ(set.profile_sub_setting("flat", "s3", "addressing_style"), std::nullopt);
  EXPECT_EQ(set.profile_sub_setting("missing", "s3", "addressing_style"), std::nullopt);
}

TEST(MergeProfiles, CredentialsWinPerKeyAndServicesComeFromConfig) {
  ProfileSet set = profiles_from(
      "[profile foo]\nregion = eu-west-1\nkeep = config\n[services s]\ns3 =\n  a = b\n",
      "[foo]\nregion = us-east-2\n[bar]\nregion = ap-south-1\n");
  EXPECT_EQ(set.get("foo", "region"), "us-east-2");
  EXPECT_EQ(set.get("foo", "keep"), "config");
  EXPECT_EQ(set.get("bar", "region"), "ap-south-1");
  EXPECT_EQ(set.services.count("s"), 1u);

  ProfileSet only_credentials =
      merge_profiles(std::nullopt, parse_profile_file("[x]\na = 1", ProfileFileKind::kCredentials));
  EXPECT_EQ(only_credentials.get("x", "a"), "1");
  EXPECT_TRUE(flatten(merge_profiles(std::nullopt, std::nullopt)).empty());
}

TEST(ActiveProfileName, IsAwsProfileElseDefault) {
  EXPECT_EQ(active_profile_name(env_from_map({{"AWS_PROFILE", "dev"}})), "dev");
  EXPECT_EQ(active_profile_name(env_from_map({{"AWS_PROFILE", ""}})), "default");
  EXPECT_EQ(active_profile_name(env_from_map({})), "default");
  // Only AWS_PROFILE names the profile.
  EXPECT_EQ(active_profile_name(env_from_map({{"AWS_DEFAULT_PROFILE", "dev"}})), "default");
}

class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-profile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string path() const { return path_.string(); }
  std::string write(const std::string& relative, std::string_view content) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

TEST(LoadProfiles, ReadsBothDefaultFilesUnderHome) {
  TempHome home;
  home.write(".aws/config", "[default]\nregion = eu-west-1\nkeep = config\n");
  home.write(".aws/credentials", "[default]\nregion = eu-central-1\n");
  ProfileSet set = load_profiles(env_from_map({{"HOME", home.path()}}));
  EXPECT_EQ(set.get("default", "region"), "eu-central-1");
  EXPECT_EQ(set.get("default", "keep"), "config");
}

TEST(LoadProfiles, UsesFilesNamedByTheEnvironment) {
  TempHome home;
  home.write(".aws/config", "[default]\nregion = from-default-path\n");
  home.write("elsewhere/cfg", "[default]\nregion = from-tilde-path\n");
  std::string creds = home.write("abs/creds", "[default]\nsecret = abs\n");
  ProfileSet set = load_profiles(env_from_map({{"HOME", home.path()},
                                               {"AWS_CONFIG_FILE", "~/elsewhere/cfg"},
                                               {"AWS_SHARED_CREDENTIALS_FILE", creds}}));
  EXPECT_EQ(set.get("default", "region"), "from-tilde-path");
  EXPECT_EQ(set.get("default", "secret"), "abs");
}

TEST(LoadProfiles, EmptyPathVariableMeansTheDefaultPath) {
  TempHome home;
  home.write(".aws/config", "[default]\nregion = eu-west-1\n");
  ProfileSet set = load_profiles(env_from_map({{"HOME", home.path()}, {"AWS_CONFIG_FILE", ""}}));
  EXPECT_EQ(set.get("default", "region"), "eu-west-1");
}

TEST(LoadProfiles, TreatsUnusableFilesAsAbsentWithoutLosingTheOther) {
  struct Case {
    std::string_view name;
    std::string config_text;  // written to the config path unless `config_is_dir`
    bool config_is_dir = false;
    bool config_missing = false;
  };
  const Case kCases[] = {
      {"malformed", "region = before any section\n"},
      {"not UTF-8", "[default]\nregion = eu-west-1\n# \xFF\n"},
      {"larger than 1 MiB", "[default]\nregion = eu-west-1\n# " + std::string(1 << 20, 'x')},
      {"a directory", "", true},
      {"missing", "", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.config_is_dir) {
      std::filesystem::create_directories(std::filesystem::path(home.path()) / ".aws/config");
    } else if (!c.config_missing) {
      home.write(".aws/config", c.config_text);
    }
    home.write(".aws/credentials", "[default]\naws_access_key_id = AKID\n");
    ProfileSet set = load_profiles(env_from_map({{"HOME", home.path()}}));
    EXPECT_EQ(set.get("default", "region"), std::nullopt);
    EXPECT_EQ(set.get("default", "aws_access_key_id"), "AKID");
  }
}

TEST(LoadProfiles, AcceptsAFileJustUnderTheSizeCap) {
  TempHome home;
  std::string text = "[default]\nregion = eu-west-1\n# ";
  text += std::string((1 << 20) - text.size(), 'x');
  ASSERT_EQ(text.size(), std::size_t{1} << 20);
  home.write(".aws/config", text);
  EXPECT_EQ(load_profiles(env_from_map({{"HOME", home.path()}})).get("default", "region"),
            "eu-west-1");
}

TEST(LoadProfiles, WithoutHomeOnlyExplicitAbsolutePathsAreRead) {
  TempHome home;
  std::string config = home.write("cfg", "[default]\nregion = eu-west-1\n");
  EXPECT_TRUE(flatten(load_profiles(env_from_map({}))).empty());
  EXPECT_TRUE(flatten(load_profiles(env_from_map({{"AWS_CONFIG_FILE", "~/cfg"}}))).empty());
  EXPECT_EQ(load_profiles(env_from_map({{"AWS_CONFIG_FILE", config}})).get("default", "region"),
            "eu-west-1");
}

}  // namespace
}  // namespace s3
