// SPDX-License-Identifier: Apache-2.0
// The physical floor of a corvane run: the same three listing passes of page requests over one
// kept-alive HTTP/1.1 connection, with nothing else — no signing, no XML parsing beyond finding
// NextContinuationToken, no records. Talks only to an http://IPv4:PORT endpoint taken from
// AWS_ENDPOINT_URL_S3 (path-style), which is what the benchmark server offers.
//
// Prints one line: the number of requests and response bytes. Exit status 1 on any failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

class Connection {
 public:
  Connection(const char* ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip, &address.sin_addr) != 1)
      fail("endpoint host is not an IPv4 address");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buffer_.reserve(64 * 1024);
  }
  ~Connection() { ::close(fd_); }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("send");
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
    const std::size_t length = content_length(head);
    const std::size_t body_start = header_end + 4;
    // The rest of the body straight into place, in as few reads as the socket allows: growing
    // by 64 KiB reads made a 16 MB page cost the floor more than it costs corvane.
    if (buffer_.size() < body_start + length) {
      std::size_t have = buffer_.size();
      buffer_.resize(body_start + length);
      while (have < buffer_.size()) {
        const ssize_t n = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n == 0) errno = 0;
          fail("connection closed by the server");
        }
        have += static_cast<std::size_t>(n);
      }
    }
    consumed_ = body_start + length;
    return std::string_view(buffer_).substr(body_start, length);
  }

 private:
  static std::size_t content_length(std::string_view head) {
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;
         pos = head.find("\r\n", pos + 2)) {
      const std::string_view line = head.substr(pos + 2, 15);
      if (line.size() == 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        return std::strtoull(head.data() + pos + 17, nullptr, 10);
      }
    }
    errno = 0;
    fail("response has no Content-Length");
  }

  void fill() {
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + 64 * 1024);
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_.data() + old_size, 64 * 1024, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n == 0) errno = 0;
      fail("connection closed by the server");
    }
    buffer_.resize(old_size + static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t consumed_ = 0;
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

int main() {
  const char* endpoint = std::getenv("AWS_ENDPOINT_URL_S3");
  if (endpoint == nullptr || std::strncmp(endpoint, "http://", 7) != 0) {
    errno = 0;
    fail("AWS_ENDPOINT_URL_S3 must be http://IPv4:PORT");
  }
  const std::string authority(endpoint + 7);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    errno = 0;
    fail("AWS_ENDPOINT_URL_S3 has no port");
  }
  const std::string ip = authority.substr(0, colon);
  const int port = std::atoi(authority.c_str() + colon + 1);

  Connection connection(ip.c_str(), port);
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
  std::printf("floor: %ld requests, %llu body bytes\n", requests, bytes);
  return 0;
}
