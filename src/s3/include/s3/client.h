// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "s3/config.h"
#include "s3/credentials.h"
#include "s3/error.h"
#include "s3/list_objects_v2.h"

namespace s3 {

struct Endpoint;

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
class Client {
 public:
  /// Synchronous and sends nothing. Fails, with the reason, for a configuration the client
  /// cannot use: an access key id that cannot go into a header, an endpoint URL or proxy URL
  /// that does not parse, an invalid region, FIPS or dual-stack with a custom endpoint, a CA
  /// bundle that cannot be read or holds no certificate. The reason names the setting and where
  /// it came from.
  static Checked<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor,
                                                 ClientConfig config, SharedCredentials credentials,
                                                 Timing timing = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One ListObjectsV2 call: the page, or a failure, never an exception. `request` is read
  /// until the call completes, so it must outlive the awaitable (as it does when awaited at once):
  /// a listing sends the same request page after page, and taking it by value copied its
  /// strings each time.
  boost::asio::awaitable<Result<Page>> list_objects_v2(const ListObjectsV2Request& request);

  const std::optional<std::string>& region() const { return config_.region; }

 private:
  // What the client holds besides its configuration: the checked endpoint, TLS and proxy
  // settings, and its state as it runs (retry budget, signer, jitter, the kept connection).
  // Defined in client.cc, so that transport, TLS and crypto types stay inside the library.
  struct State;
  struct Route;
  struct Exchange;

  Client(boost::asio::any_io_executor executor, ClientConfig config, SharedCredentials credentials,
         Timing timing);

  Result<std::shared_ptr<const Endpoint>> endpoint_for(const std::string& bucket);
  Result<Route*> route_for(const Endpoint& endpoint);
  // The failure of the last attempt as the call returns it: how many attempts it took, then
  // advice for the common mistakes.
  Error given_up(Error error, int attempts, const ListObjectsV2Request& request);
  // The backoff before attempt `attempts` + 1.
  boost::asio::awaitable<void> wait_before_retry(int attempts);
  // One attempt; `step` tells which part of it is under way, for a failure that throws. Only
  // the exchange itself waits: what comes before and after it is done synchronously, by
  // prepare (the endpoint, the route, the signed request) and answer (the reply's page or
  // failure), so that their locals stay out of the coroutine's frame.
  boost::asio::awaitable<Result<Page>> attempt(const ListObjectsV2Request& request,
                                               ErrorCategory& step);
  Result<void> prepare(const ListObjectsV2Request& request, Exchange& exchange);
  Result<Page> answer(Result<void> sent, Exchange& exchange, ErrorCategory& step);
  std::chrono::system_clock::time_point now() const;
  double random01();

  boost::asio::any_io_executor executor_;
  ClientConfig config_;
  SharedCredentials credentials_;
  Timing timing_;
  std::unique_ptr<State> state_;
};

}  // namespace s3
