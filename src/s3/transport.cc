// SPDX-License-Identifier: Apache-2.0
#include "s3/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <variant>

#include "s3/host.h"
#include "text/ascii.h"
#include "text/escape.h"

namespace s3 {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A TCP socket that asks for an immediate acknowledgement of what it has read, instead of one
// after the delayed-ACK timer (~40 ms). A server that writes a response's head and body
// separately with Nagle's algorithm on (Ceph's gateway by default; tinyproxy in its tunnels)
// holds the body until the head is acknowledged. Asking (TCP_QUICKACK) acknowledges at once
// what has been read and leaves delayed-ACK mode until the socket next sends, so it is asked
// for before every read but the first of an answer: a read that follows a read left something
// unacknowledged, and a response that comes whole in one read, as most do, needs no ACK of its
// own, which the next request carries.
class QuickAckSocket : public tcp::socket {
 public:
  explicit QuickAckSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}

  /// A request has been sent: the next read is the first of its answer.
  void answer_follows() { first_of_answer_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!first_of_answer_) {
      const int on = 1;
      ::setsockopt(native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    first_of_answer_ = false;
    return tcp::socket::async_read_some(buffers, std::forward<Token>(token));
  }

 private:
  bool first_of_answer_ = false;
};

}  // namespace

struct Transport::Connection {
  using Plain = QuickAckSocket;
  using Tls = beast::ssl_stream<QuickAckSocket>;

  Connection(Plain&& plain, const ResponseLimits& limits)
      : stream(std::in_place_type<Plain>, std::move(plain)), reader(limits) {}
  Connection(Plain&& plain, ssl::context& context, const ResponseLimits& limits)
      : stream(std::in_place_type<Tls>, std::move(plain), context), reader(limits) {}

  tcp::socket& lowest() {
    return std::visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); }, stream);
  }

  std::variant<Plain, Tls> stream;
  ResponseReader reader;
  std::string request_bytes;  // the request as written; its memory is kept for the next one
  bool reused = false;
  std::chrono::steady_clock::time_point idle_since;  // when its last response was read
  bool between_exchanges = false;                    // every exchange on it was read to its end
  // The TLS session last handed to keep_session, with a reference held so that no other session
  // can take its address: most responses bring no new one, and then nothing is stored.
  SSL_SESSION* kept_session = nullptr;

  // Keeps the session for resumption when it is not the one kept last.
  void keep_new_session(TlsConfig& config, const Origin& origin) {
    SSL* ssl = std::get<Tls>(stream).native_handle();
    SSL_SESSION* session = SSL_get0_session(ssl);
    if (session == nullptr || session == kept_session) return;
    keep_session(config, ssl, origin.host, origin.port);
    SSL_SESSION_up_ref(session);
    SSL_SESSION_free(kept_session);
    kept_session = session;
  }

  // OpenSSL makes the session of a TLS connection that is freed without a close_notify
  // unresumable, as TLS 1.0 required. Since TLS 1.1 only a truncated exchange calls for that,
  // so a connection left between exchanges is marked as shut down in order, which keeps its
  // session resumable (the peer needs no alert: the connection is closed either way).
  ~Connection() {
    auto* tls = std::get_if<Tls>(&stream);
    if (tls != nullptr && between_exchanges) {
      SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
    }
    SSL_SESSION_free(kept_session);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// The deadline of the transport's I/O, kept by one timer that is seldom re-armed. Each exchange
// moves the deadline on; the timer wakes at the time it was armed for and, finding a later
// deadline, sleeps again until then, so a run of quick requests costs no timer calls at all.
// Past the deadline the socket under watch is closed, which ends every operation on it.
// A deadline per operation (Beast's tcp_stream) would arm and cancel a timer around every read:
// on Asio's epoll reactor that is a timerfd_settime and one more turn of the event loop per
// request, two system calls more than the four of a plain page request.
class Transport::Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(const net::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {}
  ~Watchdog() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Watches `socket` until stop(), closing it if `deadline` passes first.
  void watch(tcp::socket& socket, Clock::time_point deadline) {
    state_->socket = &socket;
    state_->deadline = deadline;
    state_->fired = false;
    if (!state_->waiting || state_->armed_for > deadline) arm(state_, deadline);
  }
  void stop() { state_->socket = nullptr; }
  /// Whether the last socket watched was closed for its deadline.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const net::any_io_executor& executor) : timer(executor) {}
    net::steady_timer timer;
    tcp::socket* socket = nullptr;
    Clock::time_point deadline;
    Clock::time_point armed_for;
    bool waiting = false;
    bool fired = false;
    std::uint64_t generation = 0;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->armed_for = at;
    state->waiting = true;
    // Re-arming ends a pending wait, whose handler then finds its generation stale.
    state->timer.expires_at(at);
    state->timer.async_wait([state, generation = ++state->generation](const error_code&) {
      if (generation != state->generation) return;
      state->waiting = false;
      if (state->socket == nullptr) return;  // idle: the next watch arms it again
      if (Clock::now() < state->deadline) return arm(state, state->deadline);
      state->fired = true;
      error_code ignored;
      state->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// What a failure message names; made once, with the transport.
struct Transport::Peer {
  std::string origin;     // "host:port"
  std::string proxy;      // "host:port" of the proxy in between, or empty
  std::string first_hop;  // the proxy's host, or the origin's
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds read_timeout{};
  std::size_t body_limit = 0;
};

namespace {

using namespace net::experimental::awaitable_operators;
using Watchdog = Transport::Watchdog;

// Watches a socket for the length of a scope.
class Watch {
 public:
  Watch(Watchdog& watchdog, tcp::socket& socket, Watchdog::Clock::time_point deadline)
      : watchdog_(watchdog) {
    watchdog_.watch(socket, deadline);
  }
  ~Watch() { watchdog_.stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Watchdog& watchdog_;
};

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A proxy's answer to CONNECT is a status line and a few fields.
constexpr ResponseLimits kProxyAnswerLimits{.header = 16 * 1024, .body = 0};
// Enough of a proxy's reason phrase to recognise it.
constexpr std::size_t kMaxReasonBytes = 64;

std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", std::chrono::duration<double>(d).count());
  return buf;
}

// ---- Failures ----

// The steps of an exchange whose I/O can fail.
enum class Step {
  kResolve,        // the first hop's name
  kConnect,        // TCP to the first hop
  kTunnelRequest,  // CONNECT to the proxy
  kTunnelAnswer,   // the proxy's answer to it
  kHandshake,      // TLS with the origin
  kSend,           // the request
  kReceive,        // the response
};

using Peer = Transport::Peer;

// What else is known of a failure.
struct Detail {
  bool got_some = false;   // some byte of an answer had arrived
  bool from_io = true;     // the connection failed, rather than a response reader
  std::string tls_reason;  // for a handshake: why, in an operator's words
};

bool is_closed_connection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == ssl::error::stream_truncated;
}

// Every failure of the transport's I/O, worded for an operator in one place: what failed, with
// whom, and why; and whether the connection broke under a request, which a retry may mend.
Error failure(Step step, const error_code& ec, const Peer& peer, const Detail& detail = {}) {
  const std::string via = peer.proxy.empty() ? "" : " through proxy " + peer.proxy;
  const std::string proxy = "proxy " + peer.proxy;
  const std::string why = ec.message();
  const auto make = [](ErrorCategory category, std::string text, bool broken = false) {
    Error e = make_error(category, std::move(text));
    if (broken) e.cause = Cause::kConnectionBroken;
    return e;
  };
  if (ec == net::error::timed_out) {
    if (step == Step::kSend || step == Step::kReceive) {
      return make(ErrorCategory::kTimeout, "no complete response from " + peer.origin + " within " +
                                               seconds_text(peer.read_timeout));
    }
    // Resolving, connecting, the tunnel and the handshake share the connect deadline.
    return make(ErrorCategory::kTimeout, "connecting to " + peer.origin + via +
                                             " timed out after " +
                                             seconds_text(peer.connect_timeout));
  }
  constexpr ErrorCategory kDispatch = ErrorCategory::kDispatchFailure;
  constexpr ErrorCategory kResponse = ErrorCategory::kResponseError;
  switch (step) {
    case Step::kResolve:
      return make(kDispatch,
                  (peer.proxy.empty() ? "cannot resolve " : "cannot resolve proxy host ") +
                      peer.first_hop + ": " + why);
    case Step::kConnect:
      return make(kDispatch,
                  "cannot connect to " + (peer.proxy.empty() ? peer.origin : proxy) + ": " + why);
    case Step::kTunnelRequest:
      return make(kDispatch, "sending CONNECT to " + proxy + " failed: " + why);
    case Step::kTunnelAnswer:
      if (!detail.got_some && is_closed_connection(ec)) {
        return make(kDispatch, proxy + " closed the connection instead of answering CONNECT to " +
                                   peer.origin + " (" + why + ")");
      }
      return make(kDispatch,
                  proxy + " sent a malformed answer to CONNECT to " + peer.origin + ": " + why);
    case Step::kHandshake:
      return make(kDispatch, "TLS handshake with " + peer.origin + via + " failed: " +
                                 (detail.tls_reason.empty() ? why : detail.tls_reason));
    case Step::kSend:
      return make(kDispatch, "sending the request to " + peer.origin + " failed: " + why, true);
    case Step::kReceive:
      if (!detail.got_some && is_closed_connection(ec)) {
        return make(
            kDispatch,
            "connection to " + peer.origin + " closed before a response arrived (" + why + ")",
            true);
      }
      if (!detail.got_some && detail.from_io) {
        return make(kDispatch, "receiving from " + peer.origin + " failed: " + why);
      }
      if (ec == http::error::body_limit) {
        return make(kResponse, "response body from " + peer.origin + " exceeds the limit of " +
                                   std::to_string(peer.body_limit) + " bytes");
      }
      if (detail.from_io || ec == http::error::partial_message) {
        return make(
            kResponse,
            "connection to " + peer.origin + " broke while reading the response (" + why + ")",
            true);
      }
      return make(kResponse, "malformed HTTP response from " + peer.origin + ": " + why);
  }
  return make(kDispatch, why);
}

// ---- Requests and answers ----

// A CR, LF or NUL would end a header line early and let the rest pass as another header, or as
// another request; nothing holding one is sent, wherever the text came from. strcspn stops at
// the first CR or LF, or at the NUL that ends the string's storage: the text is clean when that
// is its end. (The C library scans many bytes a step.)
bool splits_a_line(const std::string& text) {
  return std::strcspn(text.c_str(), "\r\n") != text.size();
}

// Fails with the part of `request` that splits a line.
Checked<> check_lines(const HttpRequest& request) {
  if (splits_a_line(request.method)) return std::string("the method");
  if (splits_a_line(request.target)) return std::string("the request target");
  for (const auto& h : request.headers) {
    if (splits_a_line(h.name)) {
      return "a header name (" + text::escaped(h.name, text::Form::kLine) + ")";
    }
    if (splits_a_line(h.value)) return "the value of header " + h.name;
  }
  return {};
}

void serialize(const HttpRequest& request, std::string& out) {
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  std::size_t size = request.method.size() + 1 + request.target.size() + kVersion.size() + 2;
  for (const auto& h : request.headers) size += h.name.size() + 2 + h.value.size() + 2;
  // Sized once and filled in place: a request is sent per page, and appending piece by piece
  // costs a capacity check for each of its two dozen pieces.
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(request.method);
  put(" ");
  put(request.target);
  put(kVersion);
  for (const auto& h : request.headers) {
    put(h.name);
    put(": ");
    put(h.value);
    put("\r\n");
  }
  put("\r\n");
}

// An I/O error, or the timeout when the watchdog ended the operation.
error_code timed(const error_code& ec, const Watchdog& watchdog) {
  return ec && watchdog.fired() ? error_code(net::error::timed_out) : ec;
}

// Sends as much of `bytes` as a plain TCP socket takes at once, without a round through the
// event loop, and drops it from `bytes`: usually the whole request. An error but for a full
// send buffer ends the exchange.
error_code send_now(Transport::Connection::Plain& socket, std::string_view& bytes) {
  error_code ec;
  const std::size_t sent = socket.write_some(net::buffer(bytes), ec);
  if (!ec) {
    bytes.remove_prefix(sent);
  } else if (ec == net::error::would_block || ec == net::error::try_again) {
    ec = {};
  }
  return ec;
}

// Reads one response into `reader` (reset by the caller); the I/O error that ended the read, if
// any. The first read is tried at once, as Asio does, and finds nothing on a real network, so a
// plain page costs four system calls: the send, that read, epoll_wait and the read that takes
// the answer. A wait for readability first costs five: Asio re-arms the descriptor (epoll_ctl)
// for every operation it does not try at once, and the re-arm reports the socket writable
// (writability stays registered since the connect), which costs another epoll_wait.
template <class Stream>
net::awaitable<error_code> read_response(Stream& stream, ResponseReader& reader) {
  while (reader.state() == ResponseReader::State::kReading) {
    const auto room = reader.prepare();
    if (room.size() == 0) break;
    auto [ec, read] = co_await stream.async_read_some(room, kTuple);
    reader.commit(read);
    if (!ec || reader.state() != ResponseReader::State::kReading) continue;
    if (ec != net::error::eof) co_return ec;
    reader.finish();
  }
  co_return error_code{};
}

// Statuses of a proxy refusal that may pass: timeouts, throttling and upstream trouble.
bool is_passing_proxy_status(unsigned status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

Error proxy_refusal(const Peer& peer, std::string_view what, const HttpResponse& answer) {
  const std::string reason = answer.reason.substr(0, kMaxReasonBytes);
  Error error =
      make_error(ErrorCategory::kDispatchFailure,
                 "proxy " + peer.proxy + " refused " + std::string(what) + " to " + peer.origin +
                     ": " + std::to_string(answer.status) + (reason.empty() ? "" : " " + reason));
  error.http_status = static_cast<int>(answer.status);
  if (!is_passing_proxy_status(answer.status)) error.cause = Cause::kProxyRefused;
  return error;
}

// Opens a tunnel to the origin through the proxy at the other end of `stream` with CONNECT.
// Reads the proxy's answer head only, and nothing after it: the TLS handshake that follows
// must get the origin's bytes and no others.
net::awaitable<Result<void>> open_tunnel(Transport::Connection::Plain& stream, const Peer& peer,
                                         const HttpProxy& proxy, const Watchdog& watchdog) {
  HttpRequest connect{"CONNECT", peer.origin, {{"Host", peer.origin}}};
  if (proxy.authorization) connect.headers.push_back({"Proxy-Authorization", *proxy.authorization});
  if (const auto checked = check_lines(connect); !checked) {
    co_return make_error(ErrorCategory::kConstructionFailure,
                         "refusing to send CONNECT: " + checked.error() + " holds a line break");
  }
  std::string bytes;
  serialize(connect, bytes);
  auto [write_ec, written] = co_await net::async_write(stream, net::buffer(bytes), kTuple);
  if (write_ec) co_return failure(Step::kTunnelRequest, timed(write_ec, watchdog), peer);

  ResponseReader reader(kProxyAnswerLimits);
  reader.reset(/*header_only=*/true);
  const error_code read_ec = timed(co_await read_response(stream, reader), watchdog);
  if (reader.state() != ResponseReader::State::kDone) {
    co_return failure(Step::kTunnelAnswer, read_ec ? read_ec : reader.error(), peer,
                      {.got_some = reader.got_some(), .from_io = bool(read_ec), .tls_reason = {}});
  }
  const HttpResponse answer = reader.take();
  if (answer.status < 200 || answer.status > 299) co_return proxy_refusal(peer, "CONNECT", answer);
  if (reader.unread() != 0) {
    co_return make_error(ErrorCategory::kDispatchFailure,
                         "proxy " + peer.proxy + " sent data after accepting CONNECT to " +
                             peer.origin + ", before the TLS handshake");
  }
  co_return boost::system::result<void, Error>();
}

struct Exchange {
  Result<void> result = make_error(ErrorCategory::kDispatchFailure, "");
  bool keep_alive = false;
  bool nothing_received = false;  // failed before a byte of response: safe to resend
};

// One request and its response, into `response`. The response is read through the connection's
// reader, which bounds every part of it and skips interim responses; the deadline covers the
// whole exchange.
template <class Stream>
net::awaitable<Exchange> exchange(Stream& stream, Transport::Connection& connection,
                                  const Peer& peer, Watchdog& watchdog, HttpResponse& response) {
  Exchange out;
  const Watch watch(watchdog, beast::get_lowest_layer(stream),
                    Watchdog::Clock::now() + peer.read_timeout);

  std::string_view unsent = connection.request_bytes;
  error_code write_ec;
  if constexpr (std::is_same_v<Stream, Transport::Connection::Plain>) {
    write_ec = send_now(stream, unsent);
  }
  if (!write_ec && !unsent.empty()) {
    auto [ec, written] = co_await net::async_write(stream, net::buffer(unsent), kTuple);
    write_ec = timed(ec, watchdog);
  }
  if (write_ec) {
    out.nothing_received = true;
    out.result = failure(Step::kSend, write_ec, peer);
    co_return out;
  }

  ResponseReader& reader = connection.reader;
  reader.reset();
  beast::get_lowest_layer(stream).answer_follows();
  const error_code read_ec = timed(co_await read_response(stream, reader), watchdog);
  out.nothing_received = !reader.got_some();
  if (reader.state() != ResponseReader::State::kDone) {
    out.result =
        failure(Step::kReceive, read_ec ? read_ec : reader.error(), peer,
                {.got_some = reader.got_some(), .from_io = bool(read_ec), .tls_reason = {}});
    co_return out;
  }
  // Bytes after the response were not asked for: the connection is out of step and is closed.
  out.keep_alive = reader.keep_alive() && reader.unread() == 0;
  reader.take(response);
  out.result = boost::system::result<void, Error>();
  co_return out;
}

// Whether a kept connection can carry the next request: the server has neither closed it nor
// sent anything unasked since the last response. TLS records already read off the socket are
// always looked at; the socket itself, with one non-blocking peek, once the connection has been
// idle for kIdleBeforeLook. Anything there means the connection is out of step.
bool is_quiet(Transport::Connection& connection, std::chrono::steady_clock::time_point now) {
  if (auto* tls = std::get_if<Transport::Connection::Tls>(&connection.stream)) {
    SSL* ssl = tls->native_handle();
    // Records already taken off the socket but not yet read by the application.
    if (SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0) return false;
  }
  if (now - connection.idle_since < kIdleBeforeLook) return true;
  char byte = 0;
  const ssize_t n = ::recv(connection.lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero is the server's close; anything read is a byte nobody asked for.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

using Endpoints = std::vector<tcp::endpoint>;

// Name resolution runs getaddrinfo on a helper thread that cannot be interrupted, so the wait
// for its answer is raced against the deadline instead; a late answer is dropped. The answer is
// handed over on the executor's own thread.
net::awaitable<boost::system::result<Endpoints>> resolve(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  if (is_ip_literal(host)) {
    error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) co_return Endpoints{tcp::endpoint(address, port)};
  }

  using Channel = net::experimental::channel<void(error_code, Endpoints)>;
  struct State {
    explicit State(const net::any_io_executor& ex) : resolver(ex), answer(ex, 1) {}
    tcp::resolver resolver;
    Channel answer;
  };
  auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  state->resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service,
      [state](const error_code& rec, const tcp::resolver::results_type& results) {
        Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        state->answer.try_send(rec, std::move(endpoints));
      });
  net::steady_timer timer(executor, deadline);
  auto first = co_await (state->answer.async_receive(kTuple) || timer.async_wait(kTuple));
  if (first.index() == 1) co_return error_code(net::error::timed_out);
  auto [rec, endpoints] = std::get<0>(std::move(first));
  if (rec) co_return rec;
  co_return std::move(endpoints);
}

Peer peer_of(const TransportOptions& options) {
  Peer peer;
  peer.origin = authority(options.origin.host, options.origin.port);
  if (options.proxy) peer.proxy = options.proxy->text();
  peer.first_hop = options.proxy ? options.proxy->host : options.origin.host;
  peer.connect_timeout = options.connect_timeout;
  peer.read_timeout = options.read_timeout;
  peer.body_limit = options.body_limit;
  return peer;
}

}  // namespace

Checked<std::shared_ptr<Transport>> Transport::create(net::any_io_executor executor,
                                                      TransportOptions options) {
  if (options.origin.scheme == "https") {
    if (!options.tls) return std::string("https needs TLS settings");
  } else if (options.origin.scheme != "http") {
    return "unsupported URL scheme \"" + options.origin.scheme + "\"";
  }
  return std::shared_ptr<Transport>(new Transport(std::move(executor), std::move(options)));
}

Transport::Transport(net::any_io_executor executor, TransportOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      watchdog_(std::make_unique<Watchdog>(executor_)),
      peer_(std::make_unique<Peer>(peer_of(options_))) {}

Transport::~Transport() = default;

net::awaitable<Result<std::unique_ptr<Transport::Connection>>> Transport::connect() {
  const Peer& peer = *peer_;
  const std::optional<HttpProxy>& proxy = options_.proxy;
  const std::uint16_t port = proxy ? proxy->port : options_.origin.port;
  const ResponseLimits limits{.body = options_.body_limit};
  // One deadline for the whole set-up: resolve, connect, tunnel and handshake.
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;

  auto endpoints = co_await resolve(peer.first_hop, port, deadline);
  if (!endpoints) co_return failure(Step::kResolve, endpoints.error(), peer);

  Connection::Plain plain(tcp::socket{executor_});
  std::optional<Watch> watch(std::in_place, *watchdog_, plain, deadline);
  auto [connect_ec, endpoint] = co_await net::async_connect(plain, *endpoints, kTuple);
  if (connect_ec) co_return failure(Step::kConnect, timed(connect_ec, *watchdog_), peer);
  error_code option_ec;
  plain.set_option(tcp::no_delay(true), option_ec);
  // Requests go out with a non-blocking send first.
  plain.non_blocking(true, option_ec);
  if (option_ec) co_return failure(Step::kConnect, option_ec, peer);

  if (proxy && options_.tls) {
    auto tunnel = co_await open_tunnel(plain, peer, *proxy, *watchdog_);
    if (!tunnel) co_return tunnel.error();
  }
  if (!options_.tls) co_return std::make_unique<Connection>(std::move(plain), limits);

  auto context = tls_context(*options_.tls);
  if (!context) co_return make_error(ErrorCategory::kDispatchFailure, context.error());
  auto connection = std::make_unique<Connection>(std::move(plain), **context, limits);
  // The socket moved into the connection; the watch follows it.
  watch.reset();
  watch.emplace(*watchdog_, connection->lowest(), deadline);
  auto& stream = std::get<Connection::Tls>(connection->stream);
  // Name checks and SNI are for the origin, through a tunnel too.
  expect_peer(stream.native_handle(), options_.origin.host);
  offer_session(*options_.tls, stream.native_handle(), options_.origin.host, options_.origin.port);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) {
    forget_session(*options_.tls, options_.origin.host, options_.origin.port);
    handshake_ec = timed(handshake_ec, *watchdog_);
    const TlsFailure tls = tls_failure(stream.native_handle(), handshake_ec, options_.origin.host);
    Error error = failure(Step::kHandshake, handshake_ec, peer,
                          {.got_some = false, .from_io = true, .tls_reason = tls.reason});
    error.cause = tls.cause;
    error.certificate_name_mismatch = tls.name_mismatch;
    co_return error;
  }
  connection->keep_new_session(*options_.tls, options_.origin);
  co_return connection;
}

net::awaitable<Result<void>> Transport::send(const HttpRequest& origin_request,
                                             HttpResponse& response) {
  const bool plain_through_proxy = options_.proxy && !options_.tls;
  std::optional<HttpRequest> proxied;
  if (plain_through_proxy) {
    // Plain HTTP through a proxy: the target in absolute form, and the proxy's credentials,
    // which the proxy consumes. The signature covers neither.
    proxied = origin_request;
    std::string host = authority(options_.origin.host, options_.origin.port);
    for (const auto& h : proxied->headers) {
      if (text::ascii::iequals(h.name, "host")) host = h.value;
    }
    proxied->target = options_.origin.scheme + "://" + host + proxied->target;
    if (options_.proxy->authorization) {
      proxied->headers.push_back(Header{"proxy-authorization", *options_.proxy->authorization});
    }
  }
  const HttpRequest& request = proxied ? *proxied : origin_request;
  if (const auto checked = check_lines(request); !checked) {
    co_return make_error(ErrorCategory::kConstructionFailure,
                         "refusing to send a request: " + checked.error() +
                             " holds a carriage return, line feed or NUL character");
  }
  const Peer& peer = *peer_;
  // A kept connection is reused only when it is quiet: the server has neither closed it nor
  // sent anything since the last response, as far as is_quiet() looks. The server may still
  // close it before the request arrives, or may have closed it unseen; that shows as a failure
  // before any response byte (the write or the first read fails), so the request is sent again
  // once, on a fresh connection.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> connection = round == 0 ? std::move(idle_) : nullptr;
    if (connection && !is_quiet(*connection, std::chrono::steady_clock::now())) connection.reset();
    if (!connection) {
      auto connected = co_await connect();
      if (!connected) co_return connected.error();
      connection = std::move(*connected);
    }
    serialize(request, connection->request_bytes);
    connection->between_exchanges = false;
    Exchange ex = co_await std::visit(
        [&](auto& stream) { return exchange(stream, *connection, peer, *watchdog_, response); },
        connection->stream);
    if (ex.result) {
      connection->between_exchanges = true;
      // A TLS 1.3 server's tickets come after the handshake, read with the response.
      if (options_.tls) connection->keep_new_session(*options_.tls, options_.origin);
      if (plain_through_proxy && response.status == 407) {
        // Only the proxy asks for proxy credentials, and it would ask again.
        co_return proxy_refusal(peer, "the request", response);
      }
      if (ex.keep_alive) {
        connection->reused = true;
        connection->idle_since = std::chrono::steady_clock::now();
        idle_ = std::move(connection);
      }
      co_return std::move(ex.result);
    }
    const bool resend = connection->reused && ex.nothing_received &&
                        ex.result.error().category != ErrorCategory::kTimeout && round == 0;
    if (!resend) co_return std::move(ex.result);
  }
}

}  // namespace s3
