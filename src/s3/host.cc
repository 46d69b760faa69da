// SPDX-License-Identifier: Apache-2.0
#include "s3/host.h"

#include <arpa/inet.h>

#include <charconv>
#include <system_error>

namespace s3 {

// Converts the host and port parts of network addresses between text and values. parse_port needs
// the whole text to be a number from 1 to 65535 in at most five characters: "80" passes, "0",
// "80x" and "000080" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
      port < 1 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The length of the result tells the family: 4 bytes for IPv4, 16 for IPv6, in network order.
// Empty means that the text is no IP literal.
std::vector<std::uint8_t> address_bytes(std::string_view text) {
  // inet_pton reads a C string, so an embedded NUL would end the address early and let the rest
  // through ("::\0evil").
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return {};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v4);
    return {p, p + 4};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v6);
    return {p, p + 16};
  }
  return {};
}

std::string authority(std::string_view host, std::uint16_t port,
                      std::optional<std::uint16_t> default_port) {
  // An IPv6 literal needs brackets, or its colons would run into the port's.
  std::string out =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  // Without a default_port the comparison is always unequal and the port is written. "::1" with
  // port 8080 and default 80 gives "[::1]:8080"; with port 80 it gives "[::1]".
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

}  // namespace s3
