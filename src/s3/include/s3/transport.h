// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/error.h"
#include "s3/http_response.h"
#include "s3/proxy.h"
#include "s3/tls.h"
#include "s3/types.h"

namespace s3 {

inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::milliseconds(3100);
inline constexpr std::chrono::nanoseconds kDefaultReadTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{16} << 20;
// How long a kept connection may sit idle before its socket is looked at for a close or unasked
// bytes before the next request. Servers close idle connections after seconds (5 s by default in
// Apache httpd and Node.js, longer in most others), so a close they do not announce within this
// time is one right after a response, which a look would catch only when it beats the next
// request; and a request that finds the connection closed is sent again at once either way.
// Between the pages of a listing a connection is idle for the time it takes to read a page.
inline constexpr std::chrono::nanoseconds kIdleBeforeLook = std::chrono::seconds(1);

/// Where a transport connects; one transport talks to one origin.
struct Origin {
  std::string scheme;  // "https" or "http"
  std::string host;    // name or IP literal, no brackets
  std::uint16_t port = 443;

  friend bool operator==(const Origin&, const Origin&) = default;
};

struct TransportOptions {
  Origin origin;
  std::shared_ptr<TlsConfig> tls;  // required for https
  std::optional<HttpProxy> proxy;  // connect through this proxy
  std::chrono::nanoseconds connect_timeout = kDefaultConnectTimeout;
  // Bounds one whole exchange (write the request, read the whole response), so a stalled server
  // can never hold a request longer than this.
  std::chrono::nanoseconds read_timeout = kDefaultReadTimeout;
  std::size_t body_limit = kDefaultBodyLimit;
};

struct HttpRequest {
  std::string method;
  std::string target;           // path and query as sent
  std::vector<Header> headers;  // Host included
};

/// HTTP/1.1 over TCP, with TLS (peer and host name verified, SNI set) for https, directly or
/// through an HTTP proxy. Keeps its connection alive and reuses it while every response is read
/// to its end and nothing else arrives; a kept connection that the server closed meanwhile is
/// replaced without surfacing an error. Bound to its executor, as the client that owns it.
class Transport {
 public:
  /// Sends nothing. Fails (with the reason) for a scheme other than http and https, or https
  /// without TLS settings.
  static Checked<std::shared_ptr<Transport>> create(boost::asio::any_io_executor executor,
                                                    TransportOptions options);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// One exchange. Failures are kConstructionFailure (a header holds CR, LF or NUL; nothing is
  /// sent), kDispatchFailure (nothing came back, or a proxy refused), kTimeout, or
  /// kResponseError (a response could not be read); an HTTP error status of the origin is not a
  /// failure here.
  /// The response is swapped into `response`, whose strings then hold the room the next one is
  /// read into; it is meaningful only when the call succeeds. Both must outlive the call.
  boost::asio::awaitable<Result<void>> send(const HttpRequest& request, HttpResponse& response);

  struct Connection;
  class Watchdog;
  struct Peer;

 private:
  Transport(boost::asio::any_io_executor executor, TransportOptions options);

  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect();

  boost::asio::any_io_executor executor_;
  TransportOptions options_;
  std::unique_ptr<Watchdog> watchdog_;  // the deadline of whatever I/O is under way
  std::unique_ptr<Connection> idle_;    // the kept connection, between requests
  std::unique_ptr<const Peer> peer_;    // who the transport talks to, for messages
};

}  // namespace s3
