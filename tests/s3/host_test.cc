// SPDX-License-Identifier: Apache-2.0
#include "s3/host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace s3 {
namespace {

TEST(ParsePort, TakesOnlyADecimalNumberFromOneTo65535) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"443", 443},
      {"65535", 65535},
      {"08080", 8080},  // five digits, a leading zero
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"000443", std::nullopt},  // more than five digits, whatever their value
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
      {std::string("80\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(AddressBytes, ReadsIpLiteralsAndNothingElse) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1:2", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
      {"::ffff:10.0.0.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"[::1]", {}},  // brackets belong to URLs, not to the address
      {"localhost", {}},
      {"s3.amazonaws.com", {}},
      {"127.0.0.256", {}},
      {"127.1", {}},
      {"", {}},
      {std::string("::\0evil", 7), {}},
      {std::string("10.0.0.1\0", 9), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(address_bytes(c.text), c.bytes);
    EXPECT_EQ(is_ip_literal(c.text), !c.bytes.empty());
  }
}

TEST(Authority, BracketsIpv6AndLeavesOutTheDefaultPort) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::uint16_t> default_port;
    std::string authority;
  };
  const std::vector<Case> cases = {
      {"bucket.s3.amazonaws.com", 443, std::nullopt, "bucket.s3.amazonaws.com:443"},
      {"bucket.s3.amazonaws.com", 443, 443, "bucket.s3.amazonaws.com"},
      {"127.0.0.1", 9000, 443, "127.0.0.1:9000"},
      {"::1", 8443, std::nullopt, "[::1]:8443"},
      {"::1", 80, 80, "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(authority(c.host, c.port, c.default_port), c.authority);
  }
}

}  // namespace
}  // namespace s3
