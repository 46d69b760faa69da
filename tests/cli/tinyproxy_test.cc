// SPDX-License-Identifier: Apache-2.0
// A real forward proxy between corvane and S3: Debian's tinyproxy, started by the test on
// loopback with a configuration of its own that lets CONNECT reach only the test's S3 port and
// plain requests only 127.0.0.1, with and without Basic authentication. Where proxy_test.cc
// scripts the proxy's every answer, here the answers are tinyproxy's own: its tunnel, its
// relaying of plain requests and its refusals. The fixture checks every run for the secret key
// and the proxy password, as always.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_fixture.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace {

using corvane_test::ChildProcess;
using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::FakeServerOptions;
using corvane_test::kPasses;
using corvane_test::per_pass;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using Env = std::map<std::string, std::string>;
using ::testing::StartsWith;

constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr char kProxyUser[] = "egress-user";
// tinyproxy's configuration takes letters, digits, "-", "_" and "." in a password.
constexpr char kProxyPassword[] = "pr0xy-PASS_w0rd.4711";

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TinyproxyOptions {
  std::vector<std::uint16_t> connect_ports;  // the only ports that CONNECT may reach
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

/// tinyproxy in the foreground on a free 127.0.0.1 port, its configuration and log in `folder`;
/// stopped by its PID when it goes.
class Tinyproxy {
 public:
  Tinyproxy(const std::filesystem::path& folder, const TinyproxyOptions& options)
      : folder_(folder) {
    std::filesystem::create_directories(folder_);
    // The free port may be taken again before tinyproxy binds it; then try another.
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
      port_ = free_port();
      std::filesystem::remove(log_path());
      write_config(options);
      auto process = std::make_unique<ChildProcess>(
          kTinyproxy, std::vector<std::string>{"-d", "-c", (folder_ / "tinyproxy.conf").string()},
          Env{{"PATH", "/usr/bin:/bin"}}, (folder_ / "tinyproxy.out").string());
      if (wait_until_listening(*process)) process_ = std::move(process);
    }
    if (!process_) {
      throw std::runtime_error("tinyproxy did not start; it wrote:\n" +
                               read_file(folder_ / "tinyproxy.out") + read_file(log_path()));
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& credentials = {}) const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + address();
  }
  std::string log() const { return read_file(log_path()); }

  /// Every request head that tinyproxy read, as "METHOD TARGET", in order.
  std::vector<std::string> requests() const {
    static const std::regex line(R"(Request \(file descriptor \d+\): (\S+ \S+) HTTP/1\.[01])");
    std::vector<std::string> found;
    const std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      found.push_back((*it)[1]);
    }
    return found;
  }

  /// The requests once tinyproxy has logged `count` of them, or after five seconds.
  std::vector<std::string> requests_when(std::size_t count) const {
    for (int waited_ms = 0; requests().size() < count && waited_ms < 5000; waited_ms += 10) {
      ::poll(nullptr, 0, 10);
    }
    return requests();
  }

 private:
  std::filesystem::path log_path() const { return folder_ / "tinyproxy.log"; }

  void write_config(const TinyproxyOptions& options) const {
    std::ofstream(folder_ / "filter") << "^127\\.0\\.0\\.1$\n";
    std::ofstream config(folder_ / "tinyproxy.conf");
    config << "Port " << port_ << "\nListen 127.0.0.1\nBind 127.0.0.1\nAllow 127.0.0.1\n"
           << "Timeout 30\nMaxClients 8\nLogLevel Info\nLogFile \"" << log_path().string()
           << "\"\nDisableViaHeader Yes\n"
           // Plain requests go to 127.0.0.1 alone; tinyproxy resolves no name for anyone.
           << "FilterDefaultDeny Yes\nFilter \"" << (folder_ / "filter").string() << "\"\n";
    for (const auto port : options.connect_ports) config << "ConnectPort " << port << "\n";
    if (options.basic_auth) {
      config << "BasicAuth " << options.basic_auth->first << " " << options.basic_auth->second
             << "\n";
    }
  }

  bool wait_until_listening(ChildProcess& process) const {
    for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 10) {
      if (!process.running()) return false;
      if (log().find("Accepting connections") != std::string::npos) return true;
      ::poll(nullptr, 0, 10);
    }
    return false;
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CliTinyproxy : public corvane_test::CliTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTinyproxy)) {
      GTEST_FAIL() << kTinyproxy << " is missing: scripts/setup.sh test (run by `make test` and "
                   << "`make deps`) installs it (Debian's tinyproxy-bin)";
    }
  }

  /// 120 objects, half an hour apart from 45 minutes ago (far from either window's edge), so
  /// that the run takes three pages a pass and the two counts differ.
  static std::vector<FakeObject> make_objects() {
    std::vector<FakeObject> objects;
    const std::int64_t start = now_seconds() - 2700;
    for (int i = 0; i < 120; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "batch-%04d.csv", i);
      objects.push_back({std::string(corvane_test::kCliPrefix) + name,
                         s3::DateTime{start - i * 1800, 789'000'000}, 1000 + i});
    }
    return objects;
  }

  std::string listed_output() const {
    const FakeObject& newest = objects_.front();
    return "S3object { key: Some(\"" + newest.key + "\"), last_modified: Some(" +
           corvane_test::rfc3339_millis(newest.last_modified) + "), size: Some(1000) }\n" +
           "files in the last 24 hours: 47\nfiles in the last 48 hours: 95\n";
  }

  static std::string empty_output() {
    return std::string(corvane_test::kEmptyRecord) +
           "\nfiles in the last 24 hours: 0\nfiles in the last 48 hours: 0\n";
  }

  /// The S3 fake, checking every signature, over https with a certificate for 127.0.0.1 when
  /// `tls` is set (its CA in `ca_bundle_`).
  FakeServer& add_s3(bool tls) {
    FakeServerOptions options;
    if (tls) {
      options.tls_cert_pem = pki_.cert_pem;
      options.tls_key_pem = pki_.key_pem;
    }
    options.sigv4_keys = {{corvane_test::kCliAccessKeyId, corvane_test::kCliSecret}};
    FakeServer& s3 = add_server(options);
    s3.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects_));
    return s3;
  }

  Env env_through(const FakeServer& s3, const Tinyproxy& proxy, const std::string& credentials) {
    Env env = env_for(s3);
    const bool tls = s3.url().starts_with("https:");
    if (tls) {
      const auto bundle = home() / "ca.pem";
      std::ofstream(bundle) << pki_.ca_pem;
      env["AWS_CA_BUNDLE"] = bundle.string();
    }
    env[tls ? "HTTPS_PROXY" : "HTTP_PROXY"] = proxy.url(credentials);
    return env;
  }

  ProcessResult run(Env env) {
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    return run_corvane(std::move(options));
  }

  const std::vector<FakeObject> objects_ = make_objects();
  const corvane_test::TestPki pki_ = corvane_test::make_test_pki();
  const std::string credentials_ = std::string(kProxyUser) + ":" + kProxyPassword;
};

TEST_F(CliTinyproxy, ListsThroughTheTunnelAndThroughRelayedRequests) {
  struct Case {
    std::string name;
    bool tls;
    bool auth;
  };
  const std::vector<Case> cases = {
      {"https through CONNECT, with Basic authentication", true, true},
      {"https through CONNECT, without authentication", true, false},
      {"plain http relayed, with Basic authentication", false, true},
      {"plain http relayed, without authentication", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& s3 = add_s3(c.tls);
    TinyproxyOptions options{.connect_ports = {s3.port()}};
    if (c.auth) options.basic_auth = {{kProxyUser, kProxyPassword}};
    Tinyproxy proxy(home() / ("tinyproxy-" + std::to_string(s3.port())), options);

    const ProcessResult r = run(env_through(s3, proxy, c.auth ? credentials_ : ""));
    std::printf("[ elapsed  ] %s: %lld ms\n", c.name.c_str(),
                static_cast<long long>(r.elapsed.count()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "") << proxy.log();
    EXPECT_EQ(r.out, listed_output());
    // Three passes of three pages, each signed as S3 received it, without the proxy's header.
    const auto listed = s3.requests();
    EXPECT_EQ(listed.size(), 3 * kPasses);
    for (const auto& request : listed) {
      EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(s3.port()));
      EXPECT_FALSE(request.header("proxy-authorization"));
    }
    EXPECT_TRUE(s3.signature_failures().empty());
    const std::string authority = "127.0.0.1:" + std::to_string(s3.port());
    if (c.tls) {
      // One tunnel, kept for the whole run.
      EXPECT_THAT(proxy.requests_when(1), ::testing::ElementsAre("CONNECT " + authority));
      EXPECT_EQ(s3.connections(), 1u);
    } else {
      // Each page in absolute form, relayed as it is.
      const auto asked = proxy.requests_when(listed.size());
      ASSERT_EQ(asked.size(), listed.size());
      for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i], "GET http://" + authority + listed[i].target);
      }
    }
  }
}

TEST_F(CliTinyproxy, ARefusalEndsEachPassOnceAndShowsNoPassword) {
  struct Case {
    std::string name;
    bool tls;
    std::string credentials;  // in the proxy URL
    bool port_allowed;        // whether ConnectPort names the S3 port
    std::string refusal;      // the status that tinyproxy answers
  };
  const std::string wrong = std::string(kProxyUser) + ":not-the-pr0xy-password";
  const std::vector<Case> cases = {
      {"no credentials, https", true, "", true, "407 Proxy Authentication Required"},
      {"a wrong password, https", true, wrong, true, "401 Unauthorized"},
      {"no credentials, plain http", false, "", true, "407 Proxy Authentication Required"},
      {"a wrong password, plain http", false, wrong, true, "401 Unauthorized"},
      {"a port that CONNECT may not reach", true, credentials_, false, "403 Access violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& s3 = add_s3(c.tls);
    // tinyproxy lets CONNECT reach every port when no ConnectPort is given.
    TinyproxyOptions options{.connect_ports = {c.port_allowed ? s3.port() : std::uint16_t{443}},
                             .basic_auth = {{kProxyUser, kProxyPassword}}};
    Tinyproxy proxy(home() / ("tinyproxy-" + std::to_string(s3.port())), options);

    const ProcessResult r = run(env_through(s3, proxy, c.credentials));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, empty_output());
    const std::string authority = "127.0.0.1:" + std::to_string(s3.port());
    std::string line;
    if (!c.tls && !c.refusal.starts_with("407")) {
      // tinyproxy answers a wrong password with 401, not 407; to a relayed request that is an
      // answer like any other, as the origin's own 401 would be.
      line = "ServiceError(HTTP " + c.refusal + " without an S3 error body (HTTP " +
             c.refusal.substr(0, 3) + " from " + authority + " via proxy " + proxy.address() +
             "))\n";
    } else {
      line = "DispatchFailure(proxy " + proxy.address() + " refused " +
             (c.tls ? "CONNECT to " : "the request to ") + authority + ": " + c.refusal +
             "; the proxy was chosen by " + (c.tls ? "HTTPS_PROXY" : "HTTP_PROXY") +
             " (NO_PROXY lists the hosts that bypass it))\n";
    }
    EXPECT_EQ(r.err, per_pass(line)) << proxy.log();
    // One request a pass: a refusal is not asked again.
    const auto asked = proxy.requests_when(kPasses);
    EXPECT_EQ(asked.size(), kPasses);
    for (const auto& request : asked) {
      EXPECT_THAT(request, StartsWith(c.tls ? "CONNECT " + authority : "GET http://" + authority));
    }
    EXPECT_TRUE(s3.requests().empty());
  }
}

}  // namespace
