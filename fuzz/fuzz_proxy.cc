// SPDX-License-Identifier: Apache-2.0
// Proxy URLs and NO_PROXY lists on arbitrary text: the first line is a proxy URL, the second a
// NO_PROXY list, the third a host and the fourth a port. Beyond not crashing: a parsed proxy has
// a lower-case host of host-name or IPv6 characters, a port in 1..65535 and, with credentials,
// a Basic value of visible ASCII; a refusal says why; redacting never lengthens the user
// information; a list holding "*" matches every host.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "s3/proxy.h"

namespace {

std::string_view next_line(std::string_view& text) {
  const std::size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
         c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::input(data, size);
  const std::string_view url = next_line(rest);
  const std::string_view list = next_line(rest);
  const std::string_view host = next_line(rest);
  const std::string_view port_text = next_line(rest);

  const auto proxy = s3::parse_proxy_url(url);
  if (proxy) {
    fuzz::check(!proxy->host.empty(), "the host is set");
    for (const char c : proxy->host) fuzz::check(is_host_char(c), "the host is a host name");
    fuzz::check(proxy->port != 0, "the port is set");
    if (proxy->authorization) {
      fuzz::check(proxy->authorization->starts_with("Basic "), "credentials are Basic");
      for (const char c : *proxy->authorization) {
        fuzz::check(c > 0x1F && c < 0x7F, "the credentials are visible ASCII");
      }
    }
  } else {
    fuzz::check(!proxy.error().empty(), "a refusal says why");
  }
  const std::string redacted = s3::redact_proxy_url(url);
  if (url.find('@') != std::string_view::npos) {
    fuzz::check(redacted.find("***@") != std::string::npos, "user information is hidden");
    fuzz::check(redacted.size() <= url.size() + 3, "redacting adds only the mask");
  } else {
    // "user:password" with its "@host" forgotten: what follows a colon that begins no port is
    // masked, to the end; anything else is shown as it is.
    fuzz::check(redacted == url || (redacted.ends_with(":***") &&
                                    url.starts_with(redacted.substr(0, redacted.size() - 3))),
                "a URL without '@' is shown as it is, or masked after a colon");
  }

  std::uint16_t port = 443;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  (void)s3::NoProxy(list).matches(host, port);
  fuzz::check(s3::NoProxy(std::string(list) + ",*").matches(host, port),
              "\"*\" matches every host");
  return 0;
}
