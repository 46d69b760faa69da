// SPDX-License-Identifier: Apache-2.0
#include "s3/imds.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "s3/endpoint.h"
#include "s3/host.h"
#include "s3/transport.h"
#include "text/ascii.h"

namespace s3 {
namespace {

namespace net = boost::asio;

// Asks the instance metadata service for the region in two requests over one transport: a PUT that
// obtains a token, then a GET that presents it. The order is fixed, since the second request
// carries the first one's reply. A check that fails on the way ends the lookup with nullopt and no
// reason, so the caller cannot tell a disabled service from a failed request. The limit below
// applies to the body of both replies.
constexpr std::size_t kImdsBodyLimit = 4096;

}  // namespace

net::awaitable<std::optional<std::string>> imds_region(ImdsSettings settings,
                                                       ImdsTimeouts timeouts) {
  if (settings.disabled) co_return std::nullopt;
  const auto url = parse_endpoint_url(settings.endpoint);
  if (!url) co_return std::nullopt;
  // IMDS is plain HTTP on a link-local or loopback address; TLS is never offered.
  if (url->scheme != "http") co_return std::nullopt;

  Origin origin{url->scheme, url->host, url->port.value_or(80)};
  const std::string host_header = authority(url->host, origin.port, 80);
  std::string base = url->path;
  while (!base.empty() && base.back() == '/') base.pop_back();

  TransportOptions options;
  options.origin = origin;
  options.connect_timeout = timeouts.connect;
  options.read_timeout = timeouts.exchange;
  options.body_limit = kImdsBodyLimit;
  auto transport = Transport::create(co_await net::this_coro::executor, std::move(options));
  if (!transport) co_return std::nullopt;

  HttpRequest token_request;
  token_request.method = "PUT";
  token_request.target = base + "/latest/api/token";
  token_request.headers = {Header{"host", host_header},
                           Header{"x-aws-ec2-metadata-token-ttl-seconds", "21600"},
                           Header{"content-length", "0"}};
  HttpResponse token;
  if (!co_await (*transport)->send(token_request, token) || token.status != 200) {
    co_return std::nullopt;
  }
  // The token goes into a header of the next request; one that could split it is no token.
  const std::string_view token_text = text::ascii::trim(token.body);
  if (token_text.empty() || text::ascii::has_control(token_text)) co_return std::nullopt;

  HttpRequest region_request;
  region_request.method = "GET";
  region_request.target = base + "/latest/meta-data/placement/region";
  region_request.headers = {Header{"host", host_header},
                            Header{"x-aws-ec2-metadata-token", std::string(token_text)}};
  HttpResponse region;
  if (!co_await (*transport)->send(region_request, region) || region.status != 200) {
    co_return std::nullopt;
  }
  std::string name(text::ascii::trim(region.body));
  if (!is_valid_region(name)) co_return std::nullopt;
  co_return name;
}

}  // namespace s3
