// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hosts and ports as URLs, settings and connections spell them.
namespace s3 {

/// A port as a URL writes it: a decimal number from 1 to 65535, and nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// The 4 or 16 bytes of an IPv4 or IPv6 address literal (IPv6 without brackets); empty when
/// `text` is neither. Text with a NUL in it is no address, whatever comes before the NUL.
std::vector<std::uint8_t> address_bytes(std::string_view text);

/// Whether `host` is an IP address literal rather than a name.
inline bool is_ip_literal(std::string_view host) { return !address_bytes(host).empty(); }

/// "host:port", with brackets around an IPv6 literal and without the port when it is
/// `default_port`: how a Host header, a CONNECT target and a message name a server.
std::string authority(std::string_view host, std::uint16_t port,
                      std::optional<std::uint16_t> default_port = std::nullopt);

}  // namespace s3
