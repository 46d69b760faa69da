// SPDX-License-Identifier: Apache-2.0
#include "s3/endpoint.h"

#include <algorithm>
#include <array>
#include <utility>

#include "s3/host.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace s3 {

namespace {

// Parses and checks configured URLs, then works out where a bucket's requests go. parse_http_url
// splits a URL into an EndpointUrl; resolve_endpoint combines such a URL, or else the AWS host
// name built from region and partition, with the bucket. The bucket leads the host name when the
// naming rules allow it and otherwise becomes the first path segment after any base path. The
// small predicates at the top hold those rules, keep no state and test ASCII ranges directly, so
// the locale has no influence.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Host names of configured endpoints: dot-separated, non-empty labels of letters, digits, `-`
// and `_` (the last for container and compose service names).
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  // Length of the current label. A dot may not follow an empty one, and the final check refuses a
  // trailing dot: "minio_1.local" passes, "a..b" and "a." do not.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_alnum(c) || c == '-' || c == '_') {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

// A path as it may appear on the wire: RFC 3986 pchar and "/", with well-formed escapes.
bool is_uri_path(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both hex digits must be present, so a path ending in "%4" is refused before the lookups
      // read past its end.
      if (i + 2 >= path.size()) return false;
      if (text::hex_value(path[i + 1]) < 0 || text::hex_value(path[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (is_alnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:@/").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// (\d+\.){3}\d+ : such a name would be read as an address, never as a bucket subdomain.
bool is_ipv4_shaped(std::string_view s) {
  int dots = 0;
  bool digits = false;
  for (char c : s) {
    if (is_digit(c)) {
      digits = true;
    } else if (c == '.' && digits) {
      ++dots;
      digits = false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits;
}

// One label of a virtual-hosted bucket: 3-63 of a-z 0-9 -, a letter or digit at each end.
bool is_hostable_label(std::string_view label) {
  if (label.size() < 3 || label.size() > 63) return false;
  if (!is_lower_alnum(label.front()) || !is_lower_alnum(label.back())) return false;
  for (char c : label) {
    if (!is_lower_alnum(c) && c != '-') return false;
  }
  return true;
}

// Whether the bucket can lead the host name. Dots are allowed only where no TLS certificate
// has to match the name, i.e. on a plain http endpoint (the S3 rule set's allowSubDomains).
bool is_virtual_hostable(std::string_view bucket, bool allow_dots) {
  if (bucket.size() < 3 || bucket.size() > 63 || is_ipv4_shaped(bucket)) return false;
  if (!allow_dots) return is_hostable_label(bucket);
  // Every label has to meet the full rule, including the minimum of 3 characters: "logs.data"
  // passes, but "my.bucket" fails on "my" and ends up in the path.
  while (true) {
    std::size_t dot = bucket.find('.');
    if (!is_hostable_label(bucket.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    bucket.remove_prefix(dot + 1);
  }
}

bool matches_region_pattern(std::string_view region, std::string_view prefix) {
  // ^prefix-\w+-\d+$
  if (!region.starts_with(prefix) || region.size() <= prefix.size() ||
      region[prefix.size()] != '-') {
    return false;
  }
  std::string_view rest = region.substr(prefix.size() + 1);
  // Splits at the last hyphen, since the middle part may not contain one. "us-gov-west-1" with
  // prefix "us-gov" leaves "west" and "1" and matches; "cn-north-west-1" with prefix "cn" leaves
  // "north-west" and does not.
  std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  for (char c : rest.substr(0, dash)) {
    if (!is_alnum(c) && c != '_') return false;
  }
  for (char c : rest.substr(dash + 1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Decides the DNS suffix and whether FIPS endpoints exist.
enum class Partition { kAws, kAwsCn, kAwsUsGov };

// Unknown but well-formed regions belong to the aws partition, as in the SDKs' partition table.
Partition partition_of(std::string_view region) {
  if (matches_region_pattern(region, "cn")) return Partition::kAwsCn;
  if (matches_region_pattern(region, "us-gov")) return Partition::kAwsUsGov;
  return Partition::kAws;
}

std::string_view dns_suffix(Partition partition) {
  return partition == Partition::kAwsCn ? "amazonaws.com.cn" : "amazonaws.com";
}

// A pseudo-region: requests are signed for us-east-1, and without FIPS or dual-stack the host name
// carries no region.
constexpr std::string_view kGlobalRegion = "aws-global";

// The bytes that stay as they are: RFC 3986's unreserved characters, and '/' when `with_slash`.
constexpr std::array<bool, 256> unreserved_bytes(bool with_slash) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                     (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                     c == '~' || (with_slash && c == '/');
  }
  return t;
}

constexpr std::array<bool, 256> kUnreserved = unreserved_bytes(false);
constexpr std::array<bool, 256> kUnreservedOrSlash = unreserved_bytes(true);

}  // namespace

void append_uri_encoded(std::string& out, std::string_view text, bool encode_slash) {
  const std::array<bool, 256>& kept = encode_slash ? kUnreserved : kUnreservedOrSlash;
  // Written in place into room for every byte escaped, then cut to what was written; runs of
  // bytes that stay as they are go in whole.
  const std::size_t at = out.size();
  out.resize(at + 3 * text.size());
  char* p = out.data() + at;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = i;
    while (i < text.size() && kept[static_cast<unsigned char>(text[i])]) ++i;
    p = std::copy(text.data() + run, text.data() + i, p);
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i++]);
    *p++ = '%';
    *p++ = text::kHexUpper[byte >> 4];
    *p++ = text::kHexUpper[byte & 0x0f];
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string uri_encode(std::string_view text, bool encode_slash) {
  std::string out;
  out.reserve(text.size());
  append_uri_encoded(out, text, encode_slash);
  return out;
}

Checked<EndpointUrl> parse_http_url(std::string_view url) {
  auto invalid = [](std::string_view why) { return failed<EndpointUrl>(std::string(why)); };
  // A stray space or newline from a shell or a file is the usual cause; say so rather than
  // blaming whichever part it ends up in.
  if (!url.empty() && (static_cast<unsigned char>(url.front()) <= ' ' ||
                       static_cast<unsigned char>(url.back()) <= ' ')) {
    return invalid("it has leading or trailing whitespace");
  }
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("expected http:// or https://");
  EndpointUrl out;
  out.scheme = text::ascii::to_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return invalid("the scheme must be http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('?') != std::string_view::npos) return invalid("a query is not allowed");
  if (rest.find('#') != std::string_view::npos) return invalid("a fragment is not allowed");
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  // Only the authority is searched, as "@" is legal in a path.
  if (authority.find('@') != std::string_view::npos) {
    return invalid("user information is not allowed");
  }

  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address has colons of its own, so the port is looked for only behind the closing
  // bracket. The host is stored without brackets.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("the IPv6 address has no closing `]`");
    out.host = text::ascii::to_lower(authority.substr(1, close - 1));
    // Sixteen bytes mean IPv6; any other length, such as that of a bracketed IPv4 address, is
    // refused.
    if (address_bytes(out.host).size() != 16) {
      return invalid("the host is not a valid IPv6 address");
    }
    out.host_is_ip = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("unexpected text after the IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    std::size_t colon = authority.find(':');
    out.host = text::ascii::to_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return invalid("the host is missing");
    if (!is_host_name(out.host)) return invalid("the host is not a valid host name");
    // Four bytes mean an IPv4 address. resolve_endpoint depends on this flag, because a bucket
    // cannot be put in front of an address.
    out.host_is_ip = address_bytes(out.host).size() == 4;
  }

  // The flag tells "host:" from "host": once a colon is there, even empty port text goes to
  // parse_port, while without one the port stays unset and the scheme's default applies later.
  if (has_port) {
    out.port = parse_port(port_text);
    if (!out.port) return invalid("the port must be a number from 1 to 65535");
  }
  if (!is_uri_path(out.path)) return invalid("the path has characters that must be escaped");
  return out;
}

// Wraps the bare reason from parse_http_url in a message that names the custom endpoint and quotes
// the URL as given.
Checked<EndpointUrl> parse_endpoint_url(std::string_view url) {
  auto parsed = parse_http_url(url);
  if (!parsed) {
    return failed<EndpointUrl>("Custom endpoint `" + std::string(url) +
                               "` was not a valid URI: " + parsed.error());
  }
  return parsed;
}

bool partition_has_fips(std::string_view region) {
  return partition_of(region) != Partition::kAwsCn;
}

bool is_valid_region(std::string_view region) {
  // The region becomes a label of the AWS host name, hence the limit of 63 and the narrow
  // character set: a dot or a slash in it would change which host is addressed.
  if (region.empty() || region.size() > 63 || region.front() == '-') return false;
  for (char c : region) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

Checked<Endpoint> resolve_endpoint(const EndpointParams& params) {
  // The order of these checks follows the S3 endpoint rule set, so the same bad configuration
  // gets the same message as from the AWS SDKs.
  if (params.use_dualstack && params.endpoint) {
    return failed<Endpoint>("Cannot set dual-stack in combination with a custom endpoint.");
  }
  if (params.endpoint && params.use_fips) {
    return failed<Endpoint>("A custom endpoint cannot be combined with FIPS");
  }
  // Computed before the region is validated, which works because an empty or malformed region
  // simply falls into the aws partition and is refused further down.
  Partition partition = partition_of(params.region);
  if (params.use_fips && partition == Partition::kAwsCn) {
    return failed<Endpoint>("Partition does not support FIPS");
  }
  if (params.region.empty()) {
    return failed<Endpoint>("A region must be set when sending requests to S3.");
  }
  if (!is_valid_region(params.region)) {
    return failed<Endpoint>("Invalid region: region was not a valid DNS name.");
  }
  if (params.bucket.empty()) return failed<Endpoint>("A bucket name must be set.");

  Endpoint out;
  bool global = params.region == kGlobalRegion;
  out.signing_region = global ? "us-east-1" : params.region;

  if (params.endpoint) {
    const EndpointUrl& base = *params.endpoint;
    bool http = base.scheme == "http";
    std::uint16_t default_port = http ? 80 : 443;
    bool virtual_host =
        !params.force_path_style && !base.host_is_ip && is_virtual_hostable(params.bucket, http);
    out.scheme = base.scheme;
    out.port = base.port.value_or(default_port);
    if (virtual_host) {
      out.host = params.bucket + "." + base.host;
      out.path = base.path.empty() ? "/" : base.path;
    } else {
      out.host = base.host;
      // Guarantees exactly one added slash at most: a base path of "/base" or "/base/" gives
      // "/base/logs", an empty one "/logs".
      out.path = base.path.ends_with('/') ? base.path : base.path + "/";
      // Slashes are encoded too, so the bucket remains a single path segment.
      out.path += uri_encode(params.bucket, /*encode_slash=*/true);
    }
    out.host_header = authority(out.host, out.port, default_port);
    return out;
  }

  std::string service_host;
  // With FIPS or dual-stack the global region takes the regional form below, using the signing
  // region: both together give s3-fips.dualstack.us-east-1.amazonaws.com.
  if (global && !params.use_fips && !params.use_dualstack) {
    service_host = "s3.amazonaws.com";
  } else {
    service_host = params.use_fips ? "s3-fips." : "s3.";
    if (params.use_dualstack) service_host += "dualstack.";
    service_host += out.signing_region;
    service_host += ".";
    service_host += dns_suffix(partition);
  }
  out.scheme = "https";
  out.port = 443;
  // The scheme is https here, so a bucket with dots goes into the path.
  if (!params.force_path_style && is_virtual_hostable(params.bucket, false)) {
    out.host = params.bucket + "." + service_host;
    out.path = "/";
  } else {
    out.host = service_host;
    out.path = "/" + uri_encode(params.bucket, /*encode_slash=*/true);
  }
  // The port is the default for https, so the Host header needs none.
  out.host_header = out.host;
  return out;
}

}  // namespace s3
