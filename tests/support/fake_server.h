// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/types.h"

namespace corvane_test {

/// A request as the fake server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;                 // exactly as on the wire
  std::string path;                   // the target before "?"
  std::vector<s3::QueryParam> query;  // decoded
  std::vector<s3::Header> headers;    // in arrival order
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it arrived on

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
};

/// What the fake server does with one request.
struct Reply {
  enum class Kind {
    kRespond,  // a well-formed response with Content-Length
    kRaw,      // `raw` written as it is
    kClose,    // close the connection without answering
    kReset,    // abort the connection (RST) without answering
    kStall,    // answer nothing for `stall` (forever when zero), then close
  };
  Kind kind = Kind::kRespond;
  unsigned status = 200;
  std::vector<s3::Header> headers;
  std::string body;
  std::string raw;
  // After answering: close the connection and say so ("Connection: close").
  bool close_after = false;
  // After answering: close the connection without saying so, leaving the client a stale one.
  bool close_silently_after = false;
  // After answering: abort the connection (RST), so that the client's next read fails with a
  // reset rather than an end of stream.
  bool reset_after = false;
  std::chrono::milliseconds stall{0};
  // Written as they are in the same write as the response: interim (1xx) responses before it,
  // and bytes nobody asked for after it.
  std::string interim;
  std::string unasked;

  static Reply ok(std::string body);
  /// An S3 <Error> response.
  static Reply s3_error(unsigned status, std::string_view code, std::string_view message);
  static Reply with_status(unsigned status, std::string body = {});
  static Reply raw_bytes(std::string bytes, bool close_after = true);
  /// `bytes` written as they are, then the connection aborted (RST).
  static Reply raw_then_reset(std::string bytes);
  static Reply close();
  static Reply reset();
  static Reply stall_for(std::chrono::milliseconds duration = std::chrono::milliseconds(0));
};

struct FakeServerOptions {
  // TLS with this certificate chain and key (PEM); plain HTTP when empty.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // When set, every request must carry a valid SigV4 signature made with this key pair; a request
  // that does not is answered 403 SignatureDoesNotMatch and recorded in signature_failures().
  std::optional<std::pair<std::string, std::string>> sigv4_keys;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  // Answer bytes that are not HTTP (a TLS ClientHello, say) with "400 Bad Request" before
  // closing, as nginx and most servers do, instead of closing silently.
  bool answer_malformed_requests = false;
  // Write a response's head and its body in two writes, with Nagle's algorithm on, as Ceph's
  // gateway does by default: the body then waits until the client acknowledges the head.
  bool split_head_and_body = false;
  // The highest TLS version offered (TLS1_2_VERSION, TLS1_3_VERSION); 0 for OpenSSL's default.
  int tls_max_version = 0;
  // Issue no session tickets, so that TLS 1.2 resumes by session id from the server's cache.
  bool tls_no_tickets = false;
};

/// An HTTP/1.1 server on loopback with its own thread, serving scripted replies (in order) and
/// then a handler, and recording every request. Plays S3 and IMDS in the tests.
class FakeServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT" (https, [::1] as configured).
  std::string url() const;

  /// Serves requests that the script does not cover; the default answers 404.
  void set_handler(Handler handler);
  /// Appends to the script: the next unscripted request gets this reply.
  void enqueue(Reply reply);

  std::vector<ReceivedRequest> requests() const;
  /// Every byte read from clients so far (after TLS decryption), whether or not it parsed as a
  /// request: one string per connection, in connection order.
  std::vector<std::string> received_bytes() const;
  std::size_t connections() const;
  std::vector<std::string> signature_failures() const;
  /// TLS handshakes completed, and those of them that resumed an earlier session.
  std::size_t tls_handshakes() const;
  std::size_t tls_resumed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// One object of a fake bucket.
struct FakeObject {
  std::string key;
  s3::DateTime last_modified;
  std::int64_t size = 0;
};

/// The XML of one ListObjectsV2 page. Keys are written with XML escapes; control characters as
/// numeric references, as S3 does.
std::string list_page_xml(const std::vector<FakeObject>& objects,
                          const std::optional<std::string>& next_token,
                          const std::optional<std::string>& continuation_token = std::nullopt);

/// Serves ListObjectsV2 for `bucket` (path-style or virtual-hosted) from `objects`, which are
/// listed in key byte order. Honours prefix and max-keys; continuation tokens hold "+", "/" and
/// "=" so that clients must encode them. Anything else gets an S3 error.
FakeServer::Handler s3_bucket_handler(std::string bucket, std::vector<FakeObject> objects);

/// Plays the EC2 instance metadata service (IMDSv2) for `region`.
FakeServer::Handler imds_handler(std::string region);

/// RFC 3339 text of a time, with milliseconds as S3 writes it.
std::string rfc3339_millis(s3::DateTime time);

}  // namespace corvane_test
