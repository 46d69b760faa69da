// SPDX-License-Identifier: Apache-2.0
// A local S3 stand-in for benchmarks: serves ListObjectsV2 pages of generated objects from
// memory over kept-alive HTTP/1.1, accepts any request signature without checking it, and
// counts the requests and connections it served.
//
//   s3_bench_server (--objects N | HOSTILE K) [--seed S] [--now-ms MS] [--port P]
//                   [--listen IPv4] [--tls-cert PEM --tls-key PEM [--tls-version 1.2|1.3]]
//                   [--close-after-response 1] [--congestion NAME] [--expected FILE]
//                   [--stats-file FILE]
//
// --listen binds another address than 127.0.0.1 (inside a network namespace the benchmark
// made). --tls-cert serves HTTPS with that chain and key, TLS 1.2 and 1.3 unless --tls-version
// pins one; session tickets are on, and the counters say how many handshakes resumed a session.
// --close-after-response 1 answers every request with Connection: close and closes, as
// servers built on one-shot request handlers do. --congestion sets the TCP congestion control
// of every connection (cubic where a namespace's default paces responses).
//
// HOSTILE K answers every request without a continuation token (the first of each listing
// pass) with one untruncated page of a hostile shape instead (see listing.h):
//   --namespace-flood K  K prefixes declared on the root, K <pN:Contents/>, one dated entry
//   --empty-contents K   K empty <Contents/>
//   --long-key K         one dated entry whose key is K bytes
//   --attributes K       one dated entry with K distinct attributes
//   --comments K         K <!-- --> comments around one dated entry
//
// Prints the port it listens on (127.0.0.1) as the first line of standard output. GET /__stats
// answers the counters as JSON without counting itself; SIGUSR1 writes them to --stats-file,
// SIGINT and SIGTERM write them and end the server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "listing.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

namespace {

// Limit on a request head whose blank line has not arrived yet. run() checks it before each read,
// so up to one more 16 KiB chunk can be buffered past it.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Each open connection holds one thread, so this also caps the number of serving threads.
constexpr int kMaxConnections = 256;

struct Stats {
  std::atomic<std::uint64_t> connections_accepted{0};
  std::atomic<std::uint64_t> connections_served{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> signed_requests{0};
  std::atomic<std::uint64_t> rejected_requests{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> tls_handshakes{0};
  std::atomic<std::uint64_t> tls_resumed{0};
  std::atomic<std::uint64_t> tls_failed{0};
  // Gates the accept loop against kMaxConnections and is not part of the JSON.
  std::atomic<int> open_connections{0};
  // Guards last_rejection, a string that several connection threads may replace while a stats
  // reader copies it.
  std::mutex last_rejection_mutex;
  std::string last_rejection;
};

Stats g_stats;
const bench::Listing* g_listing = nullptr;
std::string g_stats_file;
ssl::context* g_tls = nullptr;  // null: plain HTTP
bool g_close_after_response = false;

// Makes text fit inside a JSON string. A rejected request's target is the client's own bytes, so
// quotes, backslashes and control characters can turn up in it.
std::string json_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string stats_json() {
  std::string last;
  {
    std::lock_guard lock(g_stats.last_rejection_mutex);
    last = g_stats.last_rejection;
  }
  return "{\"objects\":" + std::to_string(g_listing->object_count()) + ",\"hostile\":\"" +
         std::string(bench::hostile_name(g_listing->hostile())) +
         "\",\"hostile_count\":" + std::to_string(g_listing->hostile_count()) +
         ",\"pages\":" + std::to_string(g_listing->page_count()) + ",\"first_page_bytes\":" +
         std::to_string(g_listing->page(0).head.size() + g_listing->page(0).body.size()) +
         ",\"connections_accepted\":" + std::to_string(g_stats.connections_accepted.load()) +
         ",\"connections_served\":" + std::to_string(g_stats.connections_served.load()) +
         ",\"requests\":" + std::to_string(g_stats.requests.load()) +
         ",\"signed_requests\":" + std::to_string(g_stats.signed_requests.load()) +
         ",\"rejected_requests\":" + std::to_string(g_stats.rejected_requests.load()) +
         ",\"bytes_sent\":" + std::to_string(g_stats.bytes_sent.load()) +
         ",\"tls_handshakes\":" + std::to_string(g_stats.tls_handshakes.load()) +
         ",\"tls_resumed\":" + std::to_string(g_stats.tls_resumed.load()) +
         ",\"tls_failed\":" + std::to_string(g_stats.tls_failed.load()) + ",\"last_rejection\":\"" +
         json_escape(last) + "\"}\n";
}

// Writes to a temporary name and renames it over the target, so a reader polling the file sees the
// old or the new JSON and not a half-written one. Only the signal thread calls this, so two
// writers cannot meet on the temporary name.
void write_stats_file() {
  if (g_stats_file.empty()) return;
  const std::string json = stats_json();
  const std::string temp = g_stats_file + ".tmp";
  if (std::FILE* file = std::fopen(temp.c_str(), "w")) {
    std::fwrite(json.data(), 1, json.size(), file);
    std::fclose(file);
    std::rename(temp.c_str(), g_stats_file.c_str());
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 0x7F are
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding as S3 does it: %XX escapes, and '+' stands for a space, so a client that
// leaves '+' of a token unescaped gets the token wrong here just as it would against S3.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must be present: "%4" at the end of the input gives i + 2 == size and is
      // refused, while "%41" passes.
      if (i + 2 >= in.size()) return false;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%2B", hi is 2 and lo is 11, so 2 * 16 + 11 = 43, which is '+'. This is how a real
      // plus sign gets through the '+' rule below.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// Formats the date at most once per second per thread. The returned view points at thread-local
// storage that a later call on the same thread overwrites, so the caller has to copy it at once,
// as send does.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached_second = now;
  }
  return text;
}

struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view host;
  bool has_authorization = false;
  // Whether the connection ends after this response.
  bool close = false;
  std::size_t content_length = 0;
};

// Splits a request head into its parts. The head must still end with the CRLF of its last line,
// because the request line is located by searching for that CRLF. Returns false only when the
// request line lacks two separate spaces; odd header lines are skipped.
bool parse_request(std::string_view head, Request& request) {
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  // Searching from the right leaves everything between the first and last space as the target. For
  // "GET / HTTP/1.1", sp1 is 3 and sp2 is 5, so the target is the single character at 4.
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // HTTP/1.0 closes by default and later versions stay open. A Connection header found in the loop
  // below overrides this default.
  request.close = line.substr(sp2 + 1) == "HTTP/1.0";
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view header = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = header.find(':');
    // A line without a colon is ignored rather than failing the request.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = header.substr(0, colon);
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequals(name, "authorization")) {
      request.has_authorization = true;
    } else if (iequals(name, "host")) {
      request.host = value;
    } else if (iequals(name, "connection")) {
      if (iequals(value, "close")) request.close = true;
      if (iequals(value, "keep-alive")) request.close = false;
    } else if (iequals(name, "content-length")) {
      request.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
  }
  return true;
}

class Connection {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {
    if (g_tls != nullptr) tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *g_tls);
  }

  void run() {
    if (tls_) {
      boost::system::error_code ec;
      tls_->handshake(ssl::stream_base::server, ec);
      if (ec) {
        g_stats.tls_failed.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      g_stats.tls_handshakes.fetch_add(1, std::memory_order_relaxed);
      if (SSL_session_reused(tls_->native_handle()) == 1)
        g_stats.tls_resumed.fetch_add(1, std::memory_order_relaxed);
    }
    serve();
    if (tls_) {
      // close_notify, so that the client reads a clean end and keeps the session resumable.
      SSL_shutdown(tls_->native_handle());
    }
  }

 private:
  std::size_t read_some(net::mutable_buffer buffer, boost::system::error_code& ec) {
    return tls_ ? tls_->read_some(buffer, ec) : socket_.read_some(buffer, ec);
  }

  void serve() {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      std::size_t end;
      while ((end = in_.find("\r\n\r\n", consumed_)) == std::string::npos) {
        if (in_.size() - consumed_ > kMaxHeaderBytes) return;
        boost::system::error_code ec;
        const std::size_t n = read_some(net::buffer(chunk), ec);
        if (ec) return;
        in_.append(chunk.data(), n);
      }
      Request request;
      const bool parsed =
          parse_request(std::string_view(in_).substr(consumed_, end + 2 - consumed_), request);
      consumed_ = end + 4;
      if (!parsed) return;
      // GET carries no body, but a stray one must not be taken for the next request.
      while (in_.size() - consumed_ < request.content_length) {
        boost::system::error_code ec;
        const std::size_t n = read_some(net::buffer(chunk), ec);
        if (ec) return;
        in_.append(chunk.data(), n);
      }
      consumed_ += request.content_length;
      if (!respond(request)) return;
      if (consumed_ == in_.size()) {
        in_.clear();
        consumed_ = 0;
      }
      if (request.close) return;
    }
  }

  bool respond(Request request) {
    if (g_close_after_response) request.close = true;
    if (request.target == "/__stats") {
      return send("200 OK", "application/json", {stats_json()}, request.close);
    }
    g_stats.requests.fetch_add(1, std::memory_order_relaxed);
    if (request.has_authorization) g_stats.signed_requests.fetch_add(1, std::memory_order_relaxed);
    if (!served_) {
      served_ = true;
      g_stats.connections_served.fetch_add(1, std::memory_order_relaxed);
    }
    std::string reason;
    const auto page = route(request, reason);
    if (!page) return reject(request, reason);
    const bench::Page& body = g_listing->page(*page);
    return send("200 OK", "application/xml",
                {body.head, url_encoding_ ? "<EncodingType>url</EncodingType>" : "", body.body},
                request.close);
  }

  // The page this request asks for, or why it is refused.
  std::optional<std::size_t> route(const Request& request, std::string& reason) {
    if (request.method != "GET") {
      reason = "MethodNotAllowed|only GET is served";
      return std::nullopt;
    }
    const auto question = request.target.find('?');
    const std::string_view path = request.target.substr(0, question);
    const std::string_view query = question == std::string_view::npos
                                       ? std::string_view()
                                       : request.target.substr(question + 1);
    // The bucket may be named in the path or as the first label of the Host header;
    // "orbit-locker." with its dot is the 13 characters compared below.
    const bool path_style = path == "/orbit-locker" || path == "/orbit-locker/";
    const bool host_style = path == "/" && request.host.substr(0, 13) == "orbit-locker.";
    if (!path_style && !host_style) {
      reason = "NoSuchBucket|The specified bucket does not exist";
      return std::nullopt;
    }
    bool list_type_2 = false;
    bool max_keys_ok = false;
    bool prefix_ok = false;
    std::string token;
    // Reset for each request, because the member outlives the request on a kept-alive connection.
    url_encoding_ = false;
    std::string name;
    std::string value;
    std::size_t pos = 0;
    // pos may equal the size after a trailing '&': for "a=1&" the last pass sees an empty pair,
    // skips it and moves pos to 5, which ends the loop. Parameters not named below are ignored,
    // and a repeated one takes its last value.
    while (pos <= query.size() && !query.empty()) {
      auto amp = query.find('&', pos);
      if (amp == std::string_view::npos) amp = query.size();
      const std::string_view pair = query.substr(pos, amp - pos);
      pos = amp + 1;
      if (pair.empty()) continue;
      // A pair without '=' is a name with an empty value, since substr(0, npos) takes all of it.
      const auto eq = pair.find('=');
      if (!percent_decode(pair.substr(0, eq), name) ||
          !percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), value)) {
        reason = "InvalidArgument|malformed percent-encoding in the query";
        return std::nullopt;
      }
      if (name == "list-type") {
        list_type_2 = value == "2";
      } else if (name == "max-keys") {
        // Compared as text, so the page size written with a leading zero is refused.
        max_keys_ok = value == std::to_string(bench::kPageSize);
      } else if (name == "prefix") {
        prefix_ok = value == bench::kPrefix;
      } else if (name == "continuation-token") {
        token = value;
        // A missing token leaves the string empty too, so a token that is present but empty must
        // be refused here, or page_for_token could not tell the two apart.
        if (token.empty()) {
          reason = "InvalidArgument|The continuation token provided is incorrect";
          return std::nullopt;
        }
      } else if (name == "encoding-type") {
        url_encoding_ = value == "url";
      } else if (name == "delimiter" || name == "start-after") {
        reason = "InvalidArgument|this server serves no " + name;
        return std::nullopt;
      }
    }
    // Only the first failed condition is reported, and the token is looked up only when all the
    // others hold.
    if (!list_type_2) {
      reason = "InvalidArgument|this server serves ListObjectsV2 (list-type=2) only";
    } else if (!max_keys_ok) {
      reason = "InvalidArgument|this server serves max-keys=50 only";
    } else if (!prefix_ok) {
      reason = "InvalidArgument|this server serves prefix non_qor_rules/high-fraud-merchant/ only";
    } else if (auto page = g_listing->page_for_token(token)) {
      return page;
    } else {
      reason = "InvalidArgument|The continuation token provided is incorrect";
    }
    return std::nullopt;
  }

  // Turns a reason of the form "code|message" from route() into an S3 error response. Both halves
  // go into the XML unescaped, so reasons added in route() must not contain '<' or '&'.
  bool reject(const Request& request, std::string_view reason) {
    g_stats.rejected_requests.fetch_add(1, std::memory_order_relaxed);
    const auto bar = reason.find('|');
    const std::string code(reason.substr(0, bar));
    const std::string message(reason.substr(bar + 1));
    {
      std::lock_guard lock(g_stats.last_rejection_mutex);
      // Keeps only the latest rejection, with the method and target that caused it, for the stats
      // JSON.
      g_stats.last_rejection = code + ": " + message + " (" + std::string(request.method) + " " +
                               std::string(request.target) + ")";
    }
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                             "</Code><Message>" + message +
                             "</Message><RequestId>0000000000000000</RequestId>"
                             "<HostId>bench</HostId></Error>";
    // The status follows from the code text, so a new code in route() is answered with 400 unless
    // it is added here.
    const char* status = code == "NoSuchBucket"       ? "404 Not Found"
                         : code == "MethodNotAllowed" ? "405 Method Not Allowed"
                                                      : "400 Bad Request";
    return send(status, "application/xml", {body}, request.close);
  }

  bool send(std::string_view status, std::string_view content_type,
            std::initializer_list<std::string_view> parts, bool close) {
    std::size_t length = 0;
    for (const auto part : parts) length += part.size();
    char request_id[17];
    std::snprintf(request_id, sizeof request_id, "%016llx",
                  static_cast<unsigned long long>(++request_counter_ ^ 0x5a17c0ffee000000ULL));
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += status;
    head_ +=
        "\r\nx-amz-id-2: "
        "u0bFNtb9bNnw0t3qjqU3dNIzP8RRt8s1XhJ3vaPTIAbxn1rlSBKGE9Bi8L9VvBBsj6gX3FLNFNs=\r\n"
        "x-amz-request-id: ";
    head_ += request_id;
    head_ += "\r\nDate: ";
    head_ += http_date();
    head_ += "\r\nx-amz-bucket-region: us-east-1\r\nContent-Type: ";
    head_ += content_type;
    head_ += "\r\nContent-Length: ";
    head_ += std::to_string(length);
    if (close) head_ += "\r\nConnection: close";
    head_ += "\r\nServer: AmazonS3\r\n\r\n";
    std::array<net::const_buffer, 4> buffers;
    std::size_t used = 0;
    buffers[used++] = net::buffer(head_);
    for (const auto part : parts) {
      if (!part.empty() && used < buffers.size()) buffers[used++] = net::buffer(part);
    }
    boost::system::error_code ec;
    const std::span<const net::const_buffer> data(buffers.data(), used);
    const std::size_t sent = tls_ ? net::write(*tls_, data, ec) : net::write(socket_, data, ec);
    g_stats.bytes_sent.fetch_add(sent, std::memory_order_relaxed);
    return !ec;
  }

  tcp::socket socket_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string in_;
  std::size_t consumed_ = 0;
  std::string head_;
  bool served_ = false;
  bool url_encoding_ = false;
  std::uint64_t request_counter_ = 0;
};

[[noreturn]] void usage(const char* message) {
  std::cerr << "s3_bench_server: " << message
            << "\nusage: s3_bench_server (--objects N | --namespace-flood K | --empty-contents K"
               " | --long-key K | --attributes K | --comments K) [--seed S] [--now-ms MS]"
               " [--port P] [--listen IPv4] [--tls-cert PEM --tls-key PEM [--tls-version V]]"
               " [--close-after-response 1] [--congestion NAME] [--expected FILE]"
               " [--stats-file FILE]\n";
  std::exit(2);
}

// Matches the option against the names from hostile_name, so the options and the "hostile" field
// in the stats use the same words.
std::optional<bench::Hostile> hostile_option(std::string_view arg) {
  for (const auto shape :
       {bench::Hostile::kNamespaceFlood, bench::Hostile::kEmptyContents, bench::Hostile::kLongKey,
        bench::Hostile::kAttributes, bench::Hostile::kComments}) {
    if (arg.substr(0, 2) == "--" && arg.substr(2) == bench::hostile_name(shape)) return shape;
  }
  return std::nullopt;
}

std::int64_t parse_int(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // Rejects text with no digits and text with anything after the number, such as "12x".
  if (end == text || *end != '\0') usage("not a number");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  bench::ListingOptions options;
  options.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  unsigned short port = 0;
  std::string expected_file;
  std::string listen = "127.0.0.1";
  std::string tls_cert;
  std::string tls_key;
  std::string tls_version;
  std::string congestion;
  bool have_objects = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    if (arg == "--objects") {
      options.objects = parse_int(value);
      have_objects = options.objects >= 0;
    } else if (const auto shape = hostile_option(arg)) {
      options.hostile = *shape;
      options.hostile_count = parse_int(value);
      if (options.hostile_count <= 0) usage("a hostile page's K must be > 0");
      have_objects = true;
    } else if (arg == "--seed") {
      options.seed = static_cast<std::uint64_t>(parse_int(value));
    } else if (arg == "--now-ms") {
      options.now_ms = parse_int(value);
    } else if (arg == "--port") {
      port = static_cast<unsigned short>(parse_int(value));
    } else if (arg == "--listen") {
      listen = value;
    } else if (arg == "--tls-cert") {
      tls_cert = value;
    } else if (arg == "--tls-key") {
      tls_key = value;
    } else if (arg == "--tls-version") {
      tls_version = value;
      if (tls_version != "1.2" && tls_version != "1.3") usage("--tls-version is 1.2 or 1.3");
    } else if (arg == "--close-after-response") {
      g_close_after_response = parse_int(value) != 0;
    } else if (arg == "--congestion") {
      congestion = value;
    } else if (arg == "--expected") {
      expected_file = value;
    } else if (arg == "--stats-file") {
      g_stats_file = value;
    } else {
      usage("unknown option");
    }
  }
  if (!have_objects) usage("--objects N (N >= 0) or a hostile page's option is required");
  if (tls_cert.empty() != tls_key.empty()) usage("--tls-cert and --tls-key go together");

  std::optional<ssl::context> tls;
  if (!tls_cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    SSL_CTX* ctx = tls->native_handle();
    const int low = tls_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    const int high = tls_version == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx, low) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, high) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      usage("cannot load --tls-cert or --tls-key");
    }
    // Tickets (both versions) and the server's session cache are OpenSSL's defaults; the id
    // context only keeps sessions from being refused for want of one.
    static constexpr unsigned char kContext[] = "s3_bench_server";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    g_tls = &*tls;
  }

  // Signals go to the one thread that waits for them; the serving threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A benchmark driver that dies without stopping us must not leave us running.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);

  static const bench::Listing listing = bench::Listing::generate(options);
  g_listing = &listing;
  // corvane refuses a body over 16 MiB; a hostile page past it would measure the refusal.
  constexpr std::size_t kCorvaneBodyLimit = std::size_t{16} << 20;
  constexpr std::size_t kEncodingType = std::string_view("<EncodingType>url</EncodingType>").size();
  const std::size_t first_page = listing.page(0).head.size() + listing.page(0).body.size();
  if (options.hostile != bench::Hostile::kNone && first_page + kEncodingType > kCorvaneBodyLimit) {
    std::cerr << "s3_bench_server: note: the page is " << first_page
              << " bytes, over corvane's body limit of " << kCorvaneBodyLimit << "\n";
  }
  if (!expected_file.empty()) {
    std::FILE* file = std::fopen(expected_file.c_str(), "w");
    if (file == nullptr) usage("cannot write --expected file");
    const std::string report = listing.expected_report();
    std::fwrite(report.data(), 1, report.size(), file);
    std::fclose(file);
  }

  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code address_error;
  const auto address = net::ip::make_address_v4(listen, address_error);
  if (address_error) usage("--listen takes an IPv4 address");
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  // Accepted sockets inherit the listener's congestion control.
  if (!congestion.empty() &&
      ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                   static_cast<socklen_t>(congestion.size())) != 0) {
    usage("cannot set --congestion");
  }
  acceptor.listen(net::socket_base::max_listen_connections);
  std::cout << acceptor.local_endpoint().port() << std::endl;

  std::thread([signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      write_stats_file();
      if (signal != SIGUSR1) std::_Exit(0);
    }
  }).detach();

  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    g_stats.connections_accepted.fetch_add(1, std::memory_order_relaxed);
    if (g_stats.open_connections.load() >= kMaxConnections) continue;  // closed on scope exit
    socket.set_option(tcp::no_delay(true), ec);
    g_stats.open_connections.fetch_add(1);
    std::thread([socket = std::move(socket)]() mutable {
      Connection(std::move(socket)).run();
      g_stats.open_connections.fetch_sub(1);
    }).detach();
  }
}
