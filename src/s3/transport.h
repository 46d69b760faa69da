// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/error.h"
#include "s3/http_response.h"
#include "s3/types.h"

namespace s3 {

inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::milliseconds(3100);
inline constexpr std::chrono::nanoseconds kDefaultReadTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{16} << 20;

/// Where a transport connects; one transport talks to one origin.
struct Origin {
  std::string scheme;  // "https" or "http"
  std::string host;    // name or IP literal, no brackets
  std::uint16_t port = 443;

  friend bool operator==(const Origin&, const Origin&) = default;
};

/// An HTTP proxy between the client and its origin: https goes through a CONNECT tunnel, http is
/// sent to the proxy in absolute form.
struct HttpProxy {
  std::string host;  // name or IP literal, no brackets
  std::uint16_t port = 80;
  // The Proxy-Authorization value ("Basic ..."), if the proxy URL had credentials. Sent to the
  // proxy only; never part of a message.
  std::optional<std::string> authorization;

  /// "host:port", with brackets around an IPv6 literal: how messages name the proxy.
  std::string text() const;
};

/// The TLS settings shared by a client's connections: peer verification against the system trust
/// store or a CA bundle.
class TlsConfig;

struct TlsSettings {
  std::optional<std::string> ca_bundle;  // path of a PEM bundle that replaces the system store
  // How messages name the bundle, e.g. `AWS_CA_BUNDLE "/etc/ca.pem"`.
  std::string ca_bundle_name = "the CA bundle";
  // The system store: OpenSSL's bundle file and hashed directory, unless these override them
  // (as SSL_CERT_FILE and SSL_CERT_DIR do for every OpenSSL program).
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
};

/// A CA bundle larger than this is refused; real ones are a few hundred KiB.
inline constexpr std::size_t kMaxCaBundleBytes = std::size_t{16} << 20;

/// Builds the TLS settings. A CA bundle is read and parsed now, once: the error text (after the
/// bundle's name) says why it cannot be used: missing, unreadable, not a regular file, too
/// large, or without a certificate. The system store is loaded on the first https connection.
boost::system::result<std::shared_ptr<TlsConfig>, std::string> make_tls_config(
    const TlsSettings& settings);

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

/// HTTP/1.1 over TCP, with TLS (peer and host name verified, SNI set) for https. Keeps its
/// connection alive and reuses it while every response is read to its end and nothing else
/// arrives; a kept connection that the server closed meanwhile is replaced without surfacing an
/// error. Safe to use from several coroutines: each exchange takes a pooled connection or opens
/// another.
class Transport {
 public:
  /// Sends nothing. Fails (with the reason) for a scheme other than http and https, or https
  /// without TLS settings.
  static boost::system::result<std::shared_ptr<Transport>, std::string> create(
      boost::asio::any_io_executor executor, TransportOptions options);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// One exchange. Failures are kConstructionFailure (a header holds CR, LF or NUL; nothing is
  /// sent), kDispatchFailure (nothing came back), kTimeout, or kResponseError (a response could
  /// not be read); an HTTP error status is not a failure here.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  const TransportOptions& options() const { return options_; }
  /// Connections opened so far.
  std::size_t connections_opened() const { return connections_opened_.load(); }

  struct Connection;

 private:
  Transport(boost::asio::any_io_executor executor, TransportOptions options);

  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect();
  std::unique_ptr<Connection> take_idle();
  static bool is_quiet(Connection& connection);
  ResponseLimits limits() const { return {.body = options_.body_limit}; }
  void put_idle(std::unique_ptr<Connection> connection);

  boost::asio::any_io_executor executor_;
  TransportOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::atomic<std::size_t> connections_opened_{0};
};

}  // namespace s3
