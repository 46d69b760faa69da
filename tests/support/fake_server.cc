// SPDX-License-Identifier: Apache-2.0
#include "support/fake_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "s3/signer.h"
#include "support/loopback_service.h"
#include "support/query.h"
#include "support/sigv4_check.h"
#include "text/ascii.h"

namespace corvane_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Runs a small HTTP server whose accept loop and sessions are coroutines on one background thread.
// Each connection is read request by request: the request is parsed, optionally checked for its
// signature, recorded, and answered from the script or else the handler, and the reply's kind
// decides whether the connection lives on. Test threads share the script, handler and records with
// that thread under one mutex. The handlers at the end build on this to page through a bucket and
// to answer metadata requests. Socket errors come back as values through this token, so a dropped
// client ends its session without an exception.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A status not listed still needs some text in the status line, so 418 goes out as "418 Status".
std::string reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast, the bytes of a UTF-8 character could be negative where char is signed and
    // would pass the "below 0x20" test further down. As unsigned they are 0x80 or more and are
    // copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters become hexadecimal references: a newline (0x0a) is written as "&#xa;"
        // and DEL as "&#x7f;".
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "&#x%x;", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace

// Names match without regard to case, and the first of several equal headers wins. A header sent
// with an empty value gives an empty string, not nullopt.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Unlike header names, parameter names must match exactly, case included. The first of several
// equal parameters wins.
std::optional<std::string> ReceivedRequest::query_param(std::string_view name) const {
  for (const auto& q : query) {
    if (q.name == name) return q.value;
  }
  return std::nullopt;
}

Reply Reply::ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/xml"});
  return r;
}

// Code and message are escaped here, so callers pass plain text. The request ID in the body is the
// same one that serialize() puts in the header when the reply has none.
Reply Reply::s3_error(unsigned status, std::string_view code, std::string_view message) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/xml"});
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) +
           "</Code><Message>" + xml_escape(message) +
           "</Message><RequestId>FAKE0REQUEST0ID</RequestId><HostId>fake-host-id</HostId></Error>";
  return r;
}

Reply Reply::with_status(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::raw_bytes(std::string bytes, bool close_after) {
  Reply r;
  r.kind = Kind::kRaw;
  r.raw = std::move(bytes);
  r.close_after = close_after;
  return r;
}

// close_after stays false because the session ends this connection through reset_after, which it
// tests first.
Reply Reply::raw_then_reset(std::string bytes) {
  Reply r = raw_bytes(std::move(bytes), /*close_after=*/false);
  r.reset_after = true;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.kind = Kind::kClose;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.kind = Kind::kReset;
  return r;
}

// A zero duration is not an immediate close: the session then waits on a timer that does not
// expire, and the connection stays open until the server is destroyed.
Reply Reply::stall_for(std::chrono::milliseconds duration) {
  Reply r;
  r.kind = Kind::kStall;
  r.stall = duration;
  return r;
}

struct FakeServer::Impl {
  explicit Impl(FakeServerOptions opts) : options(std::move(opts)) {}

  FakeServerOptions options;
  std::optional<ssl::context> tls;

  mutable std::mutex mutex;
  std::deque<Reply> script;
  Handler handler;
  std::vector<ReceivedRequest> requests;
  std::vector<std::string> signature_failures;
  std::map<std::size_t, std::string> received;  // by connection number
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> resumed{0};
  // Last, so destroyed first: the suspended sessions it holds refer to the members above.
  LoopbackService service{options.ipv6};

  // Takes the script's front entry if there is one, else asks the handler, else answers 404. Each
  // scripted reply is used once, in the order queued, by whichever connection asks next.
  Reply next_reply(const ReceivedRequest& request) {
    std::unique_lock lock(mutex);
    if (!script.empty()) {
      Reply r = std::move(script.front());
      script.pop_front();
      return r;
    }
    // The handler is copied and called with the mutex released, so it may itself call requests()
    // or enqueue() without deadlock, and set_handler() can replace the original meanwhile. It runs
    // on the server's single thread, so a handler that blocks holds up every connection.
    Handler h = handler;
    lock.unlock();
    if (h) return h(request);
    return Reply::s3_error(404, "NoSuchKey", "The fake server has no reply for this request.");
  }

  // The response; `body_at`, when given, receives where its body begins.
  static std::string serialize(const Reply& reply, std::size_t* body_at = nullptr) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    bool has_request_id = false;
    for (const auto& h : reply.headers) {
      out += h.name + ": " + h.value + "\r\n";
      has_request_id = has_request_id || text::ascii::iequals(h.name, "x-amz-request-id");
    }
    if (!has_request_id) out += "x-amz-request-id: FAKE0REQUEST0ID\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (body_at != nullptr) *body_at = out.size();
    out += reply.body;
    return out;
  }

  // http::async_read, but with every byte read kept in `received`, so that tests can look at
  // exactly what a client sent, including what does not parse.
  template <class Stream>
  net::awaitable<boost::system::error_code> read_request(
      Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
      std::size_t connection_number) {
    for (;;) {
      // Bytes left over from the previous read are parsed before the socket is touched. A client
      // that sends two requests at once has the second one waiting here, and reading first could
      // block for data that does not come.
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        // need_more just means the message is incomplete, so it leads to another read; other parse
        // errors end the request.
        if (ec && ec != http::error::need_more) co_return ec;
        if (parser.is_done()) co_return boost::system::error_code{};
        // The parser made progress without asking for more, so it gets the rest of the buffer
        // before the next read.
        if (!ec && used > 0) continue;
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
      buffer.commit(n);
      if (n > 0) {
        const auto data = buffer.data();
        std::lock_guard lock(mutex);
        // The new bytes are the last n in the buffer, after any the parser has not consumed: with
        // 10 unconsumed and 5 just read, copying starts at offset 10. This comes before the error
        // check, so that bytes arriving ahead of a failure are kept.
        received[connection_number].append(static_cast<const char*>(data.data()) + data.size() - n,
                                           n);
      }
      if (ec) co_return ec;
    }
  }

  template <class Stream>
  net::awaitable<void> session(Stream& stream, std::size_t connection_number) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(1 << 20);
      parser.eager(true);
      if (const auto ec = co_await read_request(stream, buffer, parser, connection_number)) {
        if (options.answer_malformed_requests &&
            ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          const std::string bad_request =
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          co_await net::async_write(stream, net::buffer(bad_request), kTuple);
        }
        co_return;
      }
      auto& msg = parser.get();

      ReceivedRequest request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      const auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos)
        request.query = corvane_test::parse_query(request.target.substr(q + 1));
      for (const auto& field : msg) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      request.body = msg.body();
      request.connection = connection_number;

      std::optional<std::string> signature_problem;
      if (options.sigv4_keys) {
        signature_problem =
            check_sigv4(request.method, request.target, request.headers, request.body,
                        options.sigv4_keys->first, options.sigv4_keys->second);
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (signature_problem) signature_failures.push_back(*signature_problem);
      }

      const Reply reply =
          signature_problem
              ? Reply::s3_error(403, "SignatureDoesNotMatch",
                                "The request signature we calculated does not match the "
                                "signature you provided.")
              : next_reply(request);

      auto& socket = beast::get_lowest_layer(stream);
      switch (reply.kind) {
        case Reply::Kind::kRespond:
        case Reply::Kind::kRaw: {
          std::size_t body_at = 0;
          const std::string bytes =
              reply.interim +
              (reply.kind == Reply::Kind::kRaw ? reply.raw : serialize(reply, &body_at)) +
              reply.unasked;
          std::string_view rest = bytes;
          if (options.split_head_and_body && reply.kind == Reply::Kind::kRespond &&
              !reply.body.empty()) {
            const std::size_t head = reply.interim.size() + body_at;
            auto [hec, head_written] =
                co_await net::async_write(stream, net::buffer(bytes.data(), head), kTuple);
            if (hec) co_return;
            rest.remove_prefix(head);
          }
          auto [wec, written] = co_await net::async_write(stream, net::buffer(rest), kTuple);
          if (wec) co_return;
          if (reply.reset_after) {
            boost::system::error_code ignored;
            socket.set_option(net::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            co_return;
          }
          if (reply.close_after || reply.close_silently_after) {
            // Closed in order after a whole response: the TLS session stays in the cache, as
            // on a server that sends close_notify (which this one does not wait to send).
            if constexpr (!std::is_same_v<Stream, tcp::socket>) {
              SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN);
            }
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
            co_return;
          }
          break;
        }
        case Reply::Kind::kClose: {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        case Reply::Kind::kReset: {
          boost::system::error_code ignored;
          socket.set_option(net::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
          co_return;
        }
        case Reply::Kind::kStall: {
          net::steady_timer timer(service.io());
          if (reply.stall.count() > 0) {
            timer.expires_after(reply.stall);
          } else {
            timer.expires_at(net::steady_timer::time_point::max());
          }
          co_await timer.async_wait(kTuple);
          boost::system::error_code ignored;
          socket.close(ignored);
          co_return;
        }
      }
    }
  }

  net::awaitable<void> serve(tcp::socket socket, std::size_t connection_number) {
    if (options.split_head_and_body) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(false), ignored);
    }
    if (!tls) {
      co_await session(socket, connection_number);
      co_return;
    }
    beast::ssl_stream<tcp::socket&> stream(socket, *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    ++handshakes;
    if (SSL_session_reused(stream.native_handle()) == 1) ++resumed;
    co_await session(stream, connection_number);
  }
};

FakeServer::FakeServer(FakeServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  auto& impl = *impl_;
  if (!impl.options.tls_cert_pem.empty()) {
    impl.tls.emplace(ssl::context::tls_server);
    impl.tls->use_certificate_chain(net::buffer(impl.options.tls_cert_pem));
    impl.tls->use_private_key(net::buffer(impl.options.tls_key_pem), ssl::context::pem);
    if (impl.options.tls_max_version != 0) {
      SSL_CTX_set_max_proto_version(impl.tls->native_handle(), impl.options.tls_max_version);
    }
    if (impl.options.tls_no_tickets)
      SSL_CTX_set_options(impl.tls->native_handle(), SSL_OP_NO_TICKET);
  }
  impl.service.start([&impl](tcp::socket socket, std::size_t number) {
    return impl.serve(std::move(socket), number);
  });
}

FakeServer::~FakeServer() = default;

std::uint16_t FakeServer::port() const { return impl_->service.port(); }

std::string FakeServer::url() const {
  const std::string scheme = impl_->tls ? "https" : "http";
  const std::string host = impl_->options.ipv6 ? "[::1]" : "127.0.0.1";
  return scheme + "://" + host + ":" + std::to_string(impl_->service.port());
}

void FakeServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

std::vector<ReceivedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeServer::received_bytes() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> streams;
  // The map is sorted by connection number, which gives the connection order. A connection that
  // sent nothing has no entry, so an index here may differ from the connection number.
  for (const auto& [number, bytes] : impl_->received) streams.push_back(bytes);
  return streams;
}

std::size_t FakeServer::connections() const { return impl_->service.connections(); }

std::size_t FakeServer::tls_handshakes() const { return impl_->handshakes.load(); }

std::size_t FakeServer::tls_resumed() const { return impl_->resumed.load(); }

std::vector<std::string> FakeServer::signature_failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->signature_failures;
}

std::string rfc3339_millis(s3::DateTime time) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{time.seconds}};
  // floor rounds towards the past, so times before 1970 work too: -1 second falls on 1969-12-31
  // and leaves 23:59:59 as the time of day. Milliseconds are cut, not rounded: 123999999 ns gives
  // .123.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03uZ", int{ymd.year()},
                unsigned{ymd.month()}, unsigned{ymd.day()}, static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                time.nanos / 1'000'000);
  return buf;
}

// IsTruncated follows from next_token, so the flag and NextContinuationToken cannot disagree.
// Name, Prefix and MaxKeys are fixed text and do not reflect the request.
std::string list_page_xml(const std::vector<FakeObject>& objects,
                          const std::optional<std::string>& next_token,
                          const std::optional<std::string>& continuation_token) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bucket</Name><Prefix></Prefix><KeyCount>" +
      std::to_string(objects.size()) + "</KeyCount><MaxKeys>50</MaxKeys><IsTruncated>" +
      (next_token ? "true" : "false") + "</IsTruncated>";
  if (continuation_token) {
    xml += "<ContinuationToken>" + xml_escape(*continuation_token) + "</ContinuationToken>";
  }
  if (next_token) {
    xml += "<NextContinuationToken>" + xml_escape(*next_token) + "</NextContinuationToken>";
  }
  for (const auto& o : objects) {
    xml += "<Contents><Key>" + xml_escape(o.key) + "</Key><LastModified>" +
           rfc3339_millis(o.last_modified) +
           "</LastModified><ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>" +
           std::to_string(o.size) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  xml += "</ListBucketResult>";
  return xml;
}

namespace {

// Opaque, and full of the characters that a client must percent-encode.
std::string token_for(std::size_t index) { return "t+" + std::to_string(index) + "/Zm9v=="; }

// Reverses token_for(): "t+50/Zm9v==" has 11 characters, so 11 - 9 = 2 digits are taken from
// offset 2, giving 50. The subtraction cannot wrap, since no 8-character text has both the prefix
// and the 7-character suffix.
std::optional<std::size_t> index_from_token(std::string_view token) {
  if (token.size() < 8 || token.substr(0, 2) != "t+" || !token.ends_with("/Zm9v==")) {
    return std::nullopt;
  }
  const auto digits = token.substr(2, token.size() - 9);
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

// Sorts once, then returns a handler that keeps its own objects and changes nothing between calls.
// All paging state is in the token, so pages can be requested again or from several connections.
FakeServer::Handler s3_bucket_handler(std::string bucket, std::vector<FakeObject> objects) {
  std::sort(objects.begin(), objects.end(),
            [](const FakeObject& a, const FakeObject& b) { return a.key < b.key; });
  return [bucket = std::move(bucket), objects = std::move(objects)](const ReceivedRequest& r) {
    const auto host = r.header("host").value_or("");
    // For bucket "b", a Host of "b.localhost" selects virtual-hosted style with path "/"; any
    // other Host needs "/b" or "/b/".
    const bool virtual_hosted = host.starts_with(bucket + ".");
    const std::string expected_path = virtual_hosted ? "/" : "/" + bucket;
    if (r.method != "GET" || (r.path != expected_path && r.path != expected_path + "/")) {
      return Reply::s3_error(404, "NoSuchBucket", "The specified bucket does not exist");
    }
    if (r.query_param("list-type") != "2") {
      return Reply::s3_error(400, "InvalidArgument", "Only ListObjectsV2 is served here");
    }
    const std::string prefix = r.query_param("prefix").value_or("");
    std::size_t max_keys = 1000;
    if (const auto mk = r.query_param("max-keys")) {
      std::size_t value = 0;
      const auto [end, ec] = std::from_chars(mk->data(), mk->data() + mk->size(), value);
      // The whole text must be a number, so "10x", "-1" and values too large for size_t are
      // refused, as is 0. Larger valid values are capped: 5000 gives pages of 1000.
      if (ec != std::errc() || end != mk->data() + mk->size() || value == 0) {
        return Reply::s3_error(400, "InvalidArgument", "max-keys must be a positive integer");
      }
      max_keys = std::min<std::size_t>(value, 1000);
    }
    std::size_t start = 0;
    const auto token = r.query_param("continuation-token");
    if (token) {
      const auto index = index_from_token(*token);
      if (!index) {
        return Reply::s3_error(400, "InvalidArgument",
                               "The continuation token provided is incorrect");
      }
      start = *index;
    }
    // `start` counts the matching objects that earlier pages listed.
    std::vector<FakeObject> page;
    std::size_t matched = 0;
    std::size_t position = 0;
    for (; position < objects.size() && page.size() < max_keys; ++position) {
      // matched goes up only for keys with the prefix, because && skips the increment otherwise.
      // With start 2 and max_keys 2, matches 0 and 1 are passed over and 2 and 3 are listed; the
      // next token then holds 2 + 2 = 4. A client must therefore send the same prefix with each
      // page.
      if (objects[position].key.starts_with(prefix) && matched++ >= start) {
        page.push_back(objects[position]);
      }
    }
    std::optional<std::string> next;
    const bool more =
        std::any_of(objects.begin() + static_cast<std::ptrdiff_t>(position), objects.end(),
                    [&](const FakeObject& o) { return o.key.starts_with(prefix); });
    if (more) next = token_for(start + page.size());
    return Reply::ok(list_page_xml(page, next, token));
  };
}

// Plays the two steps in turn: a PUT hands out a fixed token, and the region is given only to a
// GET that carries it. A missing token header compares unequal and gets 401 like a wrong one. The
// TTL header must be present, but its value is not looked at.
FakeServer::Handler imds_handler(std::string region) {
  return [region = std::move(region)](const ReceivedRequest& r) {
    if (r.method == "PUT" && r.path == "/latest/api/token") {
      if (!r.header("x-aws-ec2-metadata-token-ttl-seconds")) return Reply::with_status(400);
      Reply reply = Reply::with_status(200, "fake-imds-token");
      reply.headers.push_back({"x-aws-ec2-metadata-token-ttl-seconds", "21600"});
      return reply;
    }
    if (r.method == "GET" && r.path == "/latest/meta-data/placement/region") {
      if (r.header("x-aws-ec2-metadata-token") != "fake-imds-token") return Reply::with_status(401);
      return Reply::with_status(200, region);
    }
    return Reply::with_status(404);
  };
}

}  // namespace corvane_test
