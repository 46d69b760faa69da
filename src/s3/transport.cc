// SPDX-License-Identifier: Apache-2.0
#include "s3/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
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
#include <exception>
#include <mutex>
#include <variant>

#include "s3/ascii.h"
#include "s3/file.h"

namespace s3 {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using namespace net::experimental::awaitable_operators;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A proxy's answer to CONNECT is a status line and a few fields; far below Beast's 64 KiB
// per-field ceiling, past which its parser throws.
constexpr std::size_t kProxyHeadLimit = 16 * 1024;
// Enough of a proxy's reason phrase to recognise it.
constexpr std::size_t kMaxReasonBytes = 64;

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

// The TLS record layer's complaint when the first bytes back are not TLS at all: typically
// "HTTP/1.1 400 Bad Request" from a plain HTTP server.
bool is_plain_http_answer(const boost::system::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
}

// Why a TLS handshake failed, in words an operator can act on.
std::string tls_failure_reason(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
  }
  if (is_plain_http_answer(ec)) {
    return "wrong version number (the server answered in plain HTTP; use an http:// endpoint if "
           "that is intended)";
  }
  return ec.message();
}

// Statuses of a proxy refusal that may pass: timeouts, throttling and upstream trouble.
bool is_passing_proxy_status(unsigned status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// Opens a tunnel to `origin` through the proxy at the other end of `stream` with CONNECT. Reads
// the proxy's answer head only, and nothing after it: the TLS handshake that follows must get
// the origin's bytes and no others. A timeout sets `timed_out`, for the caller to word.
net::awaitable<Result<void>> open_tunnel(beast::tcp_stream& stream, const Origin& origin,
                                         const HttpProxy& proxy, bool& timed_out) {
  const std::string target = origin_text(origin);
  const std::string where = "proxy " + proxy.text();
  const auto failure = [&](std::string text) {
    return make_error(ErrorCategory::kDispatchFailure, std::move(text));
  };

  http::request<http::empty_body> request(http::verb::connect, target, 11);
  request.set(http::field::host, target);
  if (proxy.authorization) request.set(http::field::proxy_authorization, *proxy.authorization);
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  if (write_ec == beast::error::timeout) timed_out = true;
  if (write_ec) {
    co_return failure("sending CONNECT to " + where + " failed: " + write_ec.message());
  }

  beast::flat_buffer buffer(kProxyHeadLimit);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kProxyHeadLimit));
  boost::system::error_code read_ec;
  try {
    auto [ec, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    read_ec = ec;
  } catch (const std::exception& e) {
    // The limits above keep Beast from throwing; should it all the same, the proxy is at fault.
    co_return failure(where + " sent an answer to CONNECT that cannot be read: " + e.what());
  }
  if (read_ec == beast::error::timeout) timed_out = true;
  if (read_ec) {
    if (!parser.got_some() &&
        (read_ec == http::error::end_of_stream || read_ec == net::error::eof ||
         read_ec == net::error::connection_reset)) {
      co_return failure(where + " closed the connection instead of answering CONNECT to " + target +
                        " (" + read_ec.message() + ")");
    }
    co_return failure(where + " sent a malformed answer to CONNECT to " + target + ": " +
                      read_ec.message());
  }
  const auto& head = parser.get();
  const unsigned status = head.result_int();
  if (status < 200 || status > 299) {
    std::string reason(head.reason().substr(0, kMaxReasonBytes));
    Error error = failure(where + " refused CONNECT to " + target + ": " + std::to_string(status) +
                          (reason.empty() ? "" : " " + reason));
    error.http_status = static_cast<int>(status);
    error.proxy_refused = !is_passing_proxy_status(status);
    co_return error;
  }
  if (buffer.size() != 0) {
    co_return failure(where + " sent data after accepting CONNECT to " + target +
                      ", before the TLS handshake");
  }
  co_return boost::system::result<void, Error>();
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct X509NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// One element of DER: its tag and the span of its contents.
struct DerElement {
  unsigned tag = 0;
  const unsigned char* contents = nullptr;
  const unsigned char* end = nullptr;
};

std::optional<DerElement> der_element(const unsigned char* at, const unsigned char* limit) {
  if (limit - at < 2) return std::nullopt;
  DerElement element;
  element.tag = *at++;
  std::size_t length = *at++;
  if ((length & 0x80u) != 0) {
    const std::size_t bytes = length & 0x7Fu;
    if (bytes == 0 || bytes > 4 || static_cast<std::size_t>(limit - at) < bytes) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | *at++;
  }
  if (static_cast<std::size_t>(limit - at) < length) return std::nullopt;
  element.contents = at;
  element.end = at + length;
  return element;
}

// Where the subject of a DER certificate lies, found without decoding the rest of it: decoding
// a certificate's public key is what makes OpenSSL 3 take ~0.2 ms a certificate, ~25 ms for a
// system bundle, when a chain needs one or two of them.
std::optional<std::pair<std::size_t, std::size_t>> certificate_subject(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto certificate = der_element(begin, begin + der.size());
  if (!certificate || certificate->tag != 0x30) return std::nullopt;
  const auto tbs = der_element(certificate->contents, certificate->end);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  const unsigned char* at = tbs->contents;
  const auto next = [&](unsigned tag) -> std::optional<DerElement> {
    auto element = der_element(at, tbs->end);
    if (!element || element->tag != tag) return std::nullopt;
    at = element->end;
    return element;
  };
  if (at < tbs->end && *at == 0xA0 && !next(0xA0)) return std::nullopt;  // [0] version
  // serialNumber, signature, issuer, validity, then the subject.
  if (!next(0x02) || !next(0x30) || !next(0x30) || !next(0x30)) return std::nullopt;
  const unsigned char* subject_start = at;
  const auto subject = next(0x30);
  if (!subject) return std::nullopt;
  return std::pair(static_cast<std::size_t>(subject_start - begin),
                   static_cast<std::size_t>(subject->end - subject_start));
}

// Base64 as PEM writes it, line breaks and other white space ignored; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  constexpr std::int8_t kSkip = -2;
  constexpr std::int8_t kPad = -3;
  static const auto kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    for (const char c : {'\n', '\r', ' ', '\t'}) values[static_cast<unsigned char>(c)] = kSkip;
    values['='] = kPad;
    return values;
  }();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    const std::int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value == kSkip) continue;
    if (value == kPad) {
      ++padding;
    } else if (value < 0 || padding > 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value < 0 ? 0 : value);
    if (++count == 4) {
      out[written++] = static_cast<char>((bits >> 16) & 0xFF);
      out[written++] = static_cast<char>((bits >> 8) & 0xFF);
      out[written++] = static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count != 0 || padding > 2) return std::nullopt;
  out.resize(written - static_cast<std::size_t>(padding));
  return out;
}

// A certificate of a PEM bundle, kept as DER with the place of its subject: it is decoded in
// full only when a chain names it as an issuer, as the hashed directory's are.
struct IndexedCertificate {
  std::string der;
  std::size_t subject_offset = 0;
  std::size_t subject_length = 0;
  bool trusted_form = false;  // "TRUSTED CERTIFICATE": trust settings follow the certificate
  bool in_store = false;
  std::unique_ptr<X509_NAME, X509NameFree> subject;  // decoded only to compare names by meaning

  std::string_view subject_der() const {
    return std::string_view(der).substr(subject_offset, subject_length);
  }
};
using CertificateIndex = std::vector<IndexedCertificate>;

// The certificates of a PEM text, by the block types OpenSSL's bundle loader takes (other
// blocks, such as keys, are skipped); the error says why the text cannot be used.
boost::system::result<CertificateIndex, std::string> index_pem_certificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  CertificateIndex index;
  std::size_t block = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    ++block;
    const auto problem = [&](std::string_view what) {
      return "holds a PEM block that cannot be read (block " + std::to_string(block) + ": " +
             std::string(what) + ")";
    };
    const std::size_t type_start = at + kBegin.size();
    const std::size_t type_end = pem.find(kDashes, type_start);
    if (type_end == std::string_view::npos ||
        pem.substr(type_start, type_end - type_start).find('\n') != std::string_view::npos) {
      return problem("no end of the BEGIN line");
    }
    const std::string_view type = pem.substr(type_start, type_end - type_start);
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_start = type_end + kDashes.size();
    const std::size_t body_end = pem.find(end_line, body_start);
    if (body_end == std::string_view::npos) return problem("no END line");
    at = body_end + end_line.size();
    const bool trusted = type == "TRUSTED CERTIFICATE";
    if (type != "CERTIFICATE" && type != "X509 CERTIFICATE" && !trusted) continue;
    auto der = base64_decode(pem.substr(body_start, body_end - body_start));
    if (!der) return problem("bad base64");
    const auto subject = certificate_subject(*der);
    if (!subject) {
      return "holds a certificate that cannot be read (block " + std::to_string(block) +
             " is not a DER certificate)";
    }
    index.push_back(
        IndexedCertificate{std::move(*der), subject->first, subject->second, trusted, false, {}});
  }
  return index;
}

}  // namespace

std::string HttpProxy::text() const { return origin_text(Origin{"http", host, port}); }

// The TLS context is built on the first https connection: creating it and loading the system
// trust store costs milliseconds that a run which never speaks TLS should not pay. A CA bundle
// was read and indexed when the client was created, so its path is never opened again.
class TlsConfig {
 public:
  TlsConfig(CertificateIndex bundle, bool use_bundle, TlsSettings settings)
      : index_(std::move(bundle)), use_bundle_(use_bundle), settings_(std::move(settings)) {}

  /// The context, or why it cannot be built.
  boost::system::result<ssl::context*, std::string> context() {
    std::call_once(once_, [this] { build(); });
    if (!problem_.empty()) return problem_;
    return &*context_;
  }

 private:
  void build() {
    try {
      context_.emplace(ssl::context::tls_client);
    } catch (const std::exception& e) {
      problem_ = std::string("cannot create a TLS context: ") + e.what();
      return;
    }
    boost::system::error_code ec;
    context_->set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_cert_verify_callback(context_->native_handle(), &TlsConfig::verify, this);
    if (!use_bundle_) load_system_store(SSL_CTX_get_cert_store(context_->native_handle()));
  }

  // What OpenSSL's default verify paths hold, as curl, boto3 and the AWS CLI load them: the
  // bundle file (where images append their extra CAs) and the hashed directory. SSL_CERT_FILE
  // and SSL_CERT_DIR replace the defaults. A missing or unreadable store is not an error here,
  // as in OpenSSL: verification then fails and says so.
  void load_system_store(X509_STORE* store) {
    const std::string file = settings_.cert_file.value_or(X509_get_default_cert_file());
    if (auto pem = read_regular_file(file, kMaxCaBundleBytes)) {
      if (auto index = index_pem_certificates(*pem)) index_ = std::move(*index);
    }
    const std::string dir = settings_.cert_dir.value_or(X509_get_default_cert_dir());
    if (dir.find('\0') == std::string::npos) X509_STORE_load_path(store, dir.c_str());
    ERR_clear_error();
  }

  // Verifies a peer's chain after putting in the store the indexed certificates it needs: those
  // whose subject issued the peer's certificate or one the peer sent, and their issuers in turn.
  static int verify(X509_STORE_CTX* context, void* self) {
    static_cast<TlsConfig*>(self)->add_issuers(context);
    return X509_verify_cert(context);
  }

  void add_issuers(X509_STORE_CTX* context) {
    const std::lock_guard lock(index_mutex_);
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    std::vector<const X509_NAME*> wanted;
    if (X509* leaf = X509_STORE_CTX_get0_cert(context)) {
      wanted.push_back(X509_get_issuer_name(leaf));
    }
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      wanted.push_back(X509_get_issuer_name(sk_X509_value(sent, i)));
    }
    // Each entry goes to the store at most once, so this ends; `added` keeps the names alive.
    std::vector<std::unique_ptr<X509, X509Free>> added;
    while (!wanted.empty()) {
      const X509_NAME* name = wanted.back();
      wanted.pop_back();
      for (IndexedCertificate* entry : issuers_named(name)) {
        entry->in_store = true;
        const auto* der = reinterpret_cast<const unsigned char*>(entry->der.data());
        const auto length = static_cast<long>(entry->der.size());
        X509* cert = entry->trusted_form ? d2i_X509_AUX(nullptr, &der, length)
                                         : d2i_X509(nullptr, &der, length);
        if (cert == nullptr) continue;
        added.emplace_back(cert);
        X509_STORE_add_cert(store, cert);
        if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) {
          wanted.push_back(X509_get_issuer_name(cert));
        }
      }
    }
    ERR_clear_error();
  }

  // The entries not yet in the store whose subject is `name`. Issuers are written with the same
  // bytes as their subject nearly always, so bytes are compared first; only when none match are
  // the names decoded and compared by meaning, as OpenSSL does.
  std::vector<IndexedCertificate*> issuers_named(const X509_NAME* name) {
    std::vector<IndexedCertificate*> found;
    bool named = false;  // some entry has these very bytes, whether or not in the store yet
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(name, &der, &length) == 1) {
      const std::string_view bytes(reinterpret_cast<const char*>(der), length);
      for (IndexedCertificate& entry : index_) {
        if (entry.subject_der() != bytes) continue;
        named = true;
        if (!entry.in_store) found.push_back(&entry);
      }
    }
    if (named) return found;
    for (IndexedCertificate& entry : index_) {
      if (entry.in_store) continue;
      if (!entry.subject) {
        const auto* p = reinterpret_cast<const unsigned char*>(entry.subject_der().data());
        entry.subject.reset(
            d2i_X509_NAME(nullptr, &p, static_cast<long>(entry.subject_der().size())));
      }
      if (entry.subject && X509_NAME_cmp(entry.subject.get(), name) == 0) found.push_back(&entry);
    }
    return found;
  }

  std::mutex index_mutex_;
  CertificateIndex index_;
  bool use_bundle_;
  TlsSettings settings_;
  std::once_flag once_;
  std::optional<ssl::context> context_;  // after the index: destroyed before it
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
    const TlsSettings& settings) {
  CertificateIndex bundle;
  if (settings.ca_bundle) {
    const std::string advice =
        "; point it to a PEM file of CA certificates, or unset it to use the system trust store";
    auto pem = read_regular_file(*settings.ca_bundle, kMaxCaBundleBytes);
    if (!pem) return settings.ca_bundle_name + pem.error().tail() + advice;
    auto index = index_pem_certificates(*pem);
    if (!index) return settings.ca_bundle_name + " " + index.error() + advice;
    if (index->empty()) {
      return settings.ca_bundle_name + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)" +
             advice;
    }
    bundle = std::move(*index);
  }
  return std::make_shared<TlsConfig>(std::move(bundle), settings.ca_bundle.has_value(), settings);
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
  // The first hop: the proxy when there is one, else the origin itself.
  const std::optional<HttpProxy>& proxy = options_.proxy;
  const Origin hop = proxy ? Origin{"http", proxy->host, proxy->port} : origin;
  const std::string via = proxy ? " through proxy " + proxy->text() : "";
  // One deadline for the whole set-up: resolve, connect, tunnel and handshake.
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
  const auto timed_out = [&] {
    return make_error(ErrorCategory::kTimeout, "connecting to " + origin_text(origin) + via +
                                                   " timed out after " +
                                                   seconds_text(options_.connect_timeout));
  };

  auto endpoints = co_await resolve(hop, deadline);
  if (!endpoints) {
    co_return endpoints.error() == net::error::timed_out
        ? timed_out()
        : make_error(ErrorCategory::kDispatchFailure,
                     std::string(proxy ? "cannot resolve proxy host " : "cannot resolve ") +
                         hop.host + ": " + endpoints.error().message());
  }

  beast::tcp_stream plain(net::make_strand(executor_));
  plain.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await plain.async_connect(*endpoints, kTuple);
  if (connect_ec == beast::error::timeout) co_return timed_out();
  if (connect_ec) {
    co_return make_error(ErrorCategory::kDispatchFailure,
                         std::string(proxy ? "cannot connect to proxy " : "cannot connect to ") +
                             origin_text(hop) + ": " + connect_ec.message());
  }
  connections_opened_.fetch_add(1);
  plain.socket().set_option(tcp::no_delay(true));

  if (proxy && options_.tls) {
    bool tunnel_timed_out = false;
    auto tunnel = co_await open_tunnel(plain, origin, *proxy, tunnel_timed_out);
    if (tunnel_timed_out) co_return timed_out();
    if (!tunnel) co_return tunnel.error();
  }

  if (!options_.tls) {
    plain.expires_never();
    co_return std::make_unique<Connection>(std::move(plain), limits());
  }

  auto context = options_.tls->context();
  if (!context) co_return make_error(ErrorCategory::kDispatchFailure, context.error());
  auto connection = std::make_unique<Connection>(std::move(plain), **context, limits());
  auto& stream = std::get<Connection::Tls>(connection->stream);
  SSL* ssl_handle = stream.native_handle();
  // Name checks and SNI are for the origin, through a tunnel too.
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
                             "TLS handshake with " + origin_text(origin) + via +
                                 " failed: " + tls_failure_reason(ssl_handle, handshake_ec));
    error.certificate_refused = SSL_get_verify_result(ssl_handle) != X509_V_OK;
    error.plain_http_peer = is_plain_http_answer(handshake_ec);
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
  if (options_.proxy && !options_.tls) {
    // Plain HTTP through a proxy: the target in absolute form, and the proxy's credentials,
    // which the proxy consumes. The signature covers neither.
    std::string authority = origin_text(options_.origin);
    for (const auto& h : request.headers) {
      if (ascii::iequals(h.name, "host")) authority = h.value;
    }
    request.target = options_.origin.scheme + "://" + authority + request.target;
    if (options_.proxy->authorization) {
      request.headers.push_back(Header{"proxy-authorization", *options_.proxy->authorization});
    }
  }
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
