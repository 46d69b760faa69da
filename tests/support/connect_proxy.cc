// SPDX-License-Identifier: Apache-2.0
#include "support/connect_proxy.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "s3/crypto.h"
#include "support/loopback_service.h"

namespace corvane_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// Makes each awaited operation return its error code as the first element of a tuple instead of
// throwing, so a closed connection is an ordinary branch in the coroutines below.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// `extra` goes in among the headers as it is, so it must be whole lines that each end in CRLF. The
// answer announces a close, and callers end the session after sending it.
std::string answer(unsigned status, const std::string& reason, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Copies one direction until reading or writing fails. Bytes that arrive together with an error
// are still passed on, because n is looked at before ec. Both sockets are held by reference and
// must outlive the coroutine.
net::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> data{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(data), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await net::async_write(to, net::buffer(data.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // Closes only the sending side: the peer sees the end of the stream, while the other direction
  // can still deliver its data.
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ConnectProxy::Impl {
  explicit Impl(ProxyOptions opts) : options(std::move(opts)) {}

  ProxyOptions options;

  mutable std::mutex mutex;
  std::vector<ProxyRequest> requests;
  std::atomic<std::size_t> tunnels{0};
  std::atomic<std::size_t> forwarded{0};
  // Last, so destroyed first: the suspended sessions it holds refer to the members above.
  LoopbackService service;

  // The destination must equal a route's key exactly, port included. No name is ever looked up: a
  // match gives a loopback port, and anything else ends in a 502.
  std::optional<std::uint16_t> route(const std::string& destination) const {
    const auto it = options.routes.find(destination);
    if (it == options.routes.end()) return std::nullopt;
    return it->second;
  }

  // Callers may pass a temporary string, since it lives until the end of the expression that
  // awaits this call.
  net::awaitable<bool> write(tcp::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes), kTuple);
    co_return !ec;
  }

  net::awaitable<std::optional<tcp::socket>> connect_upstream(std::uint16_t upstream_port) {
    tcp::socket upstream(service.io());
    auto [ec] = co_await upstream.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), upstream_port), kTuple);
    if (ec) co_return std::nullopt;
    // Relay each piece as it comes, as a proxy does, without waiting to fill a segment.
    boost::system::error_code ignored;
    upstream.set_option(tcp::no_delay(true), ignored);
    co_return std::move(upstream);
  }

  // The upstream connection is made before the 200 is sent, so an unknown or unreachable
  // destination can still be answered with 502.
  net::awaitable<void> tunnel(tcp::socket& client, beast::flat_buffer& buffer,
                              const std::string& destination) {
    const auto upstream_port = route(destination);
    if (!upstream_port) {
      co_await write(client, answer(502, "Bad Gateway"));
      co_return;
    }
    auto upstream = co_await connect_upstream(*upstream_port);
    if (!upstream) {
      co_await write(client, answer(502, "Bad Gateway"));
      co_return;
    }
    if (!co_await write(client, "HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
    tunnels.fetch_add(1);
    // The read of the CONNECT request may have taken in bytes that follow it, such as the start of
    // a TLS handshake. They must go upstream before the pumps start, or the tunnel would lose its
    // beginning.
    if (buffer.size() > 0) {
      auto [ec, n] = co_await net::async_write(*upstream, buffer.data(), kTuple);
      if (ec) co_return;
      buffer.consume(buffer.size());
    }
    // Waits for both directions, so a client that has finished sending still receives the rest of
    // the response.
    co_await (pump(client, *upstream) && pump(*upstream, client));
  }

  // Relays one absolute-form request on a fresh upstream connection; false ends the session.
  net::awaitable<bool> relay(tcp::socket& client, http::request<http::string_body> request) {
    const std::string target(request.target());
    const std::string scheme = "http://";
    if (!target.starts_with(scheme)) {
      co_await write(client, answer(400, "Bad Request"));
      co_return false;
    }
    const std::size_t slash = target.find('/', scheme.size());
    std::string authority = target.substr(scheme.size(), slash - scheme.size());
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    // Route keys carry a port, so a missing one becomes 80. The colons within a bare IPv6 literal
    // are not port separators: "[::1]" becomes "[::1]:80".
    if (authority.rfind(':') == std::string::npos || authority.ends_with(']')) authority += ":80";
    const auto upstream_port = route(authority);
    std::optional<tcp::socket> upstream;
    if (upstream_port) upstream = co_await connect_upstream(*upstream_port);
    if (!upstream) {
      co_await write(client, answer(502, "Bad Gateway"));
      co_return false;
    }
    // Must be read before the request is rewritten to close its upstream connection; the client's
    // own wish decides the response header and whether the session goes on.
    const bool keep_alive = request.keep_alive();
    request.target(path);
    // These headers are meant for the proxy itself, and the credentials must not travel on to the
    // upstream server.
    request.erase(http::field::proxy_authorization);
    request.erase("Proxy-Connection");
    request.keep_alive(false);
    auto [wec, written] = co_await http::async_write(*upstream, request, kTuple);
    if (wec) co_return false;
    beast::flat_buffer upstream_buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [rec, read] = co_await http::async_read(*upstream, upstream_buffer, parser, kTuple);
    // The response is read whole before any of it is relayed, so a failure here can still become a
    // clean 502.
    if (rec) {
      co_await write(client, answer(502, "Bad Gateway"));
      co_return false;
    }
    forwarded.fetch_add(1);
    auto response = parser.release();
    response.keep_alive(keep_alive);
    auto [cec, sent] = co_await http::async_write(client, response, kTuple);
    co_return !cec && keep_alive;
  }

  net::awaitable<void> session(tcp::socket client) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(1 << 20);
      auto [ec, n] = co_await http::async_read(client, buffer, parser, kTuple);
      if (ec) co_return;
      auto request = parser.release();
      ProxyRequest seen{std::string(request.method_string()), std::string(request.target()),
                        std::nullopt, std::nullopt};
      if (const auto it = request.find(http::field::proxy_authorization); it != request.end()) {
        seen.authorization = std::string(it->value());
      }
      if (const auto it = request.find(http::field::host); it != request.end()) {
        seen.host = std::string(it->value());
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(seen);
      }
      if (options.basic_auth &&
          seen.authorization !=
              "Basic " + s3::base64(options.basic_auth->first + ":" + options.basic_auth->second)) {
        co_await write(client, answer(407, "Proxy Authentication Required",
                                      "Proxy-Authenticate: Basic realm=\"corvane-test\"\r\n"));
        co_return;
      }
      if (request.method() == http::verb::connect) {
        if (options.connect_answer) {
          if (const auto scripted = options.connect_answer(seen)) {
            if (scripted->stall) {
              net::steady_timer forever(service.io(), net::steady_timer::time_point::max());
              co_await forever.async_wait(kTuple);
            } else if (!scripted->bytes.empty()) {
              co_await write(client, scripted->bytes);
            }
            co_return;
          }
        }
        co_await tunnel(client, buffer, seen.target);
        co_return;
      }
      if (!co_await relay(client, std::move(request))) co_return;
    }
  }
};

ConnectProxy::ConnectProxy(ProxyOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  auto& impl = *impl_;
  impl.service.start(
      [&impl](tcp::socket socket, std::size_t) { return impl.session(std::move(socket)); });
}

ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const { return impl_->service.port(); }

// Credentials are inserted as given, so reserved characters must already be percent-encoded. With
// an empty user the password is ignored.
std::string ConnectProxy::url(const std::string& user, const std::string& password) const {
  const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
  return "http://" + credentials + address();
}

std::string ConnectProxy::address() const {
  return "127.0.0.1:" + std::to_string(impl_->service.port());
}

// Returns a copy, which stays valid while sessions add more requests.
std::vector<ProxyRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ConnectProxy::tunnels() const { return impl_->tunnels.load(); }
std::size_t ConnectProxy::forwarded() const { return impl_->forwarded.load(); }
std::size_t ConnectProxy::connections() const { return impl_->service.connections(); }

}  // namespace corvane_test
