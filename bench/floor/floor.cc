// SPDX-License-Identifier: Apache-2.0
// The physical floor of a corvane run: the same three listing passes of page requests over one
// kept-alive HTTP/1.1 connection, with nothing else — no signing, no XML parsing beyond finding
// NextContinuationToken, no records. Talks only to an http(s)://IPv4:PORT endpoint taken from
// AWS_ENDPOINT_URL_S3 (path-style), which is what the benchmark server offers; over https it
// trusts the CA in AWS_CA_BUNDLE. A server that closes after a response gets a new connection
// for the next request, offering the last TLS session it was given.
//
// `floor_client --quickack` sets TCP_QUICKACK before every read (Linux leaves quick-ack mode
// again by itself), so that a server whose Nagle waits for the ACK of a response's head is
// answered at once instead of after the delayed-ACK timer.
//
// Prints one line: the requests, response bytes, connections and resumed TLS sessions. Exit
// status 1 on any failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kQueryTail =
    "list-type=2&max-keys=50&prefix=non_qor_rules%2Fhigh-fraud-merchant%2F";
constexpr int kPasses = 3;
constexpr long kMaxPagesPerPass = 10'000'000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor: %s%s%s\n", what, errno != 0 ? ": " : "",
               errno != 0 ? std::strerror(errno) : "");
  std::exit(1);
}

// The SigV4 unreserved set stays as it is; every other byte becomes %XX.
void append_query_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

// A session to offer on the next connection: the newest the server sent (a TLS 1.3 ticket
// arrives after the handshake, so the callback, not SSL_get1_session, sees it).
SSL_SESSION* g_session = nullptr;
bool g_quickack = false;

int keep_session(SSL*, SSL_SESSION* session) {
  if (g_session != nullptr) SSL_SESSION_free(g_session);
  g_session = session;
  return 1;  // the session is ours now
}

// One HTTP/1.1 connection at a time to ip:port, plain or TLS (verified against AWS_CA_BUNDLE
// for the IP address), opened again when the server closed the last one.
class Connection {
 public:
  Connection(std::string ip, int port, bool tls) : ip_(std::move(ip)), port_(port) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      const char* bundle = std::getenv("AWS_CA_BUNDLE");
      if (ctx_ == nullptr || bundle == nullptr ||
          SSL_CTX_load_verify_locations(ctx_, bundle, nullptr) != 1) {
        errno = 0;
        fail("https needs AWS_CA_BUNDLE naming the server's CA");
      }
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_session_cache_mode(ctx_,
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx_, keep_session);
    }
    buffer_.reserve(64 * 1024);
  }
  ~Connection() { disconnect(); }

  long connections() const { return connections_; }
  long resumed() const { return resumed_; }

  void send_all(std::string_view data) {
    if (fd_ < 0) connect();
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) fail_tls("TLS write");
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail("send");
        }
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// Reads one response; returns its body, valid until the next call.
  std::string_view read_response() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string_view head(buffer_.data(), header_end);
    if (head.substr(0, 12) != "HTTP/1.1 200") {
      errno = 0;
      fail("response is not 200 OK");
    }
    const bool close = closes(head);
    const std::size_t body_start = header_end + 4;
    if (header(head, "content-length").empty() && is_chunked(head)) {
      consumed_ = body_start;
      read_chunks();
      if (close) disconnect();
      return chunked_;
    }
    const std::size_t length = content_length(head);
    // The rest of the body straight into place, in as few reads as the socket allows: growing
    // by 64 KiB reads made a 16 MB page cost the floor more than it costs corvane.
    if (buffer_.size() < body_start + length) {
      std::size_t have = buffer_.size();
      buffer_.resize(body_start + length);
      while (have < buffer_.size()) have += receive(buffer_.data() + have, buffer_.size() - have);
    }
    consumed_ = body_start + length;
    if (close) {
      // What is left of this connection is its end; the next request opens another.
      buffer_.resize(consumed_);
      disconnect();
    }
    return std::string_view(buffer_).substr(body_start, length);
  }

 private:
  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::inet_pton(AF_INET, ip_.c_str(), &address.sin_addr) != 1)
      fail("endpoint host is not an IPv4 address");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    if (ctx_ == nullptr) return;
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ip_.c_str()) != 1) {
      fail_tls("TLS setup");
    }
    if (g_session != nullptr) SSL_set_session(ssl_, g_session);
    if (SSL_connect(ssl_) != 1) fail_tls("TLS handshake");
    if (SSL_session_reused(ssl_) == 1) ++resumed_;
  }

  void disconnect() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::size_t receive(char* into, std::size_t size) {
    if (g_quickack) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n <= 0) fail_tls("connection closed by the server");
        return static_cast<std::size_t>(n);
      }
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = 0;
        fail("connection closed by the server");
      }
      return static_cast<std::size_t>(n);
    }
  }

  [[noreturn]] static void fail_tls(const char* what) {
    errno = 0;
    ERR_print_errors_fp(stderr);
    fail(what);
  }

  static std::string_view header(std::string_view head, std::string_view name) {
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;
         pos = head.find("\r\n", pos + 2)) {
      const std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return value;
      }
    }
    return {};
  }

  static std::size_t content_length(std::string_view head) {
    const std::string_view value = header(head, "content-length");
    if (value.empty()) {
      errno = 0;
      fail("response has no Content-Length");
    }
    return std::strtoull(std::string(value).c_str(), nullptr, 10);
  }

  static bool closes(std::string_view head) {
    const std::string_view value = header(head, "connection");
    return value.size() == 5 && strncasecmp(value.data(), "close", 5) == 0;
  }

  static bool is_chunked(std::string_view head) {
    const std::string_view value = header(head, "transfer-encoding");
    return value.size() == 7 && strncasecmp(value.data(), "chunked", 7) == 0;
  }

  // A line of the chunked framing, from consumed_ on, without its CRLF.
  std::string_view chunk_line() {
    std::size_t end;
    while ((end = buffer_.find("\r\n", consumed_)) == std::string::npos) fill();
    const std::string_view line(buffer_.data() + consumed_, end - consumed_);
    consumed_ = end + 2;
    return line;
  }

  // The chunks of one body into chunked_ (Ceph's gateway frames its listings so).
  void read_chunks() {
    chunked_.clear();
    for (;;) {
      const std::string size_line(chunk_line());
      char* end = nullptr;
      const std::size_t size = std::strtoull(size_line.c_str(), &end, 16);
      if (end == size_line.c_str()) {
        errno = 0;
        fail("malformed chunk size");
      }
      if (size == 0) {
        while (!chunk_line().empty()) {
        }
        return;
      }
      while (buffer_.size() < consumed_ + size + 2) fill();
      chunked_.append(buffer_, consumed_, size);
      consumed_ += size + 2;
    }
  }

  void fill() {
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + 64 * 1024);
    buffer_.resize(old_size + receive(buffer_.data() + old_size, 64 * 1024));
  }

  std::string ip_;
  int port_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  long connections_ = 0;
  long resumed_ = 0;
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::string chunked_;
};

std::string_view next_token(std::string_view body) {
  constexpr std::string_view kOpen = "<NextContinuationToken>";
  // memmem, not string_view::find, which stops at every '<' of a page dense with them.
  const void* found = ::memmem(body.data(), body.size(), kOpen.data(), kOpen.size());
  if (found == nullptr) return {};
  const auto value =
      static_cast<std::size_t>(static_cast<const char*>(found) - body.data()) + kOpen.size();
  const auto end = body.find('<', value);
  if (end == std::string_view::npos) return {};
  return body.substr(value, end - value);
}

}  // namespace

int main(int argc, char** argv) {
  g_quickack = argc > 1 && std::strcmp(argv[1], "--quickack") == 0;
  const char* endpoint = std::getenv("AWS_ENDPOINT_URL_S3");
  const bool tls = endpoint != nullptr && std::strncmp(endpoint, "https://", 8) == 0;
  if (endpoint == nullptr || (!tls && std::strncmp(endpoint, "http://", 7) != 0)) {
    errno = 0;
    fail("AWS_ENDPOINT_URL_S3 must be http(s)://IPv4:PORT");
  }
  const std::string authority(endpoint + (tls ? 8 : 7));
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    errno = 0;
    fail("AWS_ENDPOINT_URL_S3 has no port");
  }
  const std::string ip = authority.substr(0, colon);
  const int port = std::atoi(authority.c_str() + colon + 1);
  ::signal(SIGPIPE, SIG_IGN);

  Connection connection(ip, port, tls);
  const std::string request_tail = " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  std::string request;
  std::string token;
  long requests = 0;
  unsigned long long bytes = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    token.clear();
    for (long page = 0; page < kMaxPagesPerPass; ++page) {
      request.assign("GET /orbit-locker?");
      if (!token.empty()) {
        request += "continuation-token=";
        append_query_escaped(request, token);
        request += '&';
      }
      request += kQueryTail;
      request += request_tail;
      connection.send_all(request);
      const std::string_view body = connection.read_response();
      ++requests;
      bytes += body.size();
      const std::string_view next = next_token(body);
      if (next.empty() || next == token) break;
      token.assign(next);
    }
  }
  std::printf("floor: %ld requests, %llu body bytes, %ld connections, %ld resumed\n", requests,
              bytes, connection.connections(), connection.resumed());
  return 0;
}
