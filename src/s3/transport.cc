// SPDX-License-Identifier: Apache-2.0
#include "s3/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>

#include "s3/ascii.h"

namespace s3 {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using namespace net::experimental::awaitable_operators;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Beast reads into whatever room the buffer has; starting with room for a whole listing page
// turns ~30 small reads per page into one or two.
constexpr std::size_t kReadBufferSize = 64 * 1024;

std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", std::chrono::duration<double>(d).count());
  return buf;
}

std::string origin_text(const Origin& o) {
  const bool v6 = o.host.find(':') != std::string::npos;
  return (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

using Endpoints = std::vector<tcp::endpoint>;

// Name resolution runs getaddrinfo on a helper thread that cannot be interrupted, so the wait
// for its answer is raced against the deadline instead; a late answer is dropped.
net::awaitable<boost::system::result<Endpoints>> resolve(
    const Origin& origin, std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(origin.host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(address, origin.port)};

  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)>;
  struct State {
    explicit State(const net::any_io_executor& ex) : resolver(ex), answer(ex, 1) {}
    tcp::resolver resolver;
    Channel answer;
  };
  auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  state->resolver.async_resolve(
      origin.host, std::to_string(origin.port), tcp::resolver::numeric_service,
      [state](const boost::system::error_code& rec, const tcp::resolver::results_type& results) {
        Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        state->answer.try_send(rec, std::move(endpoints));
      });
  net::steady_timer timer(executor, deadline);
  auto first = co_await (state->answer.async_receive(kTuple) || timer.async_wait(kTuple));
  if (first.index() == 1) co_return boost::system::error_code(net::error::timed_out);
  auto [rec, endpoints] = std::get<0>(std::move(first));
  if (rec) co_return rec;
  co_return std::move(endpoints);
}

// Why a TLS handshake failed, in words an operator can act on.
std::string tls_failure_reason(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace

// The TLS context is built on the first https connection: creating it and loading a trust
// store costs tens of milliseconds that a run which never speaks TLS should not pay.
class TlsConfig {
 public:
  explicit TlsConfig(std::optional<std::string> ca_bundle) : ca_bundle_(std::move(ca_bundle)) {}

  /// The context, or why it cannot be built.
  boost::system::result<ssl::context*, std::string> context() {
    std::call_once(once_, [this] { build(); });
    if (!problem_.empty()) return problem_;
    return &*context_;
  }

 private:
  void build() {
    context_.emplace(ssl::context::tls_client);
    boost::system::error_code ec;
    context_->set_verify_mode(ssl::verify_peer, ec);
    if (ca_bundle_) {
      context_->load_verify_file(*ca_bundle_, ec);
      if (ec) problem_ = "cannot use the CA bundle " + *ca_bundle_ + ": " + ec.message();
      return;
    }
    // Without SSL_CERT_FILE or SSL_CERT_DIR, the hashed certificate directory is used on its own:
    // it holds the same CAs as the bundle file, but certificates are read only when a chain
    // needs them instead of parsing the whole bundle up front.
    const char* default_dir = X509_get_default_cert_dir();
    if (std::getenv("SSL_CERT_FILE") == nullptr && std::getenv("SSL_CERT_DIR") == nullptr &&
        has_hashed_certificates(default_dir)) {
      context_->add_verify_path(default_dir, ec);
    } else {
      context_->set_default_verify_paths(ec);
    }
    if (ec) problem_ = "cannot load the system trust store: " + ec.message();
  }

  static bool has_hashed_certificates(const char* dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 10 && name[8] == '.' && name[9] == '0') return true;
    }
    return false;
  }

  std::optional<std::string> ca_bundle_;
  std::once_flag once_;
  std::optional<ssl::context> context_;
  std::string problem_;
};

struct Transport::Connection {
  using Plain = beast::tcp_stream;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  explicit Connection(Plain&& plain) : stream(std::in_place_type<Plain>, std::move(plain)) {
    buffer.reserve(kReadBufferSize);
  }
  Connection(Plain&& plain, ssl::context& context)
      : stream(std::in_place_type<Tls>, std::move(plain), context) {
    buffer.reserve(kReadBufferSize);
  }

  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream);
  }

  std::variant<Plain, Tls> stream;
  beast::flat_buffer buffer;
  bool reused = false;
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

boost::system::result<std::shared_ptr<TlsConfig>, std::string> make_tls_config(
    const std::optional<std::string>& ca_bundle) {
  if (ca_bundle) {
    // Checked now so that a wrong path is a configuration error, not a failure of every request.
    std::ifstream file(*ca_bundle);
    std::string first_line;
    if (!file || !std::getline(file, first_line)) {
      return "cannot read the CA bundle " + *ca_bundle;
    }
  }
  return std::make_shared<TlsConfig>(ca_bundle);
}

boost::system::result<std::shared_ptr<Transport>, std::string> Transport::create(
    net::any_io_executor executor, TransportOptions options) {
  if (options.origin.scheme == "https") {
    if (!options.tls) return std::string("https needs TLS settings");
  } else if (options.origin.scheme != "http") {
    return "unsupported URL scheme \"" + options.origin.scheme + "\"";
  }
  return std::shared_ptr<Transport>(new Transport(std::move(executor), std::move(options)));
}

Transport::Transport(net::any_io_executor executor, TransportOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

Transport::~Transport() = default;

std::unique_ptr<Transport::Connection> Transport::take_idle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void Transport::put_idle(std::unique_ptr<Connection> connection) {
  connection->reused = true;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

net::awaitable<Result<std::unique_ptr<Transport::Connection>>> Transport::connect() {
  const Origin& origin = options_.origin;
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
  const auto timed_out = [&] {
    return make_error(ErrorCategory::kTimeout, "connecting to " + origin_text(origin) +
                                                   " timed out after " +
                                                   seconds_text(options_.connect_timeout));
  };

  auto endpoints = co_await resolve(origin, deadline);
  if (!endpoints) {
    co_return endpoints.error() == net::error::timed_out
        ? timed_out()
        : make_error(ErrorCategory::kDispatchFailure,
                     "cannot resolve " + origin.host + ": " + endpoints.error().message());
  }

  beast::tcp_stream plain(net::make_strand(executor_));
  plain.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await plain.async_connect(*endpoints, kTuple);
  if (connect_ec == beast::error::timeout) co_return timed_out();
  if (connect_ec) {
    co_return make_error(ErrorCategory::kDispatchFailure,
                         "cannot connect to " + origin_text(origin) + ": " + connect_ec.message());
  }
  connections_opened_.fetch_add(1);
  plain.socket().set_option(tcp::no_delay(true));

  if (!options_.tls) {
    plain.expires_never();
    co_return std::make_unique<Connection>(std::move(plain));
  }

  auto context = options_.tls->context();
  if (!context) co_return make_error(ErrorCategory::kDispatchFailure, context.error());
  auto connection = std::make_unique<Connection>(std::move(plain), **context);
  auto& stream = std::get<Connection::Tls>(connection->stream);
  SSL* ssl_handle = stream.native_handle();
  if (is_ip_literal(origin.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), origin.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_handle, origin.host.c_str());
    SSL_set1_host(ssl_handle, origin.host.c_str());
  }
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec == beast::error::timeout) co_return timed_out();
  if (handshake_ec) {
    Error error = make_error(ErrorCategory::kDispatchFailure,
                             "TLS handshake with " + origin_text(origin) +
                                 " failed: " + tls_failure_reason(ssl_handle, handshake_ec));
    error.certificate_refused = SSL_get_verify_result(ssl_handle) != X509_V_OK;
    co_return error;
  }
  connection->lowest().expires_never();
  co_return connection;
}

namespace {

struct Exchange {
  Result<HttpResponse> result = make_error(ErrorCategory::kDispatchFailure, "");
  bool keep_alive = false;
  bool nothing_received = false;  // failed before a byte of response: safe to resend
};

bool is_closed_connection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == ssl::error::stream_truncated;
}

template <class Stream>
net::awaitable<Exchange> exchange(Stream& stream, beast::flat_buffer& buffer,
                                  const HttpRequest& request, const TransportOptions& options) {
  Exchange out;
  const std::string where = origin_text(options.origin);

  http::request<http::empty_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  for (const auto& h : request.headers) message.insert(h.name, h.value);

  beast::get_lowest_layer(stream).expires_after(options.read_timeout);
  const auto timed_out = [&] {
    return make_error(ErrorCategory::kTimeout, "no complete response from " + where + " within " +
                                                   seconds_text(options.read_timeout));
  };

  auto [write_ec, written] = co_await http::async_write(stream, message, kTuple);
  if (write_ec) {
    out.nothing_received = true;
    if (write_ec == beast::error::timeout) {
      out.result = timed_out();
    } else {
      Error e = make_error(ErrorCategory::kDispatchFailure,
                           "sending the request to " + where + " failed: " + write_ec.message());
      e.connection_broken = true;
      out.result = std::move(e);
    }
    co_return out;
  }

  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.body_limit);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  beast::get_lowest_layer(stream).expires_never();
  if (read_ec) {
    const bool got_some = parser.got_some();
    out.nothing_received = !got_some;
    if (read_ec == beast::error::timeout) {
      out.result = timed_out();
    } else if (!got_some && is_closed_connection(read_ec)) {
      Error e = make_error(ErrorCategory::kDispatchFailure,
                           "connection to " + where + " closed before a response arrived (" +
                               read_ec.message() + ")");
      e.connection_broken = true;
      out.result = std::move(e);
    } else if (!got_some) {
      out.result = make_error(ErrorCategory::kDispatchFailure,
                              "receiving from " + where + " failed: " + read_ec.message());
    } else if (read_ec == http::error::body_limit) {
      out.result = make_error(ErrorCategory::kResponseError,
                              "response body from " + where + " exceeds the limit of " +
                                  std::to_string(options.body_limit) + " bytes");
    } else if (read_ec == http::error::partial_message || is_closed_connection(read_ec)) {
      Error e = make_error(ErrorCategory::kResponseError,
                           "connection to " + where + " broke while reading the response (" +
                               read_ec.message() + ")");
      e.connection_broken = true;
      out.result = std::move(e);
    } else {
      out.result = make_error(ErrorCategory::kResponseError,
                              "malformed HTTP response from " + where + ": " + read_ec.message());
    }
    co_return out;
  }

  auto& msg = parser.get();
  HttpResponse response;
  response.status = msg.result_int();
  response.reason = std::string(msg.reason());
  response.headers.reserve(16);
  for (const auto& field : msg) {
    response.headers.push_back(
        Header{std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(msg.body());
  out.keep_alive = msg.keep_alive();
  out.result = std::move(response);
  co_return out;
}

}  // namespace

net::awaitable<Result<HttpResponse>> Transport::send(HttpRequest request) {
  // A kept connection may have been closed by the server between requests. That shows as a
  // failure before any response byte (the write or the first read fails), so the request is sent
  // again once, on a fresh connection. Checking the socket before each reuse would cost a system
  // call per request and could still race with the close.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> connection = round == 0 ? take_idle() : nullptr;
    if (!connection) {
      auto connected = co_await connect();
      if (!connected) co_return connected.error();
      connection = std::move(*connected);
    }
    Exchange ex = co_await std::visit(
        [&](auto& stream) { return exchange(stream, connection->buffer, request, options_); },
        connection->stream);
    if (ex.result) {
      if (ex.keep_alive) put_idle(std::move(connection));
      co_return std::move(ex.result);
    }
    const bool resend = connection->reused && ex.nothing_received &&
                        ex.result.error().category != ErrorCategory::kTimeout && round == 0;
    if (!resend) co_return std::move(ex.result);
  }
}

}  // namespace s3
