// SPDX-License-Identifier: Apache-2.0
#include "s3/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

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

  Connection(Plain&& plain, const ResponseLimits& limits)
      : stream(std::in_place_type<Plain>, std::move(plain)), reader(limits) {}
  Connection(Plain&& plain, ssl::context& context, const ResponseLimits& limits)
      : stream(std::in_place_type<Tls>, std::move(plain), context), reader(limits) {}

  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream);
  }

  std::variant<Plain, Tls> stream;
  ResponseReader reader;
  std::string request_bytes;  // the request as written; its memory is kept for the next one
  bool reused = false;
};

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
    co_return std::make_unique<Connection>(std::move(plain), limits());
  }

  auto context = options_.tls->context();
  if (!context) co_return make_error(ErrorCategory::kDispatchFailure, context.error());
  auto connection = std::make_unique<Connection>(std::move(plain), **context, limits());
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

// A CR, LF or NUL would end a header line early and let the rest pass as another header, or as
// another request; nothing holding one is sent, wherever the text came from.
bool splits_a_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> unsafe_part(const HttpRequest& request) {
  if (splits_a_line(request.method)) return std::string("the method");
  if (splits_a_line(request.target)) return std::string("the request target");
  for (const auto& h : request.headers) {
    if (splits_a_line(h.name)) return "a header name (" + escape_one_line(h.name) + ")";
    if (splits_a_line(h.value)) return "the value of header " + h.name;
  }
  return std::nullopt;
}

void serialize(const HttpRequest& request, std::string& out) {
  out.clear();
  out += request.method;
  out += ' ';
  out += request.target;
  out += " HTTP/1.1\r\n";
  for (const auto& h : request.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
}

Error read_failure(const ResponseReader& reader, const boost::system::error_code& io_error,
                   const std::string& where, const TransportOptions& options) {
  const bool got_some = reader.got_some();
  const boost::system::error_code ec = io_error ? io_error : reader.error();
  if (!got_some && is_closed_connection(ec)) {
    Error e = make_error(
        ErrorCategory::kDispatchFailure,
        "connection to " + where + " closed before a response arrived (" + ec.message() + ")");
    e.connection_broken = true;
    return e;
  }
  if (!got_some && io_error) {
    return make_error(ErrorCategory::kDispatchFailure,
                      "receiving from " + where + " failed: " + ec.message());
  }
  if (ec == http::error::body_limit) {
    return make_error(ErrorCategory::kResponseError,
                      "response body from " + where + " exceeds the limit of " +
                          std::to_string(options.body_limit) + " bytes");
  }
  if (io_error || ec == http::error::partial_message) {
    Error e = make_error(
        ErrorCategory::kResponseError,
        "connection to " + where + " broke while reading the response (" + ec.message() + ")");
    e.connection_broken = true;
    return e;
  }
  return make_error(ErrorCategory::kResponseError,
                    "malformed HTTP response from " + where + ": " + ec.message());
}

// One request and its response. The response is read through the connection's reader, which
// bounds every part of it and skips interim responses; the deadline covers the whole exchange.
template <class Stream>
net::awaitable<Exchange> exchange(Stream& stream, Transport::Connection& connection,
                                  const TransportOptions& options) {
  Exchange out;
  const std::string where = origin_text(options.origin);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(options.read_timeout);
  const auto timed_out = [&] {
    return make_error(ErrorCategory::kTimeout, "no complete response from " + where + " within " +
                                                   seconds_text(options.read_timeout));
  };

  auto [write_ec, written] =
      co_await net::async_write(stream, net::buffer(connection.request_bytes), kTuple);
  if (write_ec) {
    lowest.expires_never();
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

  ResponseReader& reader = connection.reader;
  reader.reset();
  boost::system::error_code io_error;
  while (reader.state() == ResponseReader::State::kReading) {
    const auto room = reader.prepare();
    if (room.size() == 0) break;
    auto [read_ec, read] = co_await stream.async_read_some(room, kTuple);
    reader.commit(read);
    if (!read_ec || reader.state() != ResponseReader::State::kReading) continue;
    if (read_ec == net::error::eof) {
      reader.finish();
    } else {
      io_error = read_ec;
    }
    break;
  }
  lowest.expires_never();
  out.nothing_received = !reader.got_some();
  if (io_error == beast::error::timeout) {
    out.result = timed_out();
    co_return out;
  }
  if (reader.state() != ResponseReader::State::kDone) {
    out.result = read_failure(reader, io_error, where, options);
    co_return out;
  }
  // Bytes after the response were not asked for: the connection is out of step and is closed.
  out.keep_alive = reader.keep_alive() && reader.unread() == 0;
  out.result = reader.take();
  co_return out;
}

}  // namespace

bool Transport::is_quiet(Connection& connection) {
  if (auto* tls = std::get_if<Connection::Tls>(&connection.stream)) {
    SSL* ssl = tls->native_handle();
    // Records already taken off the socket but not yet read by the application.
    if (SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0) return false;
  }
  char byte = 0;
  const ssize_t n =
      ::recv(connection.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero is the server's close; anything read is a byte nobody asked for.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::awaitable<Result<HttpResponse>> Transport::send(HttpRequest request) {
  if (const auto part = unsafe_part(request)) {
    co_return make_error(ErrorCategory::kConstructionFailure,
                         "refusing to send a request: " + *part +
                             " holds a carriage return, line feed or NUL character");
  }
  // A kept connection is reused only when it is quiet: the server has neither closed it nor
  // sent anything since the last response. The server may still close it while the request is
  // on its way; that shows as a failure before any response byte (the write or the first read
  // fails), so the request is sent again once, on a fresh connection.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> connection = round == 0 ? take_idle() : nullptr;
    while (connection && !is_quiet(*connection)) connection = take_idle();
    if (!connection) {
      auto connected = co_await connect();
      if (!connected) co_return connected.error();
      connection = std::move(*connected);
    }
    serialize(request, connection->request_bytes);
    Exchange ex = co_await std::visit(
        [&](auto& stream) { return exchange(stream, *connection, options_); }, connection->stream);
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
