// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/error.h"

namespace s3 {

/// An HTTP proxy between the client and its origin: https goes through a CONNECT tunnel, http is
/// sent to the proxy in absolute form.
struct HttpProxy {
  std::string host;  // name or IP literal, no brackets
  std::uint16_t port = 80;
  // The Proxy-Authorization value ("Basic ..."), if the proxy URL had credentials. Sent to the
  // proxy only; never part of a message.
  std::optional<std::string> authorization;

  /// "host:port", with brackets around an IPv6 literal: how messages name the proxy.
  std::string text() const;
};

/// Parses a proxy URL as curl and botocore take one: `[http://][user[:password]@]host[:port][/]`.
/// A missing scheme means http, a missing port 80 (as botocore has it). User and password are
/// percent-decoded into a Basic Proxy-Authorization value. The error text says what is wrong
/// and never repeats the user information.
Checked<HttpProxy> parse_proxy_url(std::string_view url);

/// `url` with its user information, if any, replaced by "***": safe to show in a message. Without
/// an "@", whatever follows a colon that does not begin a port is masked, since it may be a
/// password whose "@host" was forgotten.
std::string redact_proxy_url(std::string_view url);

/// The hosts that bypass the proxy, from NO_PROXY's comma-separated entries, read the way curl
/// and botocore read them: a host name matches itself and its subdomains (a leading "." or "*."
/// changes nothing), `*` matches every host, an IP address matches itself and an address block
/// (`10.0.0.0/8`) its members; `:port` restricts an entry to one port. Entries that fit none of
/// these forms are ignored.
class NoProxy {
 public:
  NoProxy() = default;
  explicit NoProxy(std::string_view list);

  /// Whether a connection to `host` (lower case, IPv6 without brackets) and `port` goes direct.
  bool matches(std::string_view host, std::uint16_t port) const;

 private:
  struct Entry {
    std::string name;                 // a host name, lower case, without leading dots
    std::vector<std::uint8_t> bytes;  // an address (4 or 16 bytes), when not a name
    int prefix_bits = -1;             // the block's length; -1: all of the address
    std::uint16_t port = 0;           // 0: any port
  };
  bool all_ = false;
  std::vector<Entry> entries_;
};

}  // namespace s3
