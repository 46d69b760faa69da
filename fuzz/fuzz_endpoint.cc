// SPDX-License-Identifier: Apache-2.0
// Endpoint URLs and endpoint resolution on arbitrary text: the input's first line is the URL;
// an optional second and third line are the bucket and region. Beyond not crashing: a parsed
// URL has an http(s) scheme, a lower-case host of host-name or IPv6 characters only, a port in
// 1..65535 and a path with no query or fragment, and it survives being written back; every
// endpoint resolved from it has a Host header and path that are safe to put on the wire (no
// space, no control character) and a path starting with "/".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "s3/endpoint.h"

namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
         c == ':';
}

bool all_of(std::string_view text, bool (*ok)(char)) {
  for (const char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

// Visible ASCII: what a request line or header value may carry without being misread.
bool is_wire_char(char c) { return c > 0x20 && c < 0x7F; }

// Cuts the first line off `text`.
std::string_view next_line(std::string_view& text) {
  const std::size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

void check_resolved(const s3::EndpointParams& params) {
  const auto endpoint = s3::resolve_endpoint(params);
  if (!endpoint) return;
  fuzz::check(endpoint->scheme == "http" || endpoint->scheme == "https", "scheme is http(s)");
  fuzz::check(endpoint->port != 0, "the port is set");
  fuzz::check(!endpoint->host.empty(), "the host is set");
  fuzz::check(all_of(endpoint->host_header, is_wire_char), "the Host header is visible ASCII");
  fuzz::check(all_of(endpoint->path, is_wire_char), "the path is visible ASCII");
  fuzz::check(endpoint->path.starts_with('/'), "the path starts with a slash");
  fuzz::check(endpoint->path.find_first_of("?#") == std::string::npos,
              "the path has no query or fragment");
  fuzz::check(!endpoint->signing_region.empty(), "a signing region is set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::input(data, size);
  const std::string_view url_text = next_line(rest);
  const std::string bucket(rest.empty() ? std::string_view("bucket") : next_line(rest));
  const std::string region(rest.empty() ? std::string_view("us-east-1") : next_line(rest));

  const auto url = s3::parse_endpoint_url(url_text);
  std::optional<s3::EndpointUrl> endpoint_url;
  if (url) {
    fuzz::check(url->scheme == "http" || url->scheme == "https", "a URL's scheme is http(s)");
    fuzz::check(!url->host.empty() && all_of(url->host, is_host_char),
                "a URL's host holds only lower-case host-name or IPv6 characters");
    const bool ipv6 = url->host.find(':') != std::string::npos;
    fuzz::check(!ipv6 || url->host_is_ip, "a host with a colon is an IPv6 address");
    fuzz::check(!url->port || *url->port != 0, "a URL's port is 1 to 65535");
    fuzz::check(url->path.empty() || url->path.starts_with('/'), "a URL's path starts with /");
    fuzz::check(url->path.find_first_of("?#") == std::string::npos,
                "a URL's path has no query or fragment");

    std::string written = url->scheme + "://" + (ipv6 ? "[" + url->host + "]" : url->host);
    if (url->port) written += ":" + std::to_string(*url->port);
    written += url->path;
    const auto again = s3::parse_endpoint_url(written);
    fuzz::check(again.has_value(), "a URL written back parses");
    fuzz::check(again->scheme == url->scheme && again->host == url->host &&
                    again->port == url->port && again->path == url->path &&
                    again->host_is_ip == url->host_is_ip,
                "a URL survives writing back");
    endpoint_url = *url;
  } else {
    fuzz::check(!url.error().empty(), "a refused URL says why");
  }

  // Every combination of flags, with and without the URL: a refusal is fine, an unsafe
  // endpoint is not.
  for (int flags = 0; flags < 16; ++flags) {
    s3::EndpointParams params;
    params.region = region;
    params.bucket = bucket;
    params.use_fips = (flags & 1) != 0;
    params.use_dualstack = (flags & 2) != 0;
    params.force_path_style = (flags & 4) != 0;
    check_resolved(params);
    params.endpoint = endpoint_url;
    if (endpoint_url) check_resolved(params);
  }
  return 0;
}
