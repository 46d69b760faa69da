// SPDX-License-Identifier: Apache-2.0
#include "s3/proxy.h"

#include <charconv>
#include <optional>

#include "s3/crypto.h"
#include "s3/endpoint.h"
#include "s3/host.h"
#include "text/ascii.h"
#include "text/escape.h"
#include "text/hex.h"

namespace s3 {
namespace {

// The scheme of a URL: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  // The loop below would pass an empty text without testing anything, so it is refused first.
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter, so "1http" fails, while "h2+x" passes because digits
    // and signs may follow a letter.
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

// Copies the text, turning each %XX into one byte, so "p%40ss" becomes "p@ss". A "+" stays a plus.
// A cut-off or non-hex escape makes the whole result nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4", i is 0 and i + 2 equals the size of 2, so it
    // is refused before text[i + 2] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = text::hex_value(text[i + 1]);
    const int low = text::hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

// Leaves authorization out, so the text carries no credentials.
std::string HttpProxy::text() const { return authority(host, port); }

// Peels the URL from the outside in: scheme, path, user information, then host and port. Since the
// path is cut first, a "/" in a password has to be written %2F.
Checked<HttpProxy> parse_proxy_url(std::string_view url) {
  const auto invalid = [](std::string why) { return failed<HttpProxy>(std::move(why)); };
  if (url.empty()) return invalid("it is empty");
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // whitespace. Control characters are refused along with spaces.
  if (static_cast<unsigned char>(url.front()) <= ' ' ||
      static_cast<unsigned char>(url.back()) <= ' ') {
    return invalid("it has leading or trailing whitespace");
  }

  std::string_view rest = url;
  if (const std::size_t sep = url.find("://");
      sep != std::string_view::npos && is_scheme(url.substr(0, sep))) {
    const std::string scheme = text::ascii::to_lower(url.substr(0, sep));
    if (scheme == "https") {
      return invalid(
          "https:// proxies are not supported; give the proxy's http:// URL (the connection to "
          "S3 is encrypted end to end through the proxy's tunnel all the same)");
    }
    if (scheme != "http") {
      return invalid("the scheme " + text::quoted(scheme) +
                     " is not supported; only http:// proxies are");
    }
    rest = url.substr(sep + 3);
  }

  // The authority ends at the path; user information ends at its last "@".
  const std::size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  // One trailing "/" is accepted. The npos test must come first, because substr(npos) would throw.
  if (path_start != std::string_view::npos && rest.substr(path_start) != "/") {
    return invalid("a proxy URL has no path, query or fragment");
  }
  HttpProxy proxy;
  // The last "@" is taken so that an unescaped one in the password survives: "u:p@ss@host" gives
  // "u:p@ss" and "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The split comes before decoding and at the first colon, so "a:b%3Ac" and "a:b:c" both give
    // user "a" and password "b:c".
    const std::size_t colon = userinfo.find(':');
    const auto user = percent_decode(userinfo.substr(0, colon));
    const auto password = percent_decode(
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !password) return invalid("the user name or password has a malformed %-escape");
    if (!userinfo.empty()) proxy.authorization = "Basic " + base64(*user + ":" + *password);
  }
  if (authority.empty() || authority.starts_with(':')) return invalid("the host is missing");

  // The host and port follow the endpoint URL rules (IPv6 in brackets, names of letters,
  // digits, "-", "_" and dots); the scheme only decides the default port.
  auto parsed = parse_http_url("http://" + std::string(authority));
  if (!parsed) return invalid(parsed.error());
  proxy.host = parsed->host;
  proxy.port = parsed->port.value_or(80);
  return proxy;
}

std::string redact_proxy_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  const bool has_scheme = sep != std::string_view::npos && is_scheme(url.substr(0, sep));
  const std::size_t start = has_scheme ? sep + 3 : 0;
  // Searches the whole URL, not just up to the first "/", since an unescaped "/" in a password
  // would otherwise leave its tail visible.
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
  }
  // No "@": "user:password" with its "@host" forgotten reads as a host and a port. Whatever
  // follows a colon that does not begin a port is masked, to the end, since a password may hold
  // "/" too.
  std::string_view authority = url.substr(start);
  std::size_t host_end = 0;
  // Colons inside brackets belong to an IPv6 address, so the search for a port starts after the
  // "]".
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::string(url);
    ++host_end;
  }
  const std::size_t colon = authority.find(':', host_end);
  if (colon == std::string_view::npos) return std::string(url);
  const std::string_view port = authority.substr(colon + 1);
  // A port: digits, then the end, a path or white space (which the parser names itself).
  const std::size_t digits = port.find_first_not_of("0123456789");
  const bool is_port =
      !port.empty() && digits != 0 &&
      (digits == std::string_view::npos || port[digits] == '/' || port[digits] == '?' ||
       port[digits] == '#' || static_cast<unsigned char>(port[digits]) <= ' ');
  if (is_port) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***";
}

// Splits the list at commas and turns each item into an address, an address block or a name, with
// an optional port. An item that cannot be read is skipped without an error, and the rest still
// count.
NoProxy::NoProxy(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = text::ascii::trim(list.substr(0, comma), text::ascii::kSpaceAndTab);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      all_ = true;
      continue;
    }

    Entry entry;
    std::string_view host = item;
    std::optional<std::string_view> port_text;
    std::optional<std::string_view> bits_text;
    if (item.starts_with('[')) {
      const std::size_t close = item.find(']');
      if (close == std::string_view::npos) continue;
      host = item.substr(1, close - 1);
      const std::string_view after = item.substr(close + 1);
      if (after.starts_with(':')) {
        port_text = after.substr(1);
      } else if (after.starts_with('/')) {
        bits_text = after.substr(1);
      } else if (!after.empty()) {
        continue;
      }
    } else {
      // One colon: host:port. More than one: a bare IPv6 address, which takes no port.
      const std::size_t colon = item.find(':');
      if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
        host = item.substr(0, colon);
        port_text = item.substr(colon + 1);
      }
      if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
        bits_text = host.substr(slash + 1);
        host = host.substr(0, slash);
      }
    }
    if (port_text) {
      const auto port = parse_port(*port_text);
      // A bad port drops the whole entry; keeping it without the port would widen it to every
      // port, as matches() reads 0 that way.
      if (!port) continue;
      entry.port = *port;
    }
    if (bits_text) {
      int bits = -1;
      const auto [end, ec] =
          std::from_chars(bits_text->data(), bits_text->data() + bits_text->size(), bits);
      // The number must fill the text, so "8x", "-1" and an empty length all drop the entry.
      if (bits_text->empty() || ec != std::errc() || end != bits_text->data() + bits_text->size() ||
          bits < 0) {
        continue;
      }
      entry.prefix_bits = bits;
    }

    entry.bytes = address_bytes(host);
    if (entry.bytes.empty()) {
      if (bits_text) continue;  // a block needs an address
      std::string name = text::ascii::to_lower(host);
      // Only the star goes here and the loop below takes the dot, so "*.example.com",
      // ".example.com" and "example.com" all store the same name, which covers the bare domain
      // too.
      if (name.starts_with("*.")) name.erase(0, 1);
      while (name.starts_with('.')) name.erase(0, 1);
      while (name.ends_with('.')) name.pop_back();
      if (name.empty() || name.find_first_of("*/[]") != std::string::npos) continue;
      entry.name = std::move(name);
    } else if (entry.prefix_bits > static_cast<int>(entry.bytes.size() * 8)) {
      // A length such as /33 on a four-byte address is dropped, which keeps the bit loop in
      // matches() inside the byte vector.
      continue;
    }
    entries_.push_back(std::move(entry));
  }
}

// The first entry that fits decides. Names are not resolved here: a host name is compared with
// name entries only, and an address with address entries only.
bool NoProxy::matches(std::string_view host, std::uint16_t port) const {
  if (all_) return true;
  const std::vector<std::uint8_t> address = address_bytes(host);
  // Lower case and no trailing dots, the same form the constructor gives to stored names.
  std::string name = text::ascii::to_lower(host);
  while (name.ends_with('.')) name.pop_back();
  for (const Entry& entry : entries_) {
    if (entry.port != 0 && entry.port != port) continue;
    if (!entry.bytes.empty()) {
      // Addresses of different lengths never match, so an IPv4 block does not cover IPv6 hosts.
      if (address.size() != entry.bytes.size()) continue;
      const int bits =
          entry.prefix_bits < 0 ? static_cast<int>(address.size() * 8) : entry.prefix_bits;
      bool same = true;
      for (int i = 0; i < bits && same; ++i) {
        const auto byte = static_cast<std::size_t>(i / 8);
        const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
        same = (address[byte] & mask) == (entry.bytes[byte] & mask);
      }
      if (same) return true;
    } else if (address.empty()) {
      // A name matches itself and its subdomains, on label boundaries only.
      if (name == entry.name || (name.size() > entry.name.size() && name.ends_with(entry.name) &&
                                 name[name.size() - entry.name.size() - 1] == '.')) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace s3
