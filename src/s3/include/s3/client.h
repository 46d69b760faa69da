// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "s3/config.h"
#include "s3/credentials.h"
#include "s3/endpoint.h"
#include "s3/error.h"
#include "s3/list_objects_v2.h"
#include "s3/proxy.h"
#include "s3/retry.h"
#include "s3/signer.h"
#include "s3/transport.h"

namespace s3 {

class ListObjectsV2Paginator;

/// The client's time and chance: the clock that dates signatures, the wait between attempts and
/// the jitter of backoff. Empty members are the real ones; tests hand in ones that never sleep.
struct Timing {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  std::function<double()> random01;  // uniform in [0, 1)
};

/// An S3 client. Each operation signs, picks the endpoint, sends over the client's kept-alive
/// connection, retries under the standard retry policy and parses the reply; callers see only
/// the final outcome. Shared by reference counting.
///
/// Bound to its executor, the Asio way: every operation runs there, so nothing in it is shared
/// between threads and nothing needs a lock.
class Client : public std::enable_shared_from_this<Client> {
 public:
  /// Synchronous and sends nothing. Fails, with the reason, for a configuration the client
  /// cannot use: an access key id that cannot go into a header, an endpoint URL or proxy URL
  /// that does not parse, an invalid region, FIPS or dual-stack with a custom endpoint, a CA
  /// bundle that cannot be read or holds no certificate. The reason names the setting and where
  /// it came from.
  static boost::system::result<std::shared_ptr<Client>, std::string> create(
      boost::asio::any_io_executor executor, ClientConfig config, SharedCredentials credentials,
      Timing timing = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One ListObjectsV2 call: the page's entries go to `visitor` as the body is read, and the
  /// outcome is the rest of the page or a failure, never an exception. A failed call leaves the
  /// visitor as it was before the call, whatever its attempts saw.
  boost::asio::awaitable<Result<PageSummary>> list_objects_v2(ListObjectsV2Request request,
                                                              EntryVisitor& visitor) const;

  /// The same, with the page kept as values.
  boost::asio::awaitable<Result<ListObjectsV2Page>> list_objects_v2(
      ListObjectsV2Request request) const;

  /// The pages of a listing, following NextContinuationToken.
  ListObjectsV2Paginator list_objects_v2_pages(ListObjectsV2Request request) const;

  const std::optional<std::string>& region() const { return config_.region; }

 private:
  // The transport of one origin, and how failure lines name who answered.
  struct Route {
    std::shared_ptr<Transport> transport;
    std::string answered_by;     // "host:port", and " via proxy host:port"
    std::string proxy_variable;  // the variable that chose the proxy; empty when direct
  };

  Client(boost::asio::any_io_executor executor, ClientConfig config, SharedCredentials credentials,
         Timing timing);

  Result<Route> route_for(const Endpoint& endpoint) const;
  boost::asio::awaitable<Result<PageSummary>> list_objects_v2_with_retries(
      ListObjectsV2Request request, EntryVisitor& visitor) const;
  boost::asio::awaitable<Result<PageSummary>> attempt(const ListObjectsV2Request& request,
                                                      EntryVisitor& visitor) const;
  // The steps of one attempt; `step` tells which one is under way.
  boost::asio::awaitable<Result<PageSummary>> attempt_steps(const ListObjectsV2Request& request,
                                                            EntryVisitor& visitor,
                                                            ErrorCategory& step) const;
  std::chrono::system_clock::time_point now() const;
  double random01() const;

  boost::asio::any_io_executor executor_;
  ClientConfig config_;
  SharedCredentials credentials_;
  Timing timing_;
  std::optional<EndpointUrl> endpoint_url_;
  std::shared_ptr<TlsConfig> tls_;
  std::optional<HttpProxy> proxy_;  // for the scheme of the client's endpoint
  std::string proxy_variable_;      // the variable that chose proxy_
  NoProxy no_proxy_;

  // The client's state as it runs: the retry budget, the source of jitter, and one transport
  // (so one kept-alive connection) per origin; a client that lists one bucket talks to one.
  mutable RetryQuota quota_;
  mutable Signer signer_;
  mutable std::mt19937_64 random_;
  mutable std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace s3
