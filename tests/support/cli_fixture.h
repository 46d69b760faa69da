// SPDX-License-Identifier: Apache-2.0
#pragma once

// The fixture of the end-to-end tests: the built corvane binary as a process, with an
// environment built from scratch, against fake servers on loopback that the fixture owns. Every
// run is checked for the secret key and for the password of any proxy URL it was given: they
// must appear neither on standard output or standard error nor in any byte that one of the
// fixture's S3 servers received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib.h"
#include "s3/crypto.h"
#include "support/fake_server.h"
#include "support/process.h"

namespace corvane_test {

inline constexpr char kCliBucket[] = "orbit-locker";
inline constexpr char kCliPrefix[] = "non_qor_rules/high-fraud-merchant/";
inline constexpr char kCliAccessKeyId[] = "AKIDCLITEST";
// Distinctive, so that a leak anywhere is easy to find; "+" and "/" change under URI encoding.
inline constexpr char kCliSecret[] = "zQ7-cli-SECRET-never+shown/4711";
inline constexpr char kEmptyRecord[] = "S3object { key: None, last_modified: None, size: None }";

// The shape of a run, from the program itself: each report makes its own listing pass, and each
// page request asks for kPageSize keys; a test that counts passes or pages uses these.
inline constexpr std::size_t kPasses = corvane::kListingPasses;
inline constexpr int kPageSize = corvane::kPageSize;

/// `line` once for each pass: standard error of a run whose every pass fails alike.
inline std::string per_pass(const std::string& line) {
  std::string out;
  for (std::size_t pass = 0; pass < kPasses; ++pass) out += line;
  return out;
}

/// `text` with every byte but the unreserved ones as %XX, in upper- or lower-case hex.
inline std::string uri_encoded(std::string_view text, bool lower_hex = false) {
  const char* hex = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
  }
  ~CliTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  /// A server on loopback that lives as long as the test; what it receives is checked for the
  /// secret after every run.
  FakeServer& add_server(FakeServerOptions options = {}) {
    servers_.push_back(std::make_unique<FakeServer>(std::move(options)));
    return *servers_.back();
  }

  /// A server that checks every request's signature against the fixture's key pair.
  FakeServer& add_signing_server() {
    FakeServerOptions options;
    options.sigv4_keys = {{kCliAccessKeyId, kCliSecret}};
    return add_server(std::move(options));
  }

  /// The environment of a normal run against `s3`: the key pair, the server as S3 endpoint, a
  /// HOME of its own and instance metadata off, and nothing else.
  std::map<std::string, std::string> env_for(const FakeServer& s3) const {
    return {{"HOME", home_.string()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_ENDPOINT_URL_S3", s3.url()},
            {"aws_access_key_id", kCliAccessKeyId},
            {"aws_secret_access_key", kCliSecret}};
  }

  /// Runs the binary, under `launcher` (a program and its arguments, such as valgrind) when one
  /// is given. A timeout or an end by a signal fails the test; so does the secret key (the
  /// fixture's, and the one the run was given) anywhere in the output or in what the fixture's
  /// servers have received.
  ProcessResult run_corvane(ProcessOptions options, std::vector<std::string> launcher = {}) {
    std::vector<std::string> secrets = {kCliSecret};
    if (const auto it = options.env.find("aws_secret_access_key");
        it != options.env.end() && it->second.size() >= 8 && it->second != kCliSecret) {
      secrets.push_back(it->second);
    }
    for (auto& secret : proxy_secrets(options.env)) secrets.push_back(std::move(secret));
    std::string program = CORVANE_BINARY;
    if (!launcher.empty()) {
      program = launcher.front();
      launcher.erase(launcher.begin());
      launcher.push_back(CORVANE_BINARY);
      options.args.insert(options.args.begin(), launcher.begin(), launcher.end());
    }
    ProcessResult result = run_process(program, options);
    EXPECT_FALSE(result.timed_out) << "killed after " << options.timeout.count() << " ms";
    EXPECT_EQ(result.term_signal, 0);
    for (const auto& secret : secrets) expect_nowhere(secret, result);
    return result;
  }

  const std::filesystem::path& home() const { return home_; }

  /// What of the proxy variables' credentials must never show: each password as written, as
  /// decoded, and the Basic credentials made of it.
  static std::vector<std::string> proxy_secrets(const std::map<std::string, std::string>& env) {
    std::vector<std::string> found;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
      const auto it = env.find(name);
      if (it == env.end()) continue;
      const std::string& url = it->second;
      const std::size_t at = url.rfind('@');
      if (at == std::string::npos) {
        // "user:password" with its "@host" forgotten: the password poses as the port.
        const std::size_t sep = url.find("://");
        const std::string rest = url.substr(sep == std::string::npos ? 0 : sep + 3);
        const std::size_t colon = rest.find(':');
        const std::string after = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const bool port = !after.empty() && std::isdigit(static_cast<unsigned char>(after[0]));
        if (!port && after.size() >= 8) found.push_back(after);
        continue;
      }
      const std::size_t sep = url.find("://");
      const std::size_t start = sep != std::string::npos && sep < at ? sep + 3 : 0;
      const std::string userinfo = url.substr(start, at - start);
      const std::size_t colon = userinfo.find(':');
      if (colon == std::string::npos) continue;
      const std::string password = userinfo.substr(colon + 1);
      // Short passwords would match by chance; the tests use long, distinctive ones.
      if (password.size() < 8) continue;
      const std::string decoded = percent_decoded(password);
      found.push_back(password);
      found.push_back(decoded);
      found.push_back(s3::base64(percent_decoded(userinfo.substr(0, colon)) + ":" + decoded));
    }
    return found;
  }

 private:
  static std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
          std::isxdigit(text[i + 2])) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  void expect_nowhere(const std::string& secret, const ProcessResult& result) const {
    using ::testing::HasSubstr;
    using ::testing::Not;
    const std::vector<std::string> forms = {secret, uri_encoded(secret),
                                            uri_encoded(secret, /*lower_hex=*/true)};
    for (const auto& form : forms) {
      EXPECT_THAT(result.out, Not(HasSubstr(form))) << "the secret is on standard output";
      EXPECT_THAT(result.err, Not(HasSubstr(form))) << "the secret is on standard error";
      for (const auto& server : servers_) {
        for (const auto& bytes : server->received_bytes()) {
          EXPECT_THAT(bytes, Not(HasSubstr(form))) << "the secret was sent to " << server->url();
        }
      }
    }
    // What the server decoded: a target's query values, headers and body.
    for (const auto& server : servers_) {
      for (const auto& request : server->requests()) {
        EXPECT_THAT(request.target, Not(HasSubstr(secret)));
        for (const auto& q : request.query) {
          EXPECT_THAT(q.name, Not(HasSubstr(secret)));
          EXPECT_THAT(q.value, Not(HasSubstr(secret)));
        }
        for (const auto& h : request.headers) EXPECT_THAT(h.value, Not(HasSubstr(secret)));
        EXPECT_THAT(request.body, Not(HasSubstr(secret)));
      }
    }
  }

  std::filesystem::path home_;
  std::deque<std::unique_ptr<FakeServer>> servers_;
};

}  // namespace corvane_test
