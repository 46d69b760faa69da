// SPDX-License-Identifier: Apache-2.0
#include "s3/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace s3 {
namespace {

using namespace std::literals;

TEST(UriEncode, EncodesAllButTheUnreservedSetWithUpperCaseHex) {
  struct Case {
    std::string_view text;
    bool encode_slash;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"/logs/2024 q1/", false, "/logs/2024%20q1/"},
      {"/logs/2024 q1/", true, "%2Flogs%2F2024%20q1%2F"},
      {"+=&%?#$", true, "%2B%3D%26%25%3F%23%24"},
      {"\xe1\x88\xb4", true, "%E1%88%B4"},
      {std::string_view("\x00\xff", 2), true, "%00%FF"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(uri_encode(c.text, c.encode_slash), c.encoded);
  }
}

// Accepted URLs are split into parts. Scheme and host are lowered to one letter case, while the
// path keeps its own.
TEST(ParseEndpointUrl, SplitsAndNormalisesValidUrls) {
  struct Case {
    std::string_view url;
    std::string_view scheme;
    std::string_view host;
    // Holds a value only if the URL spells out a port. The parser does not fill in the scheme's
    // default; resolve_endpoint does that later.
    std::optional<std::uint16_t> port;
    // Kept exactly as written, percent escapes included. An absent path stays empty and is
    // distinct from "/".
    std::string_view path;
    // True for IPv6 addresses and full dotted quads. It matters later, because a bucket name
    // cannot be put in front of an IP address and the endpoint then needs path-style.
    bool host_is_ip;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:9000", "http", "127.0.0.1", 9000, "", true},
      {"HTTPS://Example.COM:443/Base/Path", "https", "example.com", 443, "/Base/Path", false},
      {"https://s3.example.com", "https", "s3.example.com", std::nullopt, "", false},
      {"http://[::1]:8080/", "http", "::1", 8080, "/", true},
      {"http://[FD00:EC2::254]", "http", "fd00:ec2::254", std::nullopt, "", true},
      {"http://minio_1:9000", "http", "minio_1", 9000, "", false},
      {"http://localhost:65535/a%20b/~x", "http", "localhost", 65535, "/a%20b/~x", false},
      {"http://host:1", "http", "host", 1, "", false},
      {"http://1.2.3", "http", "1.2.3", std::nullopt, "", false},  // not a dotted quad
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_endpoint_url(c.url);
    // The parts are read through the result below, so a failed parse must stop here. This ends the
    // whole test, and the cases after it do not run.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->host_is_ip, c.host_is_ip);
  }
}

// Each rejected URL must produce a message that quotes the input and gives the matching reason.
TEST(ParseEndpointUrl, RejectsUnusableUrlsSayingWhy) {
  struct Case {
    // A view with an explicit length, needed for the inputs that contain a NUL byte.
    std::string_view url;
    // A fragment to look for in the message, so the exact wording around it may change without
    // breaking the test.
    std::string_view reason;
  };
  const Case kCases[] = {
      {"", "http:// or https://"},
      {"localhost:9000", "http:// or https://"},
      {"ftp://host", "scheme"},
      {"http://", "host is missing"},
      {"http://:9000", "host is missing"},
      {"http:///path", "host is missing"},
      {"http://host:0", "port"},
      {"http://host:65536", "port"},
      {"https://host:123456", "port"},
      {"http://host:abc", "port"},
      {"http://host:", "port"},
      {"http://host:-1", "port"},
      {"http://host?x=1", "query"},
      {"http://host/path?", "query"},
      {"http://host/#frag", "fragment"},
      {"http://user:pw@host", "user information"},
      {"http://[::1", "closing"},
      {"http://[not-v6]", "IPv6"},
      {"http://[::1]x", "after the IPv6"},
      {"http://[fe80::1%25eth0]", "IPv6"},
      {"http://ho st", "host name"},
      {"http://a..b", "host name"},
      {"http://.a", "host name"},
      {"http://a./", "host name"},
      {"http://host/a b", "path"},
      {"http://host/%zz", "path"},
      {"http://host/%2", "path"},
      {" http://host", "whitespace"},
      {"http://127.0.0.1:9000 ", "whitespace"},
      {"http://host/\n", "whitespace"},
      // Found by fuzz_endpoint: text after a NUL was ignored by the address check.
      {"http://[::\0001]:8443"sv, "IPv6"},
      {"http://[::1\0evil]"sv, "IPv6"},
      {"http://127.0.0.1\0.evil"sv, "host name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_endpoint_url(c.url);
    ASSERT_FALSE(parsed);
    // Building the string from the view copies by length, so the expected prefix also contains an
    // embedded NUL and whatever follows it.
    EXPECT_TRUE(parsed.error().starts_with("Custom endpoint `" + std::string(c.url) +
                                           "` was not a valid URI"))
        << parsed.error();
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
  }
}

// A region is one label of 1 to 63 letters, digits or dashes that does not start with a dash.
// Upper case and a trailing dash are accepted.
TEST(IsValidRegion, IsOneDnsLabel) {
  // Parentheses select the constructor that repeats a character; braces would build a
  // two-character string instead.
  const std::string kLabel63(63, 'a');
  const std::string kLabel64(64, 'a');
  // The views refer to the label strings above, so those have to be named locals and not
  // temporaries.
  const std::string_view kValid[] = {"us-east-1",  "a", "US-EAST-1", "fake-region-10",
                                     "aws-global", "0", "x-",        kLabel63};
  // The region becomes part of the AWS host name, as in bucket.s3.REGION.amazonaws.com, so a dot
  // or slash inside it would change which host the URL names. The last entry is one character over
  // the limit.
  const std::string_view kInvalid[] = {
      "",           "-us-east-1", "us_east_1",   "us-east-1.evil.com",
      "us-east-1/", "a b",        "us-east-1\n", kLabel64};
  // These loops have no trace scope, so the region is streamed to identify a failing entry. EXPECT
  // lets the remaining entries run.
  for (std::string_view region : kValid) EXPECT_TRUE(is_valid_region(region)) << region;
  for (std::string_view region : kInvalid) EXPECT_FALSE(is_valid_region(region)) << region;
}

// One input to endpoint resolution together with its expected result. The defaults let a case name
// only what it is about. Designated initialisers must follow the declaration order, so moving a
// field here means reordering the cases too.
struct ResolveCase {
  std::string_view name;
  std::string_view region;
  std::string_view bucket;
  std::string_view endpoint = "";  // a configured endpoint URL, if not empty
  bool fips = false;
  bool dualstack = false;
  // False does not promise a virtual-hosted URL: a bucket that cannot be part of a host name still
  // ends up in the path.
  bool path_style = false;
  // An owning string, unlike the other text fields, because some cases build it by concatenation
  // and a view would point at a destroyed temporary.
  std::string url = "";           // scheme://host_header + path
  std::string_view signing = "";  // signing region, when it differs from `region`
};

// Uses the host header and not the connect host, since the header carries the IPv6 brackets and
// any non-default port that belong in a URL.
std::string url_of(const Endpoint& e) { return e.scheme + "://" + e.host_header + e.path; }

// Turns a test case into resolver input. The strings are copied, so the result does not depend on
// the lifetime of the case.
EndpointParams params_of(const ResolveCase& c) {
  EndpointParams params;
  params.region = std::string(c.region);
  params.bucket = std::string(c.bucket);
  // With no endpoint text the optional stays unset, which selects the AWS host names.
  if (!c.endpoint.empty()) {
    auto parsed = parse_endpoint_url(c.endpoint);
    // ASSERT macros return without a value and cannot be used in a function that returns one. The
    // failure is recorded here, and the check below keeps the empty result from being
    // dereferenced.
    EXPECT_TRUE(parsed) << parsed.error();
    if (parsed) params.endpoint = *parsed;
  }
  params.use_fips = c.fips;
  params.use_dualstack = c.dualstack;
  params.force_path_style = c.path_style;
  return params;
}

// A bucket goes into the host name when it can be part of one, otherwise into the path. On https a
// name with dots goes into the path, because a wildcard certificate covers only one label. On http
// it may stay in the host if each label qualifies: bucket.name does, a.bucket does not, as its
// first label is too short.
TEST(ResolveEndpoint, ChoosesHostAndPathLikeTheS3Rules) {
  // The longest bucket that still fits in the host, 63 characters being the DNS limit for one
  // label. The shortest is three, so "aaa" goes into the host and "aa" into the path.
  const std::string kLong63(63, 'a');
  // One character over the limit, so this bucket moves to the path.
  const std::string kLong64(64, 'a');
  const ResolveCase kCases[] = {
      // Partitions.
      {.name = "aws",
       .region = "us-west-2",
       .bucket = "bucket-name",
       .url = "https://bucket-name.s3.us-west-2.amazonaws.com/"},
      {.name = "us-east-1 stays regional",
       .region = "us-east-1",
       .bucket = "bucket-name",
       .url = "https://bucket-name.s3.us-east-1.amazonaws.com/"},
      {.name = "aws-cn",
       .region = "cn-north-1",
       .bucket = "bucket-name",
       .url = "https://bucket-name.s3.cn-north-1.amazonaws.com.cn/"},
      {.name = "aws-us-gov",
       .region = "us-gov-west-1",
       .bucket = "bucket-name",
       .url = "https://bucket-name.s3.us-gov-west-1.amazonaws.com/"},
      {.name = "unknown region falls into aws",
       .region = "fake-region-10",
       .bucket = "bucket",
       .url = "https://bucket.s3.fake-region-10.amazonaws.com/"},
      {.name = "cn- without the region shape is aws",
       .region = "cn-north",
       .bucket = "bucket",
       .url = "https://bucket.s3.cn-north.amazonaws.com/"},
      // aws-global.
      {.name = "aws-global",
       .region = "aws-global",
       .bucket = "bucket-name",
       .url = "https://bucket-name.s3.amazonaws.com/",
       .signing = "us-east-1"},
      {.name = "aws-global path-style",
       .region = "aws-global",
       .bucket = "bucket-name",
       .path_style = true,
       .url = "https://s3.amazonaws.com/bucket-name",
       .signing = "us-east-1"},
      {.name = "aws-global FIPS is regional",
       .region = "aws-global",
       .bucket = "bucket-name",
       .fips = true,
       .url = "https://bucket-name.s3-fips.us-east-1.amazonaws.com/",
       .signing = "us-east-1"},
      {.name = "aws-global dual-stack is regional",
       .region = "aws-global",
       .bucket = "bucket-name",
       .dualstack = true,
       .url = "https://bucket-name.s3.dualstack.us-east-1.amazonaws.com/",
       .signing = "us-east-1"},
      // FIPS and dual-stack.
      {.name = "FIPS",
       .region = "us-east-1",
       .bucket = "bucket-name",
       .fips = true,
       .url = "https://bucket-name.s3-fips.us-east-1.amazonaws.com/"},
      {.name = "FIPS us-gov path-style for dots",
       .region = "us-gov-west-1",
       .bucket = "bucket.with.dots",
       .fips = true,
       .url = "https://s3-fips.us-gov-west-1.amazonaws.com/bucket.with.dots"},
      {.name = "dual-stack",
       .region = "eu-west-1",
       .bucket = "bucket-name",
       .dualstack = true,
       .url = "https://bucket-name.s3.dualstack.eu-west-1.amazonaws.com/"},
      {.name = "dual-stack aws-cn",
       .region = "cn-northwest-1",
       .bucket = "bucket-name",
       .dualstack = true,
       .url = "https://bucket-name.s3.dualstack.cn-northwest-1.amazonaws.com.cn/"},
      {.name = "FIPS and dual-stack",
       .region = "us-east-2",
       .bucket = "bucket-name",
       .fips = true,
       .dualstack = true,
       .url = "https://bucket-name.s3-fips.dualstack.us-east-2.amazonaws.com/"},
      {.name = "FIPS and dual-stack path-style",
       .region = "us-east-2",
       .bucket = "bucket-name",
       .fips = true,
       .dualstack = true,
       .path_style = true,
       .url = "https://s3-fips.dualstack.us-east-2.amazonaws.com/bucket-name"},
      // Virtual-hosted or path-style.
      {.name = "forced path-style",
       .region = "us-west-2",
       .bucket = "bucket-name",
       .path_style = true,
       .url = "https://s3.us-west-2.amazonaws.com/bucket-name"},
      {.name = "path-style wins over virtual",
       .region = "us-west-2",
       .bucket = "bucket-name",
       .path_style = true,
       .url = "https://s3.us-west-2.amazonaws.com/bucket-name"},
      {.name = "forced virtual still needs a hostable bucket",
       .region = "us-west-2",
       .bucket = "bucket.name",
       .url = "https://s3.us-west-2.amazonaws.com/bucket.name"},
      {.name = "three characters are hostable",
       .region = "us-east-1",
       .bucket = "aaa",
       .url = "https://aaa.s3.us-east-1.amazonaws.com/"},
      {.name = "two characters are not",
       .region = "us-east-1",
       .bucket = "aa",
       .url = "https://s3.us-east-1.amazonaws.com/aa"},
      {.name = "63 characters are hostable",
       .region = "us-east-1",
       .bucket = kLong63,
       .url = "https://" + kLong63 + ".s3.us-east-1.amazonaws.com/"},
      {.name = "64 characters are not",
       .region = "us-east-1",
       .bucket = kLong64,
       .url = "https://s3.us-east-1.amazonaws.com/" + kLong64},
      {.name = "upper case",
       .region = "us-east-1",
       .bucket = "BucketName",
       .url = "https://s3.us-east-1.amazonaws.com/BucketName"},
      {.name = "underscore",
       .region = "us-east-1",
       .bucket = "99_ab",
       .url = "https://s3.us-east-1.amazonaws.com/99_ab"},
      {.name = "leading dash",
       .region = "us-east-1",
       .bucket = "-bucket",
       .url = "https://s3.us-east-1.amazonaws.com/-bucket"},
      {.name = "trailing dash",
       .region = "us-east-1",
       .bucket = "bucket-",
       .url = "https://s3.us-east-1.amazonaws.com/bucket-"},
      {.name = "dots on https",
       .region = "us-east-1",
       .bucket = "bucket.name",
       .url = "https://s3.us-east-1.amazonaws.com/bucket.name"},
      {.name = "space is URI-encoded",
       .region = "us-east-1",
       .bucket = "bucket name",
       .url = "https://s3.us-east-1.amazonaws.com/bucket%20name"},
      {.name = "reserved character is URI-encoded",
       .region = "us-east-1",
       .bucket = "bucket!",
       .url = "https://s3.us-east-1.amazonaws.com/bucket%21"},
      {.name = "unreserved characters stay",
       .region = "us-east-1",
       .bucket = "A~b_c.d-e",
       .url = "https://s3.us-east-1.amazonaws.com/A~b_c.d-e"},
      {.name = "non-ASCII is encoded byte by byte",
       .region = "us-east-1",
       .bucket = "b\xC3\xA4r",
       .url = "https://s3.us-east-1.amazonaws.com/b%C3%A4r"},
      // Custom endpoints.
      {.name = "IPv4 endpoint forces path-style",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://127.0.0.1:9000",
       .url = "http://127.0.0.1:9000/bucket"},
      {.name = "IPv4 endpoint on https",
       .region = "us-east-1",
       .bucket = "bucketname",
       .endpoint = "https://123.123.0.1",
       .url = "https://123.123.0.1/bucketname"},
      {.name = "IPv4 endpoint ignores forced virtual",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://127.0.0.1",
       .url = "http://127.0.0.1/bucket"},
      {.name = "IPv6 endpoint forces path-style",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://[::1]:9000",
       .url = "http://[::1]:9000/bucket"},
      {.name = "IPv6 endpoint default port",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "https://[fd00::1]",
       .url = "https://[fd00::1]/bucket"},
      {.name = "host name endpoint is virtual-hosted",
       .region = "us-east-1",
       .bucket = "my-bucket",
       .endpoint = "http://localhost:9000",
       .url = "http://my-bucket.localhost:9000/"},
      {.name = "host name endpoint with forced path-style",
       .region = "us-east-1",
       .bucket = "my-bucket",
       .endpoint = "http://localhost:9000",
       .path_style = true,
       .url = "http://localhost:9000/my-bucket"},
      {.name = "dots are hostable on http",
       .region = "us-east-1",
       .bucket = "bucket.name",
       .endpoint = "http://example.com",
       .url = "http://bucket.name.example.com/"},
      {.name = "dots are not hostable on https",
       .region = "us-east-1",
       .bucket = "bucket.name",
       .endpoint = "https://example.com",
       .url = "https://example.com/bucket.name"},
      {.name = "each dotted label must be hostable",
       .region = "us-east-1",
       .bucket = "a.bucket",
       .endpoint = "http://example.com",
       .url = "http://example.com/a.bucket"},
      {.name = "no dash next to a dot",
       .region = "us-east-1",
       .bucket = "bucket-.name",
       .endpoint = "http://example.com",
       .url = "http://example.com/bucket-.name"},
      {.name = "IPv4-shaped bucket is never hostable",
       .region = "us-east-1",
       .bucket = "192.168.100.200",
       .endpoint = "http://example.com",
       .url = "http://example.com/192.168.100.200"},
      {.name = "default http port is left out",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://example.com:80",
       .url = "http://bucket.example.com/"},
      {.name = "default https port is left out",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "https://example.com:443",
       .url = "https://bucket.example.com/"},
      {.name = "port 80 on https is kept",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "https://example.com:80",
       .url = "https://bucket.example.com:80/"},
      {.name = "base path, path-style",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://host:9000/base",
       .path_style = true,
       .url = "http://host:9000/base/bucket"},
      {.name = "base path with slash, path-style",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://host:9000/base/",
       .path_style = true,
       .url = "http://host:9000/base/bucket"},
      {.name = "root path, path-style",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://127.0.0.1:9000/",
       .url = "http://127.0.0.1:9000/bucket"},
      {.name = "base path, virtual-hosted",
       .region = "us-east-1",
       .bucket = "bucket",
       .endpoint = "http://host:9000/base",
       .url = "http://bucket.host:9000/base"},
      {.name = "VPC endpoint",
       .region = "us-west-2",
       .bucket = "bucketname",
       .endpoint = "http://control.vpce-1a2b3c4d-5e6f.s3.us-west-2.vpce.amazonaws.com/foo",
       .url = "http://bucketname.control.vpce-1a2b3c4d-5e6f.s3.us-west-2.vpce.amazonaws.com/foo"},
      {.name = "custom endpoint path-style encodes the bucket",
       .region = "aws-global",
       .bucket = "bucket!",
       .endpoint = "http://foo.com",
       .url = "http://foo.com/bucket%21",
       .signing = "us-east-1"},
      {.name = "custom endpoint signs for the configured region",
       .region = "eu-central-1",
       .bucket = "bucket",
       .endpoint = "http://127.0.0.1:9000",
       .url = "http://127.0.0.1:9000/bucket"},
  };
  for (const ResolveCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto endpoint = resolve_endpoint(params_of(c));
    // Both checks below dereference the endpoint, so the test cannot go on without one.
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(url_of(*endpoint), c.url);
    // The signing region equals the requested region unless the case says otherwise. The exception
    // is aws-global, which is no real region and signs as us-east-1, with a custom endpoint too.
    EXPECT_EQ(endpoint->signing_region, c.signing.empty() ? c.region : c.signing);
  }
}

// The address to connect to and the Host header follow different rules, so both are checked apart
// from the assembled URL.
TEST(ResolveEndpoint, SeparatesConnectHostFromHostHeader) {
  struct Case {
    std::string_view name;
    // When empty, the AWS host for us-east-1 is expected.
    std::string_view endpoint;
    std::string_view bucket;
    // The name or address to connect to, without brackets or port.
    std::string_view host;
    // Always filled in here, unlike the optional port of the parsed URL: a missing one comes from
    // the scheme, 443 for https and 80 for http.
    std::uint16_t port;
    // What the server sees: IPv6 addresses get their brackets back, and the port appears only if
    // it is not the scheme's default.
    std::string_view host_header;
  };
  const Case kCases[] = {
      {"AWS", "", "bucket", "bucket.s3.us-east-1.amazonaws.com", 443,
       "bucket.s3.us-east-1.amazonaws.com"},
      {"IPv6 has brackets in the header only", "http://[::1]:9000", "bucket", "::1", 9000,
       "[::1]:9000"},
      {"IPv6 default port", "http://[::1]", "bucket", "::1", 80, "[::1]"},
      {"IPv4 custom port", "http://127.0.0.1:9000", "bucket", "127.0.0.1", 9000, "127.0.0.1:9000"},
      {"https default port from scheme", "https://example.com", "bucket", "bucket.example.com", 443,
       "bucket.example.com"},
      {"http default port from scheme", "http://example.com", "bucket", "bucket.example.com", 80,
       "bucket.example.com"},
      {"explicit default port", "http://example.com:80", "bucket", "bucket.example.com", 80,
       "bucket.example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The views in this temporary point into the current case, and params_of copies them before it
    // is gone. The fields left out keep their defaults, so FIPS, dual-stack and forced path-style
    // are off.
    auto endpoint = resolve_endpoint(params_of(ResolveCase{
        .name = c.name, .region = "us-east-1", .bucket = c.bucket, .endpoint = c.endpoint}));
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->host_header, c.host_header);
  }
}

// Several cases break more than one rule on purpose. The error they expect fixes the order of the
// checks, which callers can notice through the message.
TEST(ResolveEndpoint, RefusesImpossibleCombinationsInRuleOrder) {
  struct Case {
    // Only the input fields matter here; the expected URL and signing region stay empty and are
    // not compared.
    ResolveCase params;
    std::string_view error;
  };
  // Checked ahead of the FIPS rule: a custom endpoint with both flags set reports dual-stack.
  constexpr std::string_view kDualStackCustom =
      "Cannot set dual-stack in combination with a custom endpoint.";
  // Checked ahead of the region: an empty region together with FIPS and a custom endpoint still
  // reports this error.
  constexpr std::string_view kFipsCustom = "A custom endpoint cannot be combined with FIPS";
  // An empty region has its own message, separate from a malformed one, and comes before the
  // bucket check when both are empty.
  constexpr std::string_view kNoRegion = "A region must be set when sending requests to S3.";
  // Applies to custom endpoints as well. Their host does not contain the region, but requests are
  // still signed for it.
  constexpr std::string_view kBadRegion = "Invalid region: region was not a valid DNS name.";
  // The aws-cn cases have no custom endpoint, so they get past the first two rules and fail on the
  // partition, with or without dual-stack. They use a region of the full cn-north-1 shape, since
  // cn-north alone would count as the aws partition.
  const Case kCases[] = {
      {{.name = "dual-stack with custom endpoint",
        .region = "us-east-1",
        .bucket = "b",
        .endpoint = "http://127.0.0.1",
        .dualstack = true},
       kDualStackCustom},
      {{.name = "dual-stack is checked before FIPS",
        .region = "us-east-1",
        .bucket = "b",
        .endpoint = "http://127.0.0.1",
        .fips = true,
        .dualstack = true},
       kDualStackCustom},
      {{.name = "FIPS with custom endpoint",
        .region = "us-east-1",
        .bucket = "b",
        .endpoint = "http://127.0.0.1",
        .fips = true},
       kFipsCustom},
      {{.name = "custom endpoint checks come before the region",
        .region = "",
        .bucket = "b",
        .endpoint = "http://127.0.0.1",
        .fips = true},
       kFipsCustom},
      {{.name = "FIPS in aws-cn", .region = "cn-north-1", .bucket = "b", .fips = true},
       "Partition does not support FIPS"},
      {{.name = "FIPS in aws-cn with dual-stack",
        .region = "cn-north-1",
        .bucket = "b",
        .fips = true,
        .dualstack = true},
       "Partition does not support FIPS"},
      {{.name = "no region", .region = "", .bucket = "bucket"}, kNoRegion},
      {{.name = "no region with a custom endpoint",
        .region = "",
        .bucket = "bucket",
        .endpoint = "http://127.0.0.1"},
       kNoRegion},
      {{.name = "region checked before bucket", .region = "", .bucket = ""}, kNoRegion},
      {{.name = "region with a dot", .region = "us-east-1.evil.com", .bucket = "bucket"},
       kBadRegion},
      {{.name = "region with a slash", .region = "us-east-1/", .bucket = "bucket"}, kBadRegion},
      {{.name = "region with a space", .region = "us east 1", .bucket = "bucket"}, kBadRegion},
      {{.name = "region starting with a dash", .region = "-us-east-1", .bucket = "bucket"},
       kBadRegion},
      {{.name = "invalid region with a custom endpoint",
        .region = "a_b",
        .bucket = "bucket",
        .endpoint = "http://127.0.0.1"},
       kBadRegion},
      {{.name = "empty bucket", .region = "us-east-1", .bucket = ""}, "A bucket name must be set."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params.name);
    auto endpoint = resolve_endpoint(params_of(c.params));
    // The streamed URL is evaluated only if the assertion fails, which is when the result does
    // hold an endpoint to dereference.
    ASSERT_FALSE(endpoint) << url_of(*endpoint);
    // Compares the full text, so any rewording of a message has to be made here as well.
    EXPECT_EQ(endpoint.error(), c.error);
  }
}

}  // namespace
}  // namespace s3
