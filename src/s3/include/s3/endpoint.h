// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "s3/error.h"

namespace s3 {

/// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (and "/" unless `encode_slash`) as %XX
/// with upper-case hex: the form of paths and query parameters in URLs, and in what SigV4 signs.
std::string uri_encode(std::string_view text, bool encode_slash);
void append_uri_encoded(std::string& out, std::string_view text, bool encode_slash);

/// A configured endpoint URL, split.
struct EndpointUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // as given, "" when none; never has a query or fragment
  bool host_is_ip = false;
};

/// Parses `http(s)://host[:port][/path]`; the error text says why the URL is unusable.
Checked<EndpointUrl> parse_endpoint_url(std::string_view url);

/// As parse_endpoint_url, with the bare reason as the error text ("the host is missing"), for
/// callers that name the URL themselves.
Checked<EndpointUrl> parse_http_url(std::string_view url);

struct EndpointParams {
  std::string region;
  std::string bucket;
  std::optional<EndpointUrl> endpoint;  // a configured endpoint, if any
  bool use_fips = false;
  bool use_dualstack = false;
  bool force_path_style = false;  // addressing_style = path
};

/// Where one request goes and how it is signed.
struct Endpoint {
  std::string scheme;  // "https" or "http"
  std::string host;    // to connect to and for SNI; no brackets
  std::uint16_t port = 443;
  std::string host_header;  // Host as sent and signed: "[v6]" brackets, ":port" unless default
  std::string path;         // request path, percent-encoded: "/", "/bucket", "/base/bucket"
  std::string signing_region;
};

/// A region is one DNS label: 1-63 of A-Z a-z 0-9 -, not starting with "-".
bool is_valid_region(std::string_view region);

/// Whether the partition of `region` has FIPS endpoints (aws-cn has none).
bool partition_has_fips(std::string_view region);

/// Chooses host and path for a bucket by the S3 endpoint rules (partitions, FIPS, dual-stack,
/// virtual-hosted or path-style, custom endpoints). The error text says why no endpoint fits.
Checked<Endpoint> resolve_endpoint(const EndpointParams& params);

}  // namespace s3
