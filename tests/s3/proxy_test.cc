// SPDX-License-Identifier: Apache-2.0
#include "s3/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "s3/crypto.h"

namespace s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseProxyUrl, TakesTheFormsCurlAndBotocoreTake) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> credentials;  // user:password, before Base64
  };
  const std::vector<Case> cases = {
      {"http://proxy.corp:3128", "proxy.corp", 3128, std::nullopt},
      {"HTTP://Proxy.Corp:3128/", "proxy.corp", 3128, std::nullopt},
      {"proxy.corp:8080", "proxy.corp", 8080, std::nullopt},  // no scheme: http
      {"http://10.1.2.3", "10.1.2.3", 80, std::nullopt},      // no port: 80, as botocore
      {"http://[fd00::1]:3128", "fd00::1", 3128, std::nullopt},
      {"http://user:secret@proxy:3128", "proxy", 3128, "user:secret"},
      {"http://user@proxy:3128", "proxy", 3128, "user:"},
      {"http://us%40er:p%3As%2Fs%25@proxy:1", "proxy", 1, "us@er:p:s/s%"},
      {"http://user:p@ss@proxy:3128", "proxy", 3128, "user:p@ss"},  // the last "@" ends it
      {"http://:only-password@proxy:3128", "proxy", 3128, ":only-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto proxy = parse_proxy_url(c.url);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    if (c.credentials) {
      EXPECT_EQ(proxy->authorization, "Basic " + base64(*c.credentials));
    } else {
      EXPECT_EQ(proxy->authorization, std::nullopt);
    }
  }
}

TEST(ParseProxyUrl, RefusesWhatItCannotUseWithoutRepeatingTheCredentials) {
  struct Case {
    std::string url;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "it is empty"},
      {" http://proxy:3128", "leading or trailing whitespace"},
      {"http://proxy:3128\r\n", "leading or trailing whitespace"},
      {"https://user:s3cret-pw@proxy:3128", "https:// proxies are not supported"},
      {"socks5h://user:s3cret-pw@proxy:1080", "the scheme \"socks5h\" is not supported"},
      {"http://", "the host is missing"},
      {"http://user:s3cret-pw@", "the host is missing"},
      {"http://user:s3cret-pw@:3128", "the host is missing"},
      {"http://proxy:0", "the port must be a number from 1 to 65535"},
      {"http://proxy:65536", "the port must be a number from 1 to 65535"},
      {"http://proxy:31 28", "port"},
      {"http://proxy:3128/path", "no path, query or fragment"},
      {"http://proxy:3128?x", "no path, query or fragment"},
      {"http://user:s3cret/pw@proxy:3128", "no path, query or fragment"},
      {"http://pro xy:3128", "not a valid host name"},
      {"http://[fd00::1:3128", "closing"},
      {"http://user:s3cret-pw%g0@proxy:3128", "malformed %-escape"},
      {"http://user:s3cret-pw%2@proxy:3128", "malformed %-escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto proxy = parse_proxy_url(c.url);
    ASSERT_FALSE(proxy);
    EXPECT_THAT(proxy.error(), HasSubstr(c.reason));
    EXPECT_THAT(proxy.error(), Not(HasSubstr("s3cret")));
  }
}

TEST(RedactProxyUrl, HidesEverythingBeforeTheLastAt) {
  EXPECT_EQ(redact_proxy_url("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(redact_proxy_url("http://user:pw@proxy:3128"), "http://***@proxy:3128");
  EXPECT_EQ(redact_proxy_url("http://user:p@w/x@proxy"), "http://***@proxy");
  EXPECT_EQ(redact_proxy_url("user:pw@proxy"), "***@proxy");
  EXPECT_EQ(redact_proxy_url("user:pw://x@proxy"), "***@proxy");
}

TEST(RedactProxyUrl, HidesAPasswordWhoseHostWasForgotten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:Sekr1t", "http://user:***"},
      {"user:Sekr1t", "user:***"},
      {"http://user:Sek/r1t", "http://user:***"},
      {"http://user:1234abc", "http://user:***"},
      {"http://user:", "http://user:***"},
      {"http://[::1]:pw", "http://[::1]:***"},
      // A port stays: nothing there is secret.
      {"http://proxy:3128/", "http://proxy:3128/"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"http://proxy", "http://proxy"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_proxy_url(url), shown) << url;
}

TEST(NoProxy, MatchesAsCurlAndBotocoreDo) {
  struct Case {
    std::string list;
    std::string host;
    std::uint16_t port;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"", "s3.amazonaws.com", 443, false},
      {"*", "anything.example", 443, true},
      {"a.example, *", "anything.example", 443, true},
      // Names: themselves and subdomains, on label boundaries, with or without a leading dot.
      {"amazonaws.com", "amazonaws.com", 443, true},
      {"amazonaws.com", "orbit-locker.s3.amazonaws.com", 443, true},
      {".amazonaws.com", "orbit-locker.s3.amazonaws.com", 443, true},
      {".amazonaws.com", "amazonaws.com", 443, true},
      {"*.amazonaws.com", "s3.amazonaws.com", 443, true},
      {"amazonaws.com", "notamazonaws.com", 443, false},
      {"s3.amazonaws.com", "amazonaws.com", 443, false},
      {"Store.Internal.", "store.internal", 9000, true},
      {"store.internal", "STORE.internal.", 9000, true},
      {" store.internal ,\tother", "store.internal", 9000, true},
      // Ports restrict an entry.
      {"store.internal:9000", "store.internal", 9000, true},
      {"store.internal:9000", "store.internal", 9001, false},
      {"store.internal:bad", "store.internal", 9000, false},
      // Addresses match themselves, and only addresses.
      {"127.0.0.1", "127.0.0.1", 9000, true},
      {"127.0.0.1", "127.0.0.10", 9000, false},
      {"0.0.1", "127.0.0.1", 9000, false},
      {"127.0.0.1:9000", "127.0.0.1", 9000, true},
      {"127.0.0.1:9000", "127.0.0.1", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]", "::1", 443, true},
      {"[::1]:443", "::1", 443, true},
      {"[0:0::1]:443", "::1", 80, false},
      {"fd00:ec2::254", "fd00:ec2:0::254", 80, true},
      // Blocks.
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/23", "192.168.0.9", 443, true},
      {"fd00::/8", "fd12::5", 443, true},
      {"[fd00::]/16", "fd00:1::5", 443, true},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"example.com/8", "example.com", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.list + "\" vs " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxy(c.list).matches(c.host, c.port), c.direct);
  }
}

}  // namespace
}  // namespace s3
