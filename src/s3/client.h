// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "s3/config.h"
#include "s3/endpoint.h"
#include "s3/error.h"
#include "s3/list_objects_v2.h"
#include "s3/proxy.h"
#include "s3/retry.h"
#include "s3/transport.h"

namespace s3 {

class ListObjectsV2Paginator;

/// An S3 client. Each operation signs, picks the endpoint, sends over the client's kept-alive
/// connection, retries under the standard retry policy and parses the reply; callers see only
/// the final outcome. Shared by reference counting and usable from any thread.
class Client : public std::enable_shared_from_this<Client> {
 public:
  /// Synchronous and sends nothing. Fails, with the reason, for a configuration the client
  /// cannot use: no behaviour version, no credentials, an access key id that cannot go into a
  /// header, an endpoint URL, timeout or proxy URL that does not parse, an invalid region, FIPS
  /// or dual-stack with a custom endpoint, a CA bundle that cannot be read or holds no
  /// certificate. The reason names the setting and where it came from.
  static boost::system::result<std::shared_ptr<Client>, std::string> create(
      const SdkConfig& config);

  ~Client();

  /// One ListObjectsV2 call: a page or a failure, never an exception.
  boost::asio::awaitable<Result<ListObjectsV2Page>> list_objects_v2(
      ListObjectsV2Request request) const;

  /// The pages of a listing, following NextContinuationToken.
  ListObjectsV2Paginator list_objects_v2_pages(ListObjectsV2Request request) const;

  const std::optional<std::string>& region() const { return region_; }
  /// Connections opened by this client so far.
  std::size_t connections_opened() const;

 private:
  struct Private {};

 public:
  Client(Private, const SdkConfig& config);

 private:
  Result<std::shared_ptr<Transport>> transport_for(const Endpoint& endpoint) const;
  boost::asio::awaitable<Result<ListObjectsV2Page>> list_objects_v2_with_retries(
      ListObjectsV2Request request) const;
  boost::asio::awaitable<Result<ListObjectsV2Page>> attempt(
      const ListObjectsV2Request& request) const;
  // The steps of one attempt; `step` tells which one is under way.
  boost::asio::awaitable<Result<ListObjectsV2Page>> attempt_steps(
      const ListObjectsV2Request& request, ErrorCategory& step) const;
  std::chrono::system_clock::time_point now() const;
  double random01() const;

  std::optional<std::string> region_;
  SharedCredentials credentials_;
  ClientSettings settings_;
  std::optional<EndpointUrl> endpoint_url_;
  RetrySettings retry_;
  boost::asio::any_io_executor executor_;
  ClientHooks hooks_;
  std::shared_ptr<TlsConfig> tls_;
  std::optional<HttpProxy> proxy_;  // for the scheme of the client's endpoint
  NoProxy no_proxy_;
  std::chrono::nanoseconds connect_timeout_ = kDefaultConnectTimeout;
  std::chrono::nanoseconds read_timeout_ = kDefaultReadTimeout;

  mutable RetryQuota quota_;
  mutable std::mutex mutex_;
  mutable std::mt19937_64 random_;
  // One transport (and so one kept-alive connection) per origin; a client that lists one bucket
  // talks to one origin.
  mutable std::map<std::string, std::shared_ptr<Transport>> transports_;
};

}  // namespace s3
