// SPDX-License-Identifier: Apache-2.0
// The built corvane binary as a process, against the fake S3 server on loopback, with an
// environment built from scratch.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib.h"
#include "support/cli_fixture.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "text/escape.h"

namespace {

using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::kPasses;
using corvane_test::per_pass;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using corvane_test::Reply;
using corvane_test::StdoutMode;
using corvane_test::StreamMode;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kBucket = corvane_test::kCliBucket;
constexpr const char* kPrefix = corvane_test::kCliPrefix;
constexpr const char* kSecret = corvane_test::kCliSecret;
const std::string kEmptyRecordLine = std::string(corvane_test::kEmptyRecord) + "\n";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture checks every run for the secret key.
class Cli : public corvane_test::CliTest {
 protected:
  // The environment of a normal run: credentials, the fake server as endpoint, IMDS off.
  std::map<std::string, std::string> env() const { return env_for(server_); }

  // The server's address as failure lines name it: "127.0.0.1:PORT".
  std::string addr() const { return server_.url().substr(std::string("http://").size()); }

  ProcessResult run(std::map<std::string, std::string> environment,
                    StdoutMode mode = StdoutMode::kPipe, std::vector<std::string> args = {}) {
    ProcessOptions options;
    options.env = std::move(environment);
    options.stdout_mode = mode;
    options.args = std::move(args);
    options.timeout = std::chrono::seconds(60);
    return run_corvane(std::move(options));
  }

  void serve(std::vector<FakeObject> objects) {
    server_.set_handler(corvane_test::s3_bucket_handler(kBucket, std::move(objects)));
  }

  FakeServer& server_ = add_signing_server();
};

constexpr int kPage = corvane_test::kPageSize;
const std::string kPageSizeText = std::to_string(kPage);

TEST_F(Cli, EmptyPrefixPrintsTheEmptyRecordAndZeroCounts) {
  serve({});
  const ProcessResult r = run(env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kEmptyRecordLine) +
                       "files in the last 24 hours: 0\nfiles in the last 48 hours: 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_.requests().size(), kPasses);
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_TRUE(server_.signature_failures().empty());
  // No region anywhere: the fallback signs the requests.
  EXPECT_THAT(server_.requests().at(0).header("authorization").value_or(""),
              HasSubstr("/us-east-1/s3/aws4_request"));
}

TEST_F(Cli, ListsThreePagesThreeTimesAndCountsByAge) {
  const std::int64_t now = now_seconds();
  std::vector<FakeObject> objects;
  // Ages with hours of margin around the 24 h and 48 h edges, so the run's own duration and
  // the clock reading cannot move an object across an edge.
  const std::vector<std::int64_t> hours = {1, 5, 22, 26, 30, 46, 50, 70};
  const int count = 2 * kPage + 2 * kPage / 5;  // three pages, the last one short
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch-%04d.csv", i);
    const std::int64_t age = hours[static_cast<std::size_t>(i) % hours.size()] * 3600 + i;
    objects.push_back(
        {std::string(kPrefix) + name, s3::DateTime{now - age, 789'000'000}, 1000 + i});
  }
  objects.push_back({"elsewhere/newer.csv", s3::DateTime{now, 0}, 1});
  // The newest: age 1 h, the first with that age in key order.
  const FakeObject newest = objects[0];
  serve(objects);

  const ProcessResult r = run(env());
  EXPECT_EQ(r.exit_code, 0);
  std::int64_t in_day = 0, in_two_days = 0;
  for (int i = 0; i < count; ++i) {
    const auto h = hours[static_cast<std::size_t>(i) % hours.size()];
    in_day += h < 24;
    in_two_days += h < 48;
  }
  EXPECT_EQ(r.out, "S3object { key: Some(\"" + newest.key + "\"), last_modified: Some(" +
                       corvane_test::rfc3339_millis(newest.last_modified) + "), size: Some(" +
                       std::to_string(newest.size) + ") }\n" +
                       "files in the last 24 hours: " + std::to_string(in_day) + "\n" +
                       "files in the last 48 hours: " + std::to_string(in_two_days) + "\n");
  EXPECT_EQ(r.err, "");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3 * kPasses);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].query_param("continuation-token").has_value(), i % 3 != 0);
    EXPECT_EQ(requests[i].query_param("max-keys"), kPageSizeText);
    EXPECT_EQ(requests[i].query_param("prefix"), kPrefix);
  }
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_TRUE(server_.signature_failures().empty());
}

TEST_F(Cli, AFailedThirdPageWritesOneLinePerPassAndCountsWhatWasGathered) {
  const std::int64_t now = now_seconds();
  std::vector<FakeObject> objects;
  const int count = 2 * kPage + 2 * kPage / 5;  // three pages, the last one short
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch-%04d.csv", i);
    // The objects of the third page, which fails, are the only recent ones.
    const std::int64_t age = i >= 2 * kPage ? 3600 : 30 * 3600;
    objects.push_back({std::string(kPrefix) + name, s3::DateTime{now - age - i, 0}, i});
  }
  auto bucket = corvane_test::s3_bucket_handler(kBucket, objects);
  server_.set_handler([bucket](const corvane_test::ReceivedRequest& request) {
    if (request.query_param("continuation-token") == "t+" + std::to_string(2 * kPage) + "/Zm9v==") {
      return Reply::s3_error(403, "AccessDenied", "Access Denied");
    }
    return bucket(request);
  });

  const ProcessResult r = run(env());
  EXPECT_EQ(r.exit_code, 0);
  const std::string failure = "ServiceError(AccessDenied: Access Denied (HTTP 403 from " + addr() +
                              ", request id FAKE0REQUEST0ID))\n";
  EXPECT_EQ(r.err, per_pass(failure));
  EXPECT_THAT(r.out, StartsWith("S3object { key: Some(\"non_qor_rules/high-fraud-merchant/"
                                "batch-0000.csv\")"));
  EXPECT_THAT(r.out, EndsWith("files in the last 24 hours: 0\nfiles in the last 48 hours: " +
                              std::to_string(2 * kPage) + "\n"));
  EXPECT_EQ(server_.requests().size(), 3 * kPasses);
}

TEST_F(Cli, RefusedListingStillPrintsAllThreeLines) {
  server_.set_handler([](const corvane_test::ReceivedRequest&) {
    return Reply::s3_error(404, "NoSuchBucket", "The specified bucket does not exist");
  });
  const ProcessResult r = run(env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kEmptyRecordLine) +
                       "files in the last 24 hours: 0\nfiles in the last 48 hours: 0\n");
  const std::string line =
      "ServiceError(NoSuchBucket: The specified bucket does not exist (HTTP 404 from " + addr() +
      ", request id FAKE0REQUEST0ID))\n";
  EXPECT_EQ(r.err, per_pass(line));
}

TEST_F(Cli, WrongSecretGivesOneServiceErrorPerPass) {
  serve({});
  auto environment = env();
  environment["aws_secret_access_key"] = "not-the-secret";
  const ProcessResult r = run(environment);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kEmptyRecordLine) +
                       "files in the last 24 hours: 0\nfiles in the last 48 hours: 0\n");
  const std::string line =
      "ServiceError(SignatureDoesNotMatch: The request signature we calculated does not match "
      "the signature you provided. (HTTP 403 from " +
      addr() + ", request id FAKE0REQUEST0ID))\n";
  EXPECT_EQ(r.err, per_pass(line));
}

TEST_F(Cli, CredentialProblemsAreFatalBeforeAnyRequest) {
  const std::string kKeyIdUnset =
      "aws env creds not found: aws_access_key_id is not set (only the lower-case names are read)";
  const std::string kSecretUnset =
      "aws env creds not found: aws_secret_access_key is not set (only the lower-case names are "
      "read)";
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> change;  // nullopt: unset
    std::string report;  // the fatal-stop line without its location
    std::string location;
  };
  const std::vector<Case> cases = {
      {"neither set",
       {{"aws_access_key_id", std::nullopt}, {"aws_secret_access_key", std::nullopt}},
       kKeyIdUnset,
       "src/lib.cc:26:"},
      {"only the secret set", {{"aws_access_key_id", std::nullopt}}, kKeyIdUnset, "src/lib.cc:26:"},
      {"only the key id set",
       {{"aws_secret_access_key", std::nullopt}},
       kSecretUnset,
       "src/lib.cc:27:"},
      {"upper-case names only",
       {{"aws_access_key_id", std::nullopt},
        {"aws_secret_access_key", std::nullopt},
        {"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "SECRET"}},
       "aws env creds not found: aws_access_key_id is not set; AWS_ACCESS_KEY_ID is set, but only "
       "the lower-case name is read",
       "src/lib.cc:26:"},
      {"invalid key id, secret missing",
       {{"aws_access_key_id",
         "a\xff"
         "b"},
        {"aws_secret_access_key", std::nullopt}},
       kSecretUnset,
       "src/lib.cc:27:"},
      {"both invalid",
       {{"aws_access_key_id",
         "a\xff"
         "b"},
        {"aws_secret_access_key", "s\xfe"}},
       "failed aws env creds: \"a\\xFFb\" (aws_access_key_id is not valid UTF-8)",
       "src/lib.cc:29:"},
      {"invalid key id with escapes",
       {{"aws_access_key_id", "it's\t\xc3"}},
       "failed aws env creds: \"it\\'s\\t\\xC3\" (aws_access_key_id is not valid UTF-8)",
       "src/lib.cc:29:"},
      {"invalid secret",
       {{"aws_secret_access_key", std::string(kSecret) + "\xff"}},
       "failed aws env creds: aws_secret_access_key is not valid UTF-8",
       "src/lib.cc:30:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = env();
    for (const auto& [name, value] : c.change) {
      if (value) {
        environment[name] = *value;
      } else {
        environment.erase(name);
      }
    }
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find(" (at src/")), "corvane: " + c.report);
    EXPECT_THAT(r.err, StartsWith("corvane: " + c.report + " (at " + c.location));
    EXPECT_THAT(r.err, EndsWith(")\n"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_THAT(r.err, Not(HasSubstr("SECRET-never")));
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Common mistakes get a hint after the client's own text in the failure line or fatal stop. The
// fixture checks every run for the secret and for the proxy password.
TEST_F(Cli, CommonMistakesGetAHintThatNeverShowsTheSecret) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> change;
    // Instead of the signing server: this S3 error code for every request.
    std::string refuse_with;
    int status;
    std::string hint;  // standard error holds this, on every line
  };
  const std::string secret = kSecret;
  const std::vector<Case> cases = {
      {"secret with a final carriage return",
       {{"aws_secret_access_key", secret + "\r"}},
       "",
       0,
       "; the secret access key ends with a carriage return, as a file with CRLF line endings "
       "leaves: corvane uses aws_secret_access_key as it is, so remove it there)\n"},
      {"secret with a final line feed",
       {{"aws_secret_access_key", secret + "\n"}},
       "",
       0,
       "; the secret access key ends with a line feed, as a file's last line leaves when it is "
       "read whole:"},
      {"secret with a leading space",
       {{"aws_secret_access_key", " " + secret}},
       "",
       0,
       "; the secret access key begins with a space:"},
      {"secret with a tab inside",
       {{"aws_secret_access_key", secret.substr(0, 10) + "\t" + secret.substr(10)}},
       "",
       0,
       "; the secret access key holds a tab at byte 11 of " + std::to_string(secret.size() + 1) +
           ":"},
      {"temporary key id refused as invalid",
       {{"aws_access_key_id", "ASIAEXAMPLETEMPORARY"}},
       "InvalidAccessKeyId",
       0,
       "; aws_access_key_id begins with ASIA, a temporary key: temporary credentials need a "
       "session token, which corvane never sends; use a long-term key pair (AKIA...))\n"},
      {"temporary key id refused as expired",
       {{"aws_access_key_id", "ASIAEXAMPLETEMPORARY"}},
       "ExpiredToken",
       0,
       "; aws_access_key_id begins with ASIA, a temporary key:"},
      {"proxy that refuses connections",
       {{"http_proxy", "http://127.0.0.1:1"}},
       "",
       0,
       "; the proxy was chosen by http_proxy (NO_PROXY lists the hosts that bypass it))\n"},
      {"upper-case key id only",
       {{"AWS_ACCESS_KEY_ID", "AKIDUPPER"}},
       "",
       101,
       "corvane: aws env creds not found: aws_access_key_id is not set; AWS_ACCESS_KEY_ID is set, "
       "but only the lower-case name is read (at src/lib.cc:26:"},
      // The "@host" forgotten: what follows the colon is the password, never the port.
      {"proxy URL without its host",
       {{"HTTPS_PROXY", "http://user:Sekr1t-proxy-pass"},
        {"AWS_ENDPOINT_URL_S3", "https://127.0.0.1:1"}},
       "",
       101,
       "HTTPS_PROXY \"http://user:***\" is not a usable proxy URL:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& s3 = c.refuse_with.empty() ? server_ : add_server();
    if (c.refuse_with.empty()) {
      serve({});
    } else {
      s3.set_handler([code = c.refuse_with](const corvane_test::ReceivedRequest&) {
        return Reply::s3_error(403, code, "Refused.");
      });
    }
    auto environment = env_for(s3);
    if (c.change.contains("AWS_ACCESS_KEY_ID")) environment.erase("aws_access_key_id");
    for (const auto& [name, value] : c.change) environment[name] = value;
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    const auto lines = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
    EXPECT_EQ(lines, c.status == 0 ? kPasses : 1u) << r.err;
    std::size_t hints = 0;
    for (std::size_t at = r.err.find(c.hint); at != std::string::npos;
         at = r.err.find(c.hint, at + 1)) {
      ++hints;
    }
    EXPECT_EQ(hints, lines) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Sekr1t")));
  }
  // A secret without such a character, refused all the same, gets no hint.
  serve({});
  auto environment = env();
  environment["aws_secret_access_key"] = "not-the-secret";
  const ProcessResult r = run(environment);
  EXPECT_THAT(r.err, Not(HasSubstr("; the secret access key")));
}

TEST_F(Cli, EmptyCredentialsAreSentAndRefusedByTheService) {
  serve({});
  auto environment = env();
  environment["aws_access_key_id"] = "";
  environment["aws_secret_access_key"] = "";
  const ProcessResult r = run(environment);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, StartsWith("ServiceError(SignatureDoesNotMatch"));
  EXPECT_EQ(server_.requests().size(), kPasses);
}

TEST_F(Cli, SessionTokenInTheEnvironmentIsNeverSent) {
  serve({});
  auto environment = env();
  environment["AWS_SESSION_TOKEN"] = "a-session-token";
  const ProcessResult r = run(environment);
  EXPECT_EQ(r.exit_code, 0);
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.header("x-amz-security-token"));
  }
}

TEST_F(Cli, InvalidRetrySettingsStopBeforeAnyRequest) {
  serve({});
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"AWS_MAX_ATTEMPTS", "0"}, {"AWS_MAX_ATTEMPTS", "many"}, {"AWS_RETRY_MODE", "sometimes"}};
  for (const auto& [name, value] : settings) {
    SCOPED_TRACE(name + "=" + value);
    auto environment = env();
    environment[name] = value;
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("corvane: invalid retry configuration: " + name));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Cli, UnusableEndpointIsAnInvalidClientConfiguration) {
  auto environment = env();
  environment["AWS_ENDPOINT_URL_S3"] = "ftp://127.0.0.1:1";
  const ProcessResult r = run(environment);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("corvane: Invalid client configuration: "));
  EXPECT_THAT(r.err, HasSubstr("(at src/lib.cc:46:"));
}

TEST_F(Cli, ConfigurationMistakesStopBeforeAnyRequestNamingTheirSource) {
  serve({});
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> change;  // nullopt: unset
    std::string config;                                        // ~/.aws/config
    std::string credentials;                                   // ~/.aws/credentials
    std::string reason;  // after "Invalid client configuration: "; "{url}": the endpoint
  };
  const std::string kNotARegion =
      " is not a valid region name (one DNS label of letters, digits and hyphens, such as "
      "eu-west-1)";
  const std::vector<Case> cases = {
      {"AWS_REGION",
       {{"AWS_REGION", "eu west 1"}},
       "",
       "",
       "AWS_REGION \"eu west 1\"" + kNotARegion},
      {"AWS_DEFAULT_REGION, shown escaped",
       {{"AWS_DEFAULT_REGION", "eu-west-1\n"}},
       "",
       "",
       "AWS_DEFAULT_REGION \"eu-west-1\\n\"" + kNotARegion},
      {"the profile's region",
       {},
       "[default]\nregion = eu_west_1\n",
       "",
       "region \"eu_west_1\" in profile \"default\" of the shared config" + kNotARegion},
      {"a named profile's region from the credentials file",
       {{"AWS_PROFILE", "ops"}},
       "[profile ops]\nregion = eu-west-1\n",
       "[ops]\nregion = eu/west/1\n",
       "region \"eu/west/1\" in profile \"ops\" of the shared credentials file" + kNotARegion},
      {"FIPS with a custom endpoint",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}},
       "",
       "",
       "AWS_USE_FIPS_ENDPOINT \"true\" cannot be combined with the custom endpoint "
       "AWS_ENDPOINT_URL_S3 \"{url}\": FIPS endpoints exist only on AWS; unset one of the two"},
      {"dual-stack in the profile with an endpoint in its services section",
       {{"AWS_ENDPOINT_URL_S3", std::nullopt}},
       "[default]\nuse_dualstack_endpoint = TRUE\nservices = store\n"
       "[services store]\ns3 =\n  endpoint_url = {url}\n",
       "",
       "use_dualstack_endpoint \"true\" in profile \"default\" of the shared config cannot be "
       "combined with the custom endpoint endpoint_url \"{url}\" in the s3 block of [services "
       "store] of the shared config: dual-stack names exist only on AWS; unset one of the two"},
      {"FIPS in a partition without it",
       {{"AWS_ENDPOINT_URL_S3", std::nullopt},
        {"AWS_REGION", "cn-north-1"},
        {"AWS_USE_FIPS_ENDPOINT", "true"}},
       "",
       "",
       "AWS_USE_FIPS_ENDPOINT \"true\": the partition of AWS_REGION \"cn-north-1\" has no FIPS "
       "endpoints; unset one of the two"},
      {"a trailing space in AWS_ENDPOINT_URL",
       {{"AWS_ENDPOINT_URL_S3", std::nullopt}, {"AWS_ENDPOINT_URL", "{url} "}},
       "",
       "",
       "AWS_ENDPOINT_URL \"{url} \" was not a valid URI: it has leading or trailing whitespace"},
      {"AWS_ENDPOINT_URL_S3 with another scheme",
       {{"AWS_ENDPOINT_URL_S3", "ftp://127.0.0.1:1"}},
       "",
       "",
       "AWS_ENDPOINT_URL_S3 \"ftp://127.0.0.1:1\" was not a valid URI: the scheme must be http or "
       "https"},
      {"the profile's endpoint_url",
       {{"AWS_ENDPOINT_URL_S3", std::nullopt}},
       "[default]\nendpoint_url = http://127.0.0.1:70000\n",
       "",
       "endpoint_url \"http://127.0.0.1:70000\" in profile \"default\" of the shared config was "
       "not a valid URI: the port must be a number from 1 to 65535"},
      {"a read time-out that is no number",
       {{"CORVANE_READ_TIMEOUT", "soon"}},
       "",
       "",
       "CORVANE_READ_TIMEOUT: timeout `soon` is not a decimal number of seconds"},
      {"a negative connect time-out",
       {{"CORVANE_CONNECT_TIMEOUT", "-1"}},
       "",
       "",
       "CORVANE_CONNECT_TIMEOUT: timeout `-1` must be greater than zero"},
  };
  const std::string url = server_.url();
  const auto fill = [&](std::string text) {
    for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}")) {
      text.replace(at, 5, url);
    }
    return text;
  };
  std::filesystem::create_directories(home() / ".aws");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(home() / ".aws" / "config") << fill(c.config);
    std::ofstream(home() / ".aws" / "credentials") << c.credentials;
    auto environment = env();
    for (const auto& [name, value] : c.change) {
      if (value) {
        environment[name] = fill(*value);
      } else {
        environment.erase(name);
      }
    }
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane: Invalid client configuration: " +
                         text::escaped(fill(c.reason), text::Form::kLine) +
                         r.err.substr(std::min(r.err.size(), r.err.find(" (at src/lib.cc:46:"))));
    EXPECT_THAT(r.err, HasSubstr(" (at src/lib.cc:46:"));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Cli, ArgumentsAreAnsweredOrRefusedBeforeAnythingIsReadOrSent) {
  serve({});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;  // standard output begins with this
    std::string err_start;  // standard error begins with this
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: corvane [--help | --version]\n", ""},
      {{"-h"}, 0, "usage: corvane [--help | --version]\n", ""},
      {{"--version"}, 0, "corvane " CORVANE_VERSION "\n", ""},
      {{"foo"}, 2, "", "corvane: unexpected argument \"foo\"\nusage: corvane"},
      {{"--"}, 2, "", "corvane: unexpected argument \"--\"\nusage: corvane"},
      {{"s3://another-bucket/"}, 2, "", "corvane: unexpected argument \"s3://another-bucket/\""},
      {{"--help", "--version"}, 2, "", "corvane: unexpected argument \"--help\""},
      {{""}, 2, "", "corvane: unexpected argument \"\"\nusage: corvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // With the key pair set, so that a run would reach the server; and without it, so that the
    // answer does not depend on the environment.
    for (const bool with_keys : {true, false}) {
      auto environment = env();
      if (!with_keys) {
        environment.erase("aws_access_key_id");
        environment.erase("aws_secret_access_key");
      }
      const ProcessResult r = run(environment, StdoutMode::kPipe, c.args);
      EXPECT_EQ(r.exit_code, c.status);
      EXPECT_THAT(r.out, StartsWith(c.out_start));
      if (c.status == 0) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith(c.err_start));
        EXPECT_THAT(r.err, HasSubstr("\nExit status: "));
      }
    }
  }
  // The usage names what an operator needs: the environment, the statuses, the manual.
  const ProcessResult help = run(env(), StdoutMode::kPipe, {"--help"});
  for (const char* needed : {"aws_access_key_id", "aws_secret_access_key", "101", "man corvane"}) {
    EXPECT_THAT(help.out, HasSubstr(needed));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Cli, RegionComesFromTheEnvironmentOrTheProfile) {
  serve({});
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string config;  // ~/.aws/config
    std::string region;
  };
  const std::vector<Case> cases = {
      {"AWS_REGION wins",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       "[default]\nregion = ap-south-1\n",
       "eu-west-1"},
      {"AWS_DEFAULT_REGION next",
       {{"AWS_DEFAULT_REGION", "us-west-2"}},
       "[default]\nregion = ap-south-1\n",
       "us-west-2"},
      {"the active profile",
       {{"AWS_PROFILE", "ops"}},
       "[default]\nregion = ap-south-1\n[profile ops]\nregion = ca-central-1\n",
       "ca-central-1"},
      {"a malformed file drops out", {}, "region = ap-south-1\n[default\n", "us-east-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(home() / ".aws");
    {
      std::FILE* f = std::fopen((home() / ".aws" / "config").c_str(), "w");
      std::fputs(c.config.c_str(), f);
      std::fclose(f);
    }
    auto environment = env();
    for (const auto& [k, v] : c.vars) environment[k] = v;
    const std::size_t before = server_.requests().size();
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, 0);
    const auto requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_THAT(requests[before].header("authorization").value_or(""),
                HasSubstr("/" + c.region + "/s3/aws4_request"));
  }
}

TEST_F(Cli, RegionFromInstanceMetadataOrTheFallback) {
  serve({});
  struct Case {
    std::string name;
    std::function<FakeServer::Handler()> imds;
    std::string region;
  };
  const std::vector<Case> cases = {
      {"IMDSv2 answers", [] { return corvane_test::imds_handler("eu-north-1"); }, "eu-north-1"},
      {"IMDS refuses tokens",
       [] { return [](const corvane_test::ReceivedRequest&) { return Reply::with_status(403); }; },
       "us-east-1"},
      // A source that cannot be used drops out; it never stops the run.
      {"IMDS answers something that is not a region",
       [] { return corvane_test::imds_handler("eu west 1"); }, "us-east-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& imds = add_server();
    imds.set_handler(c.imds());
    auto environment = env();
    environment.erase("AWS_EC2_METADATA_DISABLED");
    environment["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url();
    const std::size_t before = server_.requests().size();
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(server_.requests().at(before).header("authorization").value_or(""),
                HasSubstr("/" + c.region + "/s3/aws4_request"));
    EXPECT_FALSE(imds.requests().empty());
    EXPECT_EQ(imds.requests().at(0).method, "PUT");
  }
}

TEST_F(Cli, UnusableMetadataSettingsDropOutOfTheRegionChain) {
  serve({});
  // Each fails before any connection: none may reach the real metadata address.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "ftp://127.0.0.1:1"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1 "},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"},
  };
  for (const auto& [name, value] : settings) {
    SCOPED_TRACE(name + "=" + value);
    auto environment = env();
    environment.erase("AWS_EC2_METADATA_DISABLED");
    environment[name] = value;
    const std::size_t before = server_.requests().size();
    const ProcessResult r = run(environment);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_GT(server_.requests().size(), before);
    EXPECT_THAT(server_.requests().at(before).header("authorization").value_or(""),
                HasSubstr("/us-east-1/s3/aws4_request"));
  }
}

TEST_F(Cli, ClosedStdoutSwallowsTheLines) {
  serve({});
  const ProcessResult r = run(env(), StdoutMode::kClosed);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_.requests().size(), kPasses);
}

TEST_F(Cli, WriteFailuresOnStdoutAreFatal) {
  serve({});
  struct Case {
    std::string name;
    StdoutMode mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reader gone", StdoutMode::kBrokenPipe, "Broken pipe"},
      {"disk full", StdoutMode::kDevFull, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    // The child starts with SIGPIPE at its default action; run() fails the test if a signal
    // ended it, so the broken pipe must come back as a write error.
    const ProcessResult r = run(env(), c.mode);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_THAT(r.err, StartsWith("corvane: failed printing to stdout: " + c.error));
    // Stopped at the first line: one listing pass only.
    EXPECT_EQ(server_.requests().size() - before, 1u);
  }
}

TEST_F(Cli, StandardStreamsInEveryStateEndAsDefined) {
  // "{addr}" stands for the address of the case's own server.
  const std::string refusal =
      "ServiceError(NoSuchBucket: The specified bucket does not exist (HTTP 404 from {addr}, "
      "request id FAKE0REQUEST0ID))\n";
  const std::string three_lines =
      kEmptyRecordLine + "files in the last 24 hours: 0\nfiles in the last 48 hours: 0\n";
  struct Case {
    std::string name;
    StreamMode out = StreamMode::kPipe;
    StreamMode err = StreamMode::kPipe;
    bool close_stdin = false;
    bool refused = false;   // every listing request is refused: each pass writes a failure line
    bool no_creds = false;  // the key pair is missing: a fatal stop before any request
    int exit_code = 0;
    std::string stdout_text;  // when captured
    std::string stderr_text;  // when captured
    std::size_t requests = 3;
  };
  const std::vector<Case> cases = {
      {.name = "stderr closed, failing passes",
       .err = StreamMode::kClosed,
       .refused = true,
       .stdout_text = three_lines},
      {.name = "stderr closed, fatal stop",
       .err = StreamMode::kClosed,
       .no_creds = true,
       .exit_code = 101,
       .requests = 0},
      {.name = "stderr full, failing passes",
       .err = StreamMode::kDevFull,
       .refused = true,
       .exit_code = 101,
       .requests = 1},
      {.name = "stderr full, nothing to report",
       .err = StreamMode::kDevFull,
       .stdout_text = three_lines},
      {.name = "stderr reader gone, failing passes",
       .err = StreamMode::kBrokenPipe,
       .refused = true,
       .exit_code = 101,
       .requests = 1},
      {.name = "stdin closed", .close_stdin = true, .stdout_text = three_lines},
      {.name = "stdout closed, failing passes",
       .out = StreamMode::kClosed,
       .refused = true,
       .stderr_text = refusal + refusal + refusal},
      {.name = "all three closed",
       .out = StreamMode::kClosed,
       .err = StreamMode::kClosed,
       .close_stdin = true},
      {.name = "all three closed, failing passes",
       .out = StreamMode::kClosed,
       .err = StreamMode::kClosed,
       .close_stdin = true,
       .refused = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& server = add_signing_server();
    if (c.refused) {
      server.set_handler([](const corvane_test::ReceivedRequest&) {
        return Reply::s3_error(404, "NoSuchBucket", "The specified bucket does not exist");
      });
    } else {
      server.set_handler(corvane_test::s3_bucket_handler(kBucket, {}));
    }
    ProcessOptions options;
    options.env = env_for(server);
    if (c.no_creds) options.env.erase("aws_access_key_id");
    options.stdout_mode = c.out;
    options.stderr_mode = c.err;
    options.close_stdin = c.close_stdin;
    options.timeout = std::chrono::seconds(60);
    const ProcessResult r = run_corvane(options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.out == StreamMode::kPipe) {
      EXPECT_EQ(r.out, c.stdout_text);
    }
    if (c.err == StreamMode::kPipe) {
      std::string expected = c.stderr_text;
      const std::string address = server.url().substr(std::string("http://").size());
      for (auto at = expected.find("{addr}"); at != std::string::npos;
           at = expected.find("{addr}")) {
        expected.replace(at, 6, address);
      }
      EXPECT_EQ(r.err, expected);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    // A closed descriptor must not be taken over by a socket: nothing meant for the standard
    // streams may reach the server.
    for (const auto& bytes : server.received_bytes()) {
      EXPECT_THAT(bytes, Not(HasSubstr("S3object")));
      EXPECT_THAT(bytes, Not(HasSubstr("files in the last")));
      EXPECT_THAT(bytes, Not(HasSubstr("ServiceError")));
    }
  }
}

TEST_F(Cli, SecretCheckFlagsALeakOnStdoutAndOnTheWire) {
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> leak;
    std::string where;  // in the failure message
  };
  const std::vector<Case> cases = {
      {"a listed key that holds the secret is printed",
       [this](std::map<std::string, std::string>&) {
         serve({{std::string(kPrefix) + kSecret, s3::DateTime{now_seconds(), 0}, 1}});
       },
       "standard output"},
      {"the secret used as the access key id goes out in every Authorization header",
       [this](std::map<std::string, std::string>& environment) {
         serve({});
         environment["aws_access_key_id"] = kSecret;
         environment["aws_secret_access_key"] = "another-secret-value";
       },
       "was sent to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = env();
    c.leak(environment);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      run(environment);
    }
    bool flagged = false;
    for (int i = 0; i < failures.size(); ++i) {
      flagged = flagged || std::string(failures.GetTestPartResult(i).message()).find(c.where) !=
                               std::string::npos;
    }
    EXPECT_TRUE(flagged) << failures.size() << " failures, none of which says \"" << c.where
                         << "\"";
  }
}

TEST_F(Cli, NewestTimestampWithoutTextFormLeavesAnUnterminatedLine) {
  server_.set_handler([](const corvane_test::ReceivedRequest&) {
    return Reply::ok(
        "<ListBucketResult><Contents><Key>non_qor_rules/high-fraud-merchant/old.csv</Key>"
        "<LastModified>0000-06-01T00:00:00.000Z</LastModified><Size>7</Size></Contents>"
        "</ListBucketResult>");
  });
  const ProcessResult r = run(env());
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out,
            "S3object { key: Some(\"non_qor_rules/high-fraud-merchant/old.csv\"), last_modified: "
            "Some(");
  EXPECT_THAT(r.err, StartsWith("corvane: failed printing to stdout: formatter error (at "));
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
