// SPDX-License-Identifier: Apache-2.0
// Outbound proxies as the binary sees them: CONNECT tunnels for https with the origin's
// certificate checked, absolute-form requests for http, NO_PROXY, Basic credentials that never
// show, refusals that say which proxy refused, and proxy URLs that stop the run. The proxy
// fixture routes host names to loopback itself, so the real AWS endpoint name is used without
// corvane or anyone else resolving it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "s3/crypto.h"
#include "support/cli_fixture.h"
#include "support/connect_proxy.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace {

using corvane_test::ConnectAnswer;
using corvane_test::ConnectProxy;
using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::FakeServerOptions;
using corvane_test::kPasses;
using corvane_test::per_pass;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using corvane_test::ProxyOptions;
using corvane_test::ProxyRequest;
using Env = std::map<std::string, std::string>;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The bucket's virtual-hosted name on AWS in eu-west-1, and its tunnel target.
constexpr char kAwsHost[] = "orbit-locker.s3.eu-west-1.amazonaws.com";
const std::string kAwsTarget = std::string(kAwsHost) + ":443";

// The hint that ends the failure line of a request that the proxy failed.
std::string proxy_hint(const std::string& variable) {
  return "; the proxy was chosen by " + variable + " (NO_PROXY lists the hosts that bypass it)";
}
constexpr char kProxyUser[] = "egress-user";
// With a ":" and a "/", so that it must be percent-encoded in the URL and decoded for the proxy.
constexpr char kProxyPassword[] = "pr0xy:PASS/w0rd-4711";
constexpr char kProxyPasswordInUrl[] = "pr0xy%3APASS%2Fw0rd-4711";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CliProxy : public corvane_test::CliTest {
 protected:
  // One object, an hour old, fixed for the test so that every pass sees the same one.
  const std::vector<FakeObject>& objects() const { return objects_; }

  std::string listed_output() const {
    const FakeObject& o = objects_.front();
    return "S3object { key: Some(\"" + o.key + "\"), last_modified: Some(" +
           corvane_test::rfc3339_millis(o.last_modified) + "), size: Some(42) }\n" +
           "files in the last 24 hours: 1\nfiles in the last 48 hours: 1\n";
  }

  std::string empty_output() const {
    return std::string(corvane_test::kEmptyRecord) +
           "\nfiles in the last 24 hours: 0\nfiles in the last 48 hours: 0\n";
  }

  /// An S3 fake with TLS whose certificate is for `names` only, checking signatures.
  FakeServer& add_tls_server(const corvane_test::TestPki& pki) {
    FakeServerOptions options;
    options.tls_cert_pem = pki.cert_pem;
    options.tls_key_pem = pki.key_pem;
    options.sigv4_keys = {{corvane_test::kCliAccessKeyId, corvane_test::kCliSecret}};
    FakeServer& server = add_server(options);
    server.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
    return server;
  }

  std::string write_file(const std::string& name, const std::string& content) const {
    const auto path = home() / name;
    std::ofstream(path) << content;
    return path.string();
  }

  /// A run against AWS itself: no endpoint setting, the region given, instance metadata off.
  Env aws_env() const {
    return {{"HOME", home().string()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_REGION", "eu-west-1"},
            {"aws_access_key_id", corvane_test::kCliAccessKeyId},
            {"aws_secret_access_key", corvane_test::kCliSecret}};
  }

  const std::vector<FakeObject> objects_ = {
      {std::string(corvane_test::kCliPrefix) + "via-proxy.csv",
       s3::DateTime{now_seconds() - 3600, 789'000'000}, 42}};

  ProcessResult run(Env env) {
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(30);
    return run_corvane(std::move(options));
  }
};

TEST_F(CliProxy, ListsTheAwsBucketThroughAConnectOnlyProxy) {
  // The fake plays S3 under the bucket's real AWS name; only the proxy knows where that is.
  const auto pki = corvane_test::make_test_pki(corvane_test::CertProblem::kNone,
                                               corvane_test::KeyType::kEcdsaP256, {kAwsHost});
  FakeServer& s3 = add_tls_server(pki);
  ProxyOptions proxy_options;
  proxy_options.routes = {{kAwsTarget, s3.port()}};
  proxy_options.basic_auth = {{kProxyUser, kProxyPassword}};
  ConnectProxy proxy(proxy_options);

  Env env = aws_env();
  env["HTTPS_PROXY"] = proxy.url(kProxyUser, kProxyPasswordInUrl);
  env["AWS_CA_BUNDLE"] = write_file("ca.pem", pki.ca_pem);
  const ProcessResult r = run(env);
  std::printf("[ elapsed  ] a run through the proxy: %lld ms\n",
              static_cast<long long>(r.elapsed.count()));

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, listed_output());
  // One tunnel, kept for the whole run, opened with the proxy's credentials.
  EXPECT_EQ(proxy.tunnels(), 1u);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, kAwsTarget);
  EXPECT_EQ(requests[0].host, kAwsTarget);
  EXPECT_EQ(requests[0].authorization,
            "Basic " + s3::base64(std::string(kProxyUser) + ":" + kProxyPassword));
  // Inside the tunnel, S3 itself: virtual-hosted, signed, and nothing of the proxy's.
  const auto listed = s3.requests();
  ASSERT_EQ(listed.size(), kPasses);
  for (const auto& request : listed) {
    EXPECT_EQ(request.header("host"), kAwsHost);
    EXPECT_EQ(request.path, "/");
    EXPECT_FALSE(request.header("proxy-authorization"));
    EXPECT_THAT(request.header("authorization").value_or(""),
                HasSubstr("/eu-west-1/s3/aws4_request"));
  }
  EXPECT_TRUE(s3.signature_failures().empty());
  EXPECT_EQ(s3.connections(), 1u);
}

TEST_F(CliProxy, ChecksTheOriginsCertificateThroughTheTunnel) {
  // The proxy routes the AWS name to a fake whose certificate is for other names: the tunnel
  // changes nothing about whom the certificate must name.
  const auto pki = corvane_test::make_test_pki();  // 127.0.0.1, ::1 and localhost
  FakeServer& s3 = add_tls_server(pki);
  ConnectProxy proxy(ProxyOptions{.routes = {{kAwsTarget, s3.port()}}});
  Env env = aws_env();
  env["HTTPS_PROXY"] = proxy.url();
  const std::string bundle = write_file("ca.pem", pki.ca_pem);
  env["AWS_CA_BUNDLE"] = bundle;
  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  // The hint is the certificate's; the proxy only carried the handshake.
  const std::string line = "DispatchFailure(TLS handshake with " + kAwsTarget + " through proxy " +
                           proxy.address() +
                           " failed: certificate verification failed: hostname mismatch: the "
                           "certificate is not for " +
                           kAwsHost +
                           " (it is for DNS:localhost, IP:127.0.0.1, IP:::1); the bucket's name "
                           "is part of the host name (virtual-hosted addressing), which the "
                           "certificate does not cover: set addressing_style = path in the "
                           "profile's s3 settings to put it in the path)\n";
  EXPECT_EQ(r.err, per_pass(line));
  EXPECT_EQ(proxy.tunnels(), kPasses);  // refused certificates are not retried
  EXPECT_TRUE(s3.requests().empty());
}

TEST_F(CliProxy, PlainHttpGoesToTheProxyInAbsoluteForm) {
  struct Case {
    std::string name;
    std::string endpoint;   // "{port}" stands for the S3 fake's port
    std::string authority;  // as the proxy is asked for it
    std::string path;       // of the first request
    bool credentials = false;
  };
  const std::vector<Case> cases = {
      {"an IP endpoint, path-style", "http://127.0.0.1:{port}", "127.0.0.1:{port}",
       "/orbit-locker"},
      {"a named store, virtual-hosted, with proxy credentials", "http://store.corvane.test:9000",
       "orbit-locker.store.corvane.test:9000", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& s3 = add_signing_server();
    s3.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
    const auto fill = [&](std::string text) {
      const auto at = text.find("{port}");
      if (at != std::string::npos) text.replace(at, 6, std::to_string(s3.port()));
      return text;
    };
    ProxyOptions proxy_options;
    proxy_options.routes = {{fill(c.authority), s3.port()}};
    if (c.credentials) proxy_options.basic_auth = {{kProxyUser, kProxyPassword}};
    ConnectProxy proxy(proxy_options);

    Env env = env_for(s3);
    env["AWS_ENDPOINT_URL_S3"] = fill(c.endpoint);
    env["HTTP_PROXY"] = c.credentials ? proxy.url(kProxyUser, kProxyPasswordInUrl) : proxy.url();
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listed_output());
    EXPECT_EQ(proxy.tunnels(), 0u);
    EXPECT_EQ(proxy.forwarded(), kPasses);
    const auto asked = proxy.requests();
    ASSERT_EQ(asked.size(), kPasses);
    for (const auto& request : asked) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_THAT(request.target,
                  StartsWith("http://" + fill(c.authority) + c.path + "?list-type=2&"));
      EXPECT_EQ(request.host, fill(c.authority));
      EXPECT_EQ(request.authorization.has_value(), c.credentials);
    }
    // The proxy consumed its credentials; the signature holds for what S3 received.
    for (const auto& request : s3.requests()) EXPECT_FALSE(request.header("proxy-authorization"));
    EXPECT_TRUE(s3.signature_failures().empty());
  }
}

TEST_F(CliProxy, NoProxyDecidesWhichHostsGoDirect) {
  const auto pki = corvane_test::make_test_pki();
  struct Case {
    std::string name;
    Env vars;  // "{port}" stands for the S3 fake's port
    bool direct;
  };
  const std::vector<Case> cases = {
      {"the address", {{"NO_PROXY", "127.0.0.1"}}, true},
      {"everything", {{"NO_PROXY", "*"}}, true},
      {"the address and its port, among other entries",
       {{"NO_PROXY", " localhost, .example.com ,127.0.0.1:{port}"}},
       true},
      {"an address block", {{"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}}, true},
      {"the lower-case name wins", {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "192.0.2.1"}}, true},
      {"another port", {{"NO_PROXY", "127.0.0.1:1"}}, false},
      {"other hosts only", {{"NO_PROXY", "127.0.0.2,example.com,.amazonaws.com"}}, false},
      {"the lower-case name wins, the other way",
       {{"no_proxy", "192.0.2.1"}, {"NO_PROXY", "127.0.0.1"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& s3 = add_tls_server(pki);
    ConnectProxy proxy(
        ProxyOptions{.routes = {{"127.0.0.1:" + std::to_string(s3.port()), s3.port()}}});
    Env env = env_for(s3);
    env["HTTPS_PROXY"] = proxy.url();
    env["AWS_CA_BUNDLE"] = write_file("ca.pem", pki.ca_pem);
    for (auto [name, value] : c.vars) {
      const auto at = value.find("{port}");
      if (at != std::string::npos) value.replace(at, 6, std::to_string(s3.port()));
      env[name] = value;
    }
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listed_output());
    EXPECT_EQ(proxy.tunnels(), c.direct ? 0u : 1u);
    EXPECT_EQ(proxy.requests().empty(), c.direct);
    EXPECT_EQ(s3.requests().size(), kPasses);
  }
}

TEST_F(CliProxy, TheLowerCaseProxyVariableWins) {
  const auto pki = corvane_test::make_test_pki(corvane_test::CertProblem::kNone,
                                               corvane_test::KeyType::kEcdsaP256, {kAwsHost});
  FakeServer& s3 = add_tls_server(pki);
  ConnectProxy proxy(ProxyOptions{.routes = {{kAwsTarget, s3.port()}}});
  Env env = aws_env();
  env["https_proxy"] = proxy.url();
  env["HTTPS_PROXY"] = "socks5://127.0.0.1:1080";  // unusable, and never looked at
  env["AWS_CA_BUNDLE"] = write_file("ca.pem", pki.ca_pem);
  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(proxy.tunnels(), 1u);
}

TEST_F(CliProxy, RefusalsNameTheProxyAndOnlyPassingOnesAreRetried) {
  const auto answer = [](std::string status) {
    return [status](const ProxyRequest&) -> std::optional<ConnectAnswer> {
      return ConnectAnswer::status(status);
    };
  };
  struct Case {
    std::string name;
    ProxyOptions options;
    std::string url_credentials;  // "user:password@" in the proxy URL, if any
    std::string refusal;          // after "refused CONNECT to HOST:443: "
    std::size_t connects;         // CONNECT requests the proxy sees in the whole run
    std::string attempts;         // AWS_MAX_ATTEMPTS
  };
  const std::string wrong = std::string(kProxyUser) + ":not-the-pr0xy-password@";
  const std::vector<Case> cases = {
      {"credentials wanted",
       {.basic_auth = {{kProxyUser, kProxyPassword}}},
       "",
       "407 Proxy Authentication Required",
       3,
       "3"},
      {"wrong credentials",
       {.basic_auth = {{kProxyUser, kProxyPassword}}},
       wrong,
       "407 Proxy Authentication Required",
       3,
       "3"},
      {"destination forbidden",
       {.connect_answer = answer("403 Forbidden")},
       "",
       "403 Forbidden",
       3,
       "3"},
      {"proxy overloaded, retried",
       {.connect_answer = answer("503 Service Unavailable")},
       "",
       "503 Service Unavailable; gave up after 2 attempts",
       6,
       "2"},
      {"destination unknown to the proxy, retried", {}, "", "502 Bad Gateway", 3, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.options);
    Env env = aws_env();
    env["HTTPS_PROXY"] = "http://" + c.url_credentials + proxy.address();
    env["AWS_MAX_ATTEMPTS"] = c.attempts;
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, empty_output());
    const std::string line = "DispatchFailure(proxy " + proxy.address() + " refused CONNECT to " +
                             kAwsTarget + ": " + c.refusal + proxy_hint("HTTPS_PROXY") + ")\n";
    EXPECT_EQ(r.err, per_pass(line));
    EXPECT_EQ(proxy.requests().size(), c.connects);
    EXPECT_EQ(proxy.tunnels(), 0u);
  }
}

TEST_F(CliProxy, PlainHttpRefusedForWantOfCredentialsIsNotRetried) {
  FakeServer& s3 = add_signing_server();
  s3.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  const std::string authority = "127.0.0.1:" + std::to_string(s3.port());
  ConnectProxy proxy(ProxyOptions{.routes = {{authority, s3.port()}},
                                  .basic_auth = {{kProxyUser, kProxyPassword}}});
  Env env = env_for(s3);
  env["HTTP_PROXY"] = proxy.url();
  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, empty_output());
  const std::string line = "DispatchFailure(proxy " + proxy.address() + " refused the request to " +
                           authority + ": 407 Proxy Authentication Required" +
                           proxy_hint("HTTP_PROXY") + ")\n";
  EXPECT_EQ(r.err, per_pass(line));
  EXPECT_EQ(proxy.requests().size(), kPasses);  // one per pass
  EXPECT_TRUE(s3.requests().empty());
}

TEST_F(CliProxy, AProxyThatCannotBeReachedOrDoesNotAnswerIsNamed) {
  std::string gone;
  {
    ConnectProxy closed;
    gone = closed.address();
  }
  ConnectProxy silent(ProxyOptions{.connect_answer = [](const ProxyRequest&) {
    return std::optional<ConnectAnswer>(ConnectAnswer::stall_forever());
  }});
  struct Case {
    std::string name;
    std::string address;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing listening", gone,
       "DispatchFailure(cannot connect to proxy " + gone + ": Connection refused" +
           proxy_hint("HTTPS_PROXY") + ")"},
      {"CONNECT never answered", silent.address(),
       "TimeoutError(connecting to " + kAwsTarget + " through proxy " + silent.address() +
           " timed out after 0.5 s" + proxy_hint("HTTPS_PROXY") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = aws_env();
    env["HTTPS_PROXY"] = "http://" + c.address;
    env["AWS_MAX_ATTEMPTS"] = "1";
    env["CORVANE_CONNECT_TIMEOUT"] = "0.5";
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, empty_output());
    EXPECT_EQ(r.err, c.line + "\n" + c.line + "\n" + c.line + "\n");
  }
}

TEST_F(CliProxy, UnusableProxyUrlsStopBeforeAnyRequest) {
  struct Case {
    std::string variable;
    std::string value;
    std::string reason;         // after "Invalid client configuration: "
    std::string endpoint = "";  // AWS_ENDPOINT_URL_S3, if any
  };
  const std::string usable = " is not a usable proxy URL: ";
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", "socks5://egress-user:s0cks-PASSWORD-1@127.0.0.1:1080",
       "HTTPS_PROXY \"socks5://***@127.0.0.1:1080\"" + usable +
           "the scheme \"socks5\" is not supported; only http:// proxies are"},
      {"https_proxy", "https://127.0.0.1:3128",
       "https_proxy \"https://127.0.0.1:3128\"" + usable +
           "https:// proxies are not supported; give the proxy's http:// URL (the connection to "
           "S3 is encrypted end to end through the proxy's tunnel all the same)"},
      {"HTTPS_PROXY", "http://:3128",
       "HTTPS_PROXY \"http://:3128\"" + usable + "the host is missing"},
      {"HTTPS_PROXY", "http://egress-user:n0-HOST-password@",
       "HTTPS_PROXY \"http://***@\"" + usable + "the host is missing"},
      {"HTTPS_PROXY", "http://127.0.0.1:99999",
       "HTTPS_PROXY \"http://127.0.0.1:99999\"" + usable +
           "the port must be a number from 1 to 65535"},
      {"HTTPS_PROXY", "127.0.0.1:3128/path",
       "HTTPS_PROXY \"127.0.0.1:3128/path\"" + usable +
           "a proxy URL has no path, query or fragment"},
      {"HTTPS_PROXY", "http://127.0.0.1:3128\n",
       "HTTPS_PROXY \"http://127.0.0.1:3128\\n\"" + usable +
           "it has leading or trailing whitespace"},
      {"HTTPS_PROXY", "http://egress-user:bad-%zz-escape@127.0.0.1:3128",
       "HTTPS_PROXY \"http://***@127.0.0.1:3128\"" + usable +
           "the user name or password has a malformed %-escape"},
      {"HTTP_PROXY", "ftp://127.0.0.1:21",
       "HTTP_PROXY \"ftp://127.0.0.1:21\"" + usable +
           "the scheme \"ftp\" is not supported; only http:// proxies are",
       "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    Env env = aws_env();
    env[c.variable] = c.value;
    if (!c.endpoint.empty()) env["AWS_ENDPOINT_URL_S3"] = c.endpoint;
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("corvane: Invalid client configuration: " + c.reason +
                                  " (at src/lib.cc:46:"));
    EXPECT_THAT(r.err, Not(HasSubstr("PASSWORD")));
    EXPECT_THAT(r.err, Not(HasSubstr("password@")));
  }
}

TEST_F(CliProxy, OnlyTheProxyOfTheSchemeInUseMatters) {
  // A plain-HTTP endpoint does not look at HTTPS_PROXY, however broken.
  FakeServer& s3 = add_signing_server();
  s3.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  Env env = env_for(s3);
  env["HTTPS_PROXY"] = "socks5://127.0.0.1:1080";
  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s3.requests().size(), kPasses);
}

TEST_F(CliProxy, InstanceMetadataIsNeverProxied) {
  FakeServer& s3 = add_signing_server();
  s3.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  FakeServer& imds = add_server();
  imds.set_handler(corvane_test::imds_handler("ap-southeast-2"));
  ConnectProxy proxy(
      ProxyOptions{.routes = {{"127.0.0.1:" + std::to_string(s3.port()), s3.port()}}});
  Env env = env_for(s3);
  env.erase("AWS_EC2_METADATA_DISABLED");
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url();
  env["HTTP_PROXY"] = proxy.url();
  env["HTTPS_PROXY"] = proxy.url();
  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The region came from the metadata service, asked directly.
  ASSERT_EQ(imds.requests().size(), 2u);
  EXPECT_THAT(s3.requests().at(0).header("authorization").value_or(""),
              HasSubstr("/ap-southeast-2/s3/aws4_request"));
  // Only the listing went through the proxy.
  EXPECT_EQ(proxy.forwarded(), kPasses);
  for (const auto& request : proxy.requests()) {
    EXPECT_THAT(request.target, Not(HasSubstr("latest")));
  }
}

}  // namespace
