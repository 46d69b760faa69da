// SPDX-License-Identifier: Apache-2.0
// The built binary against a fake S3 server that misbehaves in every way a network or a server
// can: one table of scenarios, each with the failure category it must produce, the lines on
// standard output and standard error, the exit status, the requests the server sees and a time
// within which the run must end. The bound guards against hangs; it says nothing about speed.
//
// The client retries with full-jitter backoff (base 1 s, doubling): a retried burst of n
// failures sleeps less than 2^n - 1 s in all. Scenarios keep bursts short, or set
// AWS_MAX_ATTEMPTS, so that no run sleeps more than a few seconds.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/cli_fixture.h"
#include "support/fake_server.h"
#include "support/process.h"

namespace {

using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::kCliBucket;
using corvane_test::kCliPrefix;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using corvane_test::ReceivedRequest;
using corvane_test::Reply;
using Env = std::map<std::string, std::string>;
using std::chrono::seconds;

// ---- Expected lines ----

/// One expected line: the whole line, or only its beginning. "{addr}" stands for the server's
/// host and port, as the client names them in its descriptions.
struct Line {
  std::string text;
  bool prefix_only = false;
};

Line exact(std::string text) { return {std::move(text), false}; }
Line prefix(std::string text) { return {std::move(text), true}; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

/// `text` split at line feeds; fails the test when the last line is not terminated.
std::vector<std::string> lines_of(const std::string& text, const char* stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << stream << " ends with an unterminated line";
  return lines;
}

void expect_lines(const std::string& text, const std::vector<Line>& expected, const char* stream,
                  const std::string& addr) {
  const std::vector<std::string> actual = lines_of(text, stream);
  ASSERT_EQ(actual.size(), expected.size()) << stream << ":\n" << text;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const std::string want = replace_all(expected[i].text, "{addr}", addr);
    if (expected[i].prefix_only) {
      EXPECT_THAT(actual[i], ::testing::StartsWith(want)) << stream << " line " << i + 1;
    } else {
      EXPECT_EQ(actual[i], want) << stream << " line " << i + 1;
    }
  }
}

// ---- Objects and pages ----

std::int64_t now_seconds() {
  static const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  return now;
}

std::string prefixed(const std::string& name) { return std::string(kCliPrefix) + name; }

/// Ages with hours of margin around the 24 h and 48 h edges.
s3::DateTime hours_ago(std::int64_t hours) {
  return s3::DateTime{now_seconds() - hours * 3600, 789'000'000};
}

std::string record_line(const FakeObject& o) {
  return "S3object { key: Some(\"" + o.key + "\"), last_modified: Some(" +
         corvane_test::rfc3339_millis(o.last_modified) + "), size: Some(" + std::to_string(o.size) +
         ") }";
}

// Three objects of which one is under a day old and two under two days.
const std::vector<FakeObject>& bucket_objects() {
  static const std::vector<FakeObject> objects = {
      {prefixed("batch-a.csv"), hours_ago(1), 10},
      {prefixed("batch-b.csv"), hours_ago(30), 20},
      {prefixed("batch-c.csv"), hours_ago(60), 30},
  };
  return objects;
}

std::vector<Line> listed_output() {
  return {exact(record_line(bucket_objects()[0])), exact("files in the last 24 hours: 1"),
          exact("files in the last 48 hours: 2")};
}

std::vector<Line> empty_output() {
  return {exact(corvane_test::kEmptyRecord), exact("files in the last 24 hours: 0"),
          exact("files in the last 48 hours: 0")};
}

// The shape of a run, from the program itself: each report makes its own listing pass, and each
// page request asks for kPageSize keys.
using corvane_test::kPasses;
const std::string kPageSizeText = std::to_string(corvane::kPageSize);

/// The same failure line from every pass.
std::vector<Line> every_pass(Line line) { return std::vector<Line>(kPasses, line); }

FakeServer::Handler bucket() {
  return corvane_test::s3_bucket_handler(kCliBucket, bucket_objects());
}

/// Answers request n (counted from 1) with faults[n] if there is one, else with `rest`.
FakeServer::Handler faults_then(std::map<std::size_t, Reply> faults, FakeServer::Handler rest) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return [faults = std::move(faults), rest = std::move(rest), count](const ReceivedRequest& r) {
    const std::size_t number = ++*count;
    if (const auto it = faults.find(number); it != faults.end()) return it->second;
    return rest(r);
  };
}

FakeServer::Handler always(Reply reply) {
  return [reply = std::move(reply)](const ReceivedRequest&) { return reply; };
}

/// The head and the first bytes of a page whose Content-Length promises more.
std::string truncated_response() {
  const std::string page = corvane_test::list_page_xml(bucket_objects(), std::nullopt);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page.substr(0, page.size() / 2);
}

/// A one-object ListBucketResult element with `raw_key` written into <Key> byte for byte.
std::string result_with_raw_key(const std::string& raw_key) {
  return "<ListBucketResult><Contents><Key>" + raw_key + "</Key><LastModified>" +
         corvane_test::rfc3339_millis(hours_ago(1)) +
         "</LastModified><Size>5</Size></Contents></ListBucketResult>";
}

std::string page_with_raw_key(const std::string& raw_key) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + result_with_raw_key(raw_key);
}

std::string chunked(const std::string& body) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 100) {
    const std::string piece = body.substr(at, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

/// A loopback port with nothing listening on it.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A thousand pages of one key each: page n carries the token of page n + 1, the last none.
constexpr std::size_t kManyPages = 1000;
// The newest object sits on a page in the middle, so that every page must be read to find it.
constexpr std::size_t kNewestPage = 501;

std::string page_token(std::size_t page) { return "p+" + std::to_string(page) + "/Zm9v=="; }

FakeObject page_object(std::size_t page) {
  // Every third page is under a day old, the next under two days, the next older.
  const std::int64_t hours = page % 3 == 0 ? 1 : page % 3 == 1 ? 30 : 60;
  const auto distance =
      static_cast<std::int64_t>(page > kNewestPage ? page - kNewestPage : kNewestPage - page);
  char name[32];
  std::snprintf(name, sizeof name, "page-%04zu.csv", page);
  return {prefixed(name), s3::DateTime{now_seconds() - hours * 3600 - distance, 789'000'000},
          static_cast<std::int64_t>(page)};
}

// Object k of a token cycle: the later the object, the newer, so the newest one shows how far
// the pass got.
FakeObject cycle_object(std::size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "cycle-%zu.csv", k);
  return {prefixed(name),
          s3::DateTime{now_seconds() - 30 * 3600 + static_cast<std::int64_t>(k), 789'000'000},
          static_cast<std::int64_t>(k)};
}

FakeServer::Handler one_key_per_page() {
  return [](const ReceivedRequest& r) {
    std::size_t page = 0;
    const auto token = r.query_param("continuation-token");
    if (token) {
      const char* digits = token->data() + std::min<std::size_t>(2, token->size());
      std::from_chars(digits, token->data() + token->size(), page);
      if (page_token(page) != *token || page >= kManyPages) {
        return Reply::s3_error(400, "InvalidArgument", "The continuation token is incorrect");
      }
    }
    const std::optional<std::string> next =
        page + 1 < kManyPages ? std::optional(page_token(page + 1)) : std::nullopt;
    return Reply::ok(corvane_test::list_page_xml({page_object(page)}, next, token));
  };
}

// Every reply of `inner` with `interim` written before it.
FakeServer::Handler with_interim(std::string interim, FakeServer::Handler inner) {
  return [interim = std::move(interim), inner = std::move(inner)](const ReceivedRequest& r) {
    Reply reply = inner(r);
    reply.interim = interim;
    return reply;
  };
}

// Every reply of `inner` followed at once by a whole second answer that nobody asked for: a page
// whose newest object would change the first line if it were taken for the next page.
FakeServer::Handler with_unasked_answer(FakeServer::Handler inner) {
  const std::string bogus =
      corvane_test::list_page_xml({{prefixed("unasked.csv"), hours_ago(0), 666}}, std::nullopt);
  const std::string unasked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
      std::to_string(bogus.size()) + "\r\n\r\n" + bogus;
  return [unasked, inner = std::move(inner)](const ReceivedRequest& r) {
    Reply reply = inner(r);
    reply.unasked = unasked;
    return reply;
  };
}

// Objects for three pages of the kPageSize the client asks for, the last one short. A quarter
// are under a day old, a quarter under two days, the rest older; the newest is on the last page.
constexpr int kThreePages = 2 * corvane::kPageSize + corvane::kPageSize / 2;
constexpr int kNewestOfThree = kThreePages - 1;

std::int64_t hours_of(int i) {
  return i == kNewestOfThree ? 1 : i < kThreePages / 4 ? 2 : i < kThreePages / 2 ? 30 : 60;
}

std::vector<FakeObject> three_pages_of_objects() {
  std::vector<FakeObject> objects;
  for (int i = 0; i < kThreePages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch-%03d.csv", i);
    objects.push_back(
        {prefixed(name), s3::DateTime{now_seconds() - hours_of(i) * 3600, 789'000'000}, i});
  }
  return objects;
}

std::vector<Line> three_pages_output() {
  int in_day = 0, in_two_days = 0;
  for (int i = 0; i < kThreePages; ++i) {
    in_day += hours_of(i) < 24;
    in_two_days += hours_of(i) < 48;
  }
  return {exact(record_line(three_pages_of_objects()[kNewestOfThree])),
          exact("files in the last 24 hours: " + std::to_string(in_day)),
          exact("files in the last 48 hours: " + std::to_string(in_two_days))};
}

// A server whose tokens run in a circle: the first request gets object 0 and token c0; the
// request with token ck gets object k + 1 and token c((k + 1) mod length).
FakeServer::Handler cycling_tokens(std::size_t length) {
  return [length](const ReceivedRequest& r) {
    std::size_t object = 0;
    if (const auto token = r.query_param("continuation-token")) {
      object = static_cast<std::size_t>(std::stoul(token->substr(1))) + 1;
    }
    const std::string next = "c" + std::to_string(object % length);
    return Reply::ok(corvane_test::list_page_xml({cycle_object(object)}, next));
  };
}

// ---- The table ----

struct Scenario {
  std::string name;
  // The category word that starts every standard-error line; empty when the run must succeed
  // without one.
  std::string category;
  // Scripts the server and adjusts the run's environment.
  std::function<void(FakeServer&, Env&)> setup;
  std::vector<Line> out;
  std::vector<Line> err;
  int exit_status = 0;
  std::size_t requests = 0;                      // ListObjectsV2 requests the server receives
  seconds bound{10};                             // the run ends within this
  std::function<void(const FakeServer&)> check;  // anything else to look at
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const std::string kSlowDown = "Please reduce your request rate.";
const std::string kRedirect =
    "The bucket you are attempting to access must be addressed using the specified endpoint. "
    "Please send all future requests to this endpoint.";

std::vector<Scenario> scenarios() {
  std::vector<Scenario> table;

  // ---- Server errors and throttling: retried while attempts last, then one line per pass ----
  table.push_back({
      .name = "Status503OnceIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then({{1, Reply::s3_error(503, "ServiceUnavailable", kSlowDown)}},
                                      bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),  // one backoff below 1 s
  });
  table.push_back({
      .name = "Status500TwiceInARowIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then(
                {{1, Reply::s3_error(500, "InternalError", "We encountered an internal error.")},
                 {2, Reply::s3_error(500, "InternalError", "We encountered an internal error.")}},
                bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 2,
      .bound = seconds(12),  // backoffs below 1 s and 2 s
  });
  table.push_back({
      .name = "Status502FromAProxyIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then(
                {{1, Reply::with_status(502, "<html><body>Bad Gateway</body></html>")}}, bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),
  });
  table.push_back({
      .name = "Status503OutlastingTheAttempts",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "2";
            s.set_handler(always(Reply::s3_error(503, "ServiceUnavailable", kSlowDown)));
          },
      .out = empty_output(),
      .err =
          every_pass(exact("ServiceError(ServiceUnavailable: " + kSlowDown +
                           " (HTTP 503 from {addr}, request id FAKE0REQUEST0ID); gave up after 2 "
                           "attempts)")),
      .requests = 2 * kPasses,
      .bound = seconds(12),  // three backoffs below 1 s
  });
  table.push_back({
      .name = "Status500WithoutAnErrorBody",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "1";
            s.set_handler(always(Reply::with_status(500)));
          },
      .out = empty_output(),
      .err = every_pass(exact("ServiceError(HTTP 500 Internal Server Error without an S3 error "
                              "body (HTTP 500 from {addr}, request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "SlowDownOnceIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(
                faults_then({{1, Reply::s3_error(503, "SlowDown", kSlowDown)}}, bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),
  });
  table.push_back({
      .name = "SlowDownOutlastingTheAttempts",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "2";
            s.set_handler(always(Reply::s3_error(503, "SlowDown", kSlowDown)));
          },
      .out = empty_output(),
      .err =
          every_pass(exact("ServiceError(SlowDown: " + kSlowDown +
                           " (HTTP 503 from {addr}, request id FAKE0REQUEST0ID); gave up after 2 "
                           "attempts)")),
      .requests = 2 * kPasses,
      .bound = seconds(12),
  });
  table.push_back({
      // Throttling codes arrive with 400 and 429 too; the code, not the status, decides.
      .name = "ThrottlingCodesInEachPassAreRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then(
                {{1, Reply::s3_error(400, "Throttling", "Rate exceeded")},
                 {3, Reply::s3_error(429, "TooManyRequestsException", "Too many requests")},
                 {5, Reply::s3_error(400, "RequestTimeout",
                                     "Your socket connection to the server was not read from or "
                                     "written to within the timeout period.")}},
                bucket()));
          },
      .out = listed_output(),
      .requests = 2 * kPasses,
      .bound = seconds(12),  // three backoffs below 1 s
  });
  table.push_back({
      .name = "ThrottlingWithA400OutlastingTheAttempts",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "2";
            s.set_handler(always(Reply::s3_error(400, "RequestLimitExceeded", "Slow down")));
          },
      .out = empty_output(),
      .err = every_pass(
          exact("ServiceError(RequestLimitExceeded: Slow down (HTTP 400 from {addr}, request "
                "id FAKE0REQUEST0ID); gave up after 2 attempts)")),
      .requests = 2 * kPasses,
      .bound = seconds(12),
  });

  // ---- Broken connections ----
  table.push_back({
      .name = "ResetBeforeTheResponseOnceIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then({{1, Reply::reset()}}, bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),
  });
  table.push_back({
      .name = "ResetBeforeTheResponseEveryTime",
      .category = "DispatchFailure",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "1";
            s.set_handler(always(Reply::reset()));
          },
      .out = empty_output(),
      .err = every_pass(exact("DispatchFailure(connection to {addr} closed before a response "
                              "arrived (Connection reset by peer))")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "ResetInTheMiddleOfTheBodyOnceIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(
                faults_then({{1, Reply::raw_then_reset(truncated_response())}}, bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),
  });
  table.push_back({
      .name = "ResetInTheMiddleOfTheBodyEveryTime",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "1";
            s.set_handler(always(Reply::raw_then_reset(truncated_response())));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(connection to {addr} broke while reading the "
                              "response (Connection reset by peer))")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "ClosedBeforeTheResponseOnceIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then({{1, Reply::close()}}, bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),
  });
  table.push_back({
      .name = "BodyShorterThanContentLengthOnceIsRetried",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(faults_then({{1, Reply::raw_bytes(truncated_response())}}, bucket()));
          },
      .out = listed_output(),
      .requests = kPasses + 1,
      .bound = seconds(10),
  });
  table.push_back({
      .name = "BodyShorterThanContentLengthEveryTime",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "1";
            s.set_handler(always(Reply::raw_bytes(truncated_response())));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(connection to {addr} broke while reading the "
                              "response (partial message))")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "ConnectionRefused",
      .category = "DispatchFailure",
      .setup =
          [](FakeServer&, Env& env) {
            env["AWS_MAX_ATTEMPTS"] = "1";
            env["AWS_ENDPOINT_URL_S3"] = "http://127.0.0.1:" + std::to_string(unused_port());
          },
      .out = empty_output(),
      .err = every_pass(exact("DispatchFailure(cannot connect to {addr}: Connection refused)")),
      .requests = 0,
  });

  // ---- Responses that are not well-formed HTTP ----
  table.push_back({
      .name = "MalformedChunkedEncoding",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::raw_bytes(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n<ListBucketResult/>"
                "\r\n0\r\n\r\n")));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(malformed HTTP response from {addr}: bad chunk)")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "WellFormedChunkedEncodingIsRead",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::raw_bytes(
                chunked(corvane_test::list_page_xml(bucket_objects(), std::nullopt)),
                /*close_after=*/false)));
          },
      .out = listed_output(),
      .requests = kPasses,
      .check = [](const FakeServer& s) { EXPECT_EQ(s.connections(), 1u); },
  });
  table.push_back({
      .name = "BodyEndedByClosingTheConnectionIsRead",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::raw_bytes(
                "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" +
                corvane_test::list_page_xml(bucket_objects(), std::nullopt))));
          },
      .out = listed_output(),
      .requests = kPasses,
      .check = [](const FakeServer& s) { EXPECT_EQ(s.connections(), kPasses); },
  });
  table.push_back({
      .name = "BytesThatAreNotHttp",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::raw_bytes("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(malformed HTTP response from {addr}: bad version)")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "HeaderOverTheSizeLimit",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(
                always(Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70'000, 'f') +
                                        "\r\nContent-Length: 0\r\n\r\n")));
          },
      .out = empty_output(),
      .err = every_pass(
          exact("ResponseError(malformed HTTP response from {addr}: header limit exceeded)")),
      .requests = kPasses,
  });

  // ---- Stalls: bounded by CORVANE_READ_TIMEOUT ----
  table.push_back({
      .name = "StallBeforeTheResponse",
      .category = "TimeoutError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["CORVANE_READ_TIMEOUT"] = "0.3";
            env["AWS_MAX_ATTEMPTS"] = "2";
            s.set_handler(always(Reply::stall_for()));
          },
      .out = empty_output(),
      .err = every_pass(exact("TimeoutError(no complete response from {addr} within 0.3 s; gave "
                              "up after 2 attempts)")),
      .requests = 2 * kPasses,
      .bound = seconds(15),  // per pass two 0.3 s timeouts and a backoff below 1 s
  });
  table.push_back({
      .name = "StallInTheMiddleOfTheBody",
      .category = "TimeoutError",
      .setup =
          [](FakeServer& s, Env& env) {
            env["CORVANE_READ_TIMEOUT"] = "0.3";
            env["AWS_MAX_ATTEMPTS"] = "1";
            s.set_handler(always(Reply::raw_bytes(truncated_response(), /*close_after=*/false)));
          },
      .out = empty_output(),
      .err = every_pass(exact("TimeoutError(no complete response from {addr} within 0.3 s)")),
      .requests = kPasses,
      .bound = seconds(10),
  });

  // ---- Size bounds ----
  table.push_back({
      // Content-Length alone gives it away: the client refuses before reading the body.
      .name = "DeclaredBodyOverTheSizeLimit",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::raw_bytes(
                "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n" + std::string(1000, 'x'))));
          },
      .out = empty_output(),
      .err = every_pass(
          exact("ResponseError(response body from {addr} exceeds the limit of 16777216 bytes)")),
      .requests = kPasses,
  });
  table.push_back({
      // Chunked, the size is known only by reading: the limit stops the read. Only the first
      // pass gets the oversized body, and the other two list as usual: the failure stays with
      // its pass.
      .name = "ChunkedBodyOverTheSizeLimit",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            const std::string mebibyte(std::size_t{1} << 20, 'x');
            for (int i = 0; i < 17; ++i) response += "100000\r\n" + mebibyte + "\r\n";
            response += "0\r\n\r\n";
            s.set_handler(faults_then({{1, Reply::raw_bytes(std::move(response))}}, bucket()));
          },
      .out = {exact(corvane_test::kEmptyRecord), exact("files in the last 24 hours: 1"),
              exact("files in the last 48 hours: 2")},
      .err = {exact(
          "ResponseError(response body from {addr} exceeds the limit of 16777216 bytes)")},
      .requests = kPasses,
      .bound = seconds(30),
  });

  // ---- XML ----
  table.push_back({
      // S3 never sends a DTD: the page is refused, so no entity of it can ever be expanded.
      .name = "DoctypeWithNestedEntitiesIsNeverExpanded",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            std::string doctype = "<!DOCTYPE ListBucketResult [\n<!ENTITY lol \"lol\">\n";
            for (int level = 1; level <= 9; ++level) {
              const std::string inner = level == 1 ? "lol" : "lol" + std::to_string(level - 1);
              std::string value;
              for (int i = 0; i < 10; ++i) value += "&" + inner + ";";
              doctype += "<!ENTITY lol" + std::to_string(level) + " \"" + value + "\">\n";
            }
            doctype += "]>\n";
            s.set_handler(always(
                Reply::ok("<?xml version=\"1.0\"?>\n" + doctype + result_with_raw_key("&lol9;"))));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(refused XML: a document type declaration, which S3 "
                              "never sends, at offset 22 (request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
  });
  table.push_back({
      // An external DTD and entity that point back at the server: fetching either would show
      // up there as a request.
      .name = "ExternalEntitiesAreNeverFetched",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            const std::string dtd = s.url() + "/orbit-locker/evil.dtd";
            s.set_handler(always(Reply::ok(
                "<?xml version=\"1.0\"?>\n<!DOCTYPE ListBucketResult SYSTEM \"" + dtd +
                "\" [\n<!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n<!ENTITY % remote SYSTEM \"" +
                dtd +
                "\">\n%remote;\n]>\n<ListBucketResult><NextContinuationToken>&xxe;"
                "</NextContinuationToken></ListBucketResult>")));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(refused XML: a document type declaration, which S3 "
                              "never sends, at offset 22 (request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
      .check =
          [](const FakeServer& s) {
            for (const auto& r : s.requests()) EXPECT_EQ(r.path, "/orbit-locker");
          },
  });
  table.push_back({
      // The key's bytes C3 A9 mean "Ã©" in Latin-1, "é" in UTF-8: the page is refused, not
      // read either way.
      .name = "Latin1DeclarationIsRefused",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::ok("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" +
                                           result_with_raw_key(prefixed("caf\xC3\xA9")))));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(refused XML: the encoding \"ISO-8859-1\", not UTF-8, "
                              "at offset 0 (request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
  });
  table.push_back({
      // An error body with a DTD is no S3 error body: the status alone is reported.
      .name = "ErrorBodyWithADoctypeIsNotRead",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env&) {
            Reply reply = Reply::with_status(
                403,
                "<?xml version=\"1.0\"?>\n<!DOCTYPE Error [<!ENTITY xxe SYSTEM "
                "\"file:///etc/passwd\">]>\n<Error><Code>AccessDenied</Code><Message>&xxe;"
                "</Message><RequestId>REQ1</RequestId></Error>");
            s.set_handler(always(std::move(reply)));
          },
      .out = empty_output(),
      .err = every_pass(
          exact("ServiceError(HTTP 403 Forbidden without an S3 error body (HTTP 403 from {addr}, "
                "request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
  });
  table.push_back({
      // Ceph's gateway sends its error codes with an empty Message, or none at all.
      .name = "ErrorBodyWithAnEmptyOrNoMessage",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env&) {
            Reply no_message = Reply::with_status(
                403,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch"
                "</Code><RequestId>tx0001</RequestId><HostId>zone</HostId></Error>");
            s.set_handler(faults_then({{1, Reply::s3_error(403, "SignatureDoesNotMatch", "")},
                                       {2, Reply::s3_error(403, "SignatureDoesNotMatch", " ")}},
                                      always(std::move(no_message))));
          },
      .out = empty_output(),
      .err = {exact("ServiceError(SignatureDoesNotMatch (HTTP 403 from {addr}, request id "
                    "FAKE0REQUEST0ID))"),
              exact("ServiceError(SignatureDoesNotMatch (HTTP 403 from {addr}, request id "
                    "FAKE0REQUEST0ID))"),
              exact("ServiceError(SignatureDoesNotMatch (HTTP 403 from {addr}, request id "
                    "tx0001))")},
      .requests = kPasses,
  });
  table.push_back({
      // A redirect is an answer, not an instruction: nothing follows the Location.
      .name = "MovedPermanentlyWithAnErrorBody",
      .category = "ServiceError",
      .setup =
          [](FakeServer& s, Env&) {
            Reply reply = Reply::s3_error(301, "PermanentRedirect", kRedirect);
            reply.headers.push_back({"x-amz-bucket-region", "eu-west-1"});
            reply.headers.push_back({"Location", s.url() + "/elsewhere"});
            s.set_handler(always(std::move(reply)));
          },
      .out = empty_output(),
      .err = every_pass(
          exact("ServiceError(PermanentRedirect: " + kRedirect +
                " (HTTP 301 from {addr}, request id FAKE0REQUEST0ID; the bucket is in region "
                "eu-west-1; set AWS_REGION=eu-west-1))")),
      .requests = kPasses,
      .check =
          [](const FakeServer& s) {
            for (const auto& r : s.requests()) EXPECT_EQ(r.path, "/orbit-locker");
          },
  });
  table.push_back({
      .name = "EmptySuccessBody",
      .category = "ResponseError",
      .setup = [](FakeServer& s, Env&) { s.set_handler(always(Reply::ok(""))); },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(empty body (request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
  });

  // ---- Keys ----
  {
    // S3's longest keys: 1,024 bytes, here of four-, two- and one-byte characters.
    std::string wide;
    for (int i = 0; i < 247; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600
    wide += "\xC3\xA9";                                        // U+00E9
    const FakeObject newest{prefixed(wide), hours_ago(1), 1024};
    const FakeObject plain{prefixed(std::string(990, 'k')), hours_ago(2), 990};
    table.push_back({
        .name = "KeysOf1024Bytes",
        .setup =
            [newest, plain](FakeServer& s, Env&) {
              EXPECT_EQ(newest.key.size(), 1024u);
              EXPECT_EQ(plain.key.size(), 1024u);
              s.set_handler(corvane_test::s3_bucket_handler(kCliBucket, {plain, newest}));
            },
        .out = {exact(record_line(newest)), exact("files in the last 24 hours: 2"),
                exact("files in the last 48 hours: 2")},
        .requests = kPasses,
    });
  }
  {
    // Written by the fake as S3 does: control characters as numeric character references.
    const std::string key = prefixed(std::string("a\x01"
                                                 "b\nc\td\re\x1b"
                                                 "f\x7fg") +
                                     std::string(1, '\0') +
                                     "h\xC2\x85i\xE2\x80\xA8j\xE2\x80\x8B"
                                     "k\xEF\xBB\xBFq\"r\\s'");
    const std::string shown = prefixed(
        "a\\u{1}b\\nc\\td\\re\\u{1b}f\\u{7f}g\\0h\\u{85}i\\u{2028}j\\u{200b}k\\u{feff}"
        "q\\\"r\\\\s'");
    const FakeObject object{key, hours_ago(1), 7};
    table.push_back({
        .name = "ControlCharactersInKeysAsReferences",
        .setup =
            [object](FakeServer& s, Env&) {
              s.set_handler(corvane_test::s3_bucket_handler(kCliBucket, {object}));
            },
        .out = {exact("S3object { key: Some(\"" + shown + "\"), last_modified: Some(" +
                      corvane_test::rfc3339_millis(object.last_modified) + "), size: Some(7) }"),
                exact("files in the last 24 hours: 1"), exact("files in the last 48 hours: 1")},
        .requests = kPasses,
    });
  }
  table.push_back({
      .name = "ControlCharactersInKeysRaw",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(
                always(Reply::ok(page_with_raw_key(prefixed("a\x01"
                                                            "b\tc\nd\x1b"
                                                            "e\x7f"
                                                            "f\xC2\x85g")))));
          },
      .out = {exact("S3object { key: Some(\"" +
                    prefixed("a\\u{1}b\\tc\\nd\\u{1b}e\\u{7f}f\\u{85}g") +
                    "\"), last_modified: Some(" + corvane_test::rfc3339_millis(hours_ago(1)) +
                    "), size: Some(5) }"),
              exact("files in the last 24 hours: 1"), exact("files in the last 48 hours: 1")},
      .requests = kPasses,
  });
  table.push_back({
      .name = "RawNulByteInAKey",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(
                always(Reply::ok(page_with_raw_key(prefixed("a" + std::string(1, '\0') + "b")))));
          },
      .out = empty_output(),
      .err = every_pass(prefix("ResponseError(malformed XML: NUL byte at offset ")),
      .requests = kPasses,
  });
  table.push_back({
      .name = "KeyThatIsNotUtf8",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(Reply::ok(page_with_raw_key(prefixed("caf\xE9.csv")))));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(malformed XML: invalid UTF-8 \\xE9 at offset 109 "
                              "(request id FAKE0REQUEST0ID))")),
      .requests = kPasses,
  });

  // ---- A long listing ----
  {
    std::size_t in_day = 0, in_two_days = 0;
    for (std::size_t page = 0; page < kManyPages; ++page) {
      in_day += page % 3 == 0;
      in_two_days += page % 3 != 2;
    }
    table.push_back({
        .name = "AThousandPagesPerPass",
        .setup = [](FakeServer& s, Env&) { s.set_handler(one_key_per_page()); },
        .out = {exact(record_line(page_object(kNewestPage))),
                exact("files in the last 24 hours: " + std::to_string(in_day)),
                exact("files in the last 48 hours: " + std::to_string(in_two_days))},
        .requests = kPasses * kManyPages,
        .bound = seconds(120),
        .check =
            [](const FakeServer& s) {
              const auto requests = s.requests();
              for (std::size_t i = 0; i < requests.size(); ++i) {
                const std::size_t page = i % kManyPages;
                const auto token = requests[i].query_param("continuation-token");
                if (page == 0) {
                  EXPECT_FALSE(token) << "request " << i;
                } else {
                  EXPECT_EQ(token, page_token(page)) << "request " << i;
                }
                EXPECT_EQ(requests[i].query_param("max-keys"), kPageSizeText);
              }
              // One kept connection serves the whole run.
              EXPECT_EQ(s.connections(), 1u);
            },
    });
  }

  // ---- Hostile framing: every part of a response is bounded, none can crash the run ----
  {
    const std::string page = corvane_test::list_page_xml(bucket_objects(), std::nullopt);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nTransfer-Encoding: chunked\r\n"
        "Trailer: X-Checksum\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", page.size());
    const std::string chunk = std::string(size) + "\r\n" + page + "\r\n";
    table.push_back({
        // One trailer field of 64 KiB or more once made the parser throw and the run abort.
        .name = "TrailerFieldOverTheHeaderLimit",
        .category = "ResponseError",
        .setup =
            [=](FakeServer& s, Env&) {
              s.set_handler(always(Reply::raw_bytes(
                  head + chunk + "0\r\nX-Checksum: " + std::string(70'000, 'c') + "\r\n\r\n")));
            },
        .out = empty_output(),
        .err = every_pass(
            exact("ResponseError(malformed HTTP response from {addr}: header limit exceeded)")),
        .requests = kPasses,
    });
    table.push_back({
        // Small trailer fields without end: the reader stops at the limit, whatever follows.
        .name = "EndlessSmallTrailerFields",
        .category = "ResponseError",
        .setup =
            [=](FakeServer& s, Env&) {
              std::string trailers;
              for (int i = 0; i < 200'000; ++i) trailers += "X-T: 1\r\n";
              s.set_handler(always(Reply::raw_bytes(head + chunk + "0\r\n" + trailers + "\r\n")));
            },
        .out = empty_output(),
        .err =
            every_pass(exact("ResponseError(malformed HTTP response from {addr}: chunk size line "
                             "or trailer section exceeds the header limit)")),
        .requests = kPasses,
    });
    table.push_back({
        .name = "ChunkExtensionOverTheHeaderLimit",
        .category = "ResponseError",
        .setup =
            [=](FakeServer& s, Env&) {
              s.set_handler(always(Reply::raw_bytes(
                  head + std::string(size) + ";ext=" + std::string(std::size_t{1} << 20, 'e') +
                  "\r\n" + page + "\r\n0\r\n\r\n")));
            },
        .out = empty_output(),
        .err =
            every_pass(exact("ResponseError(malformed HTTP response from {addr}: chunk size line "
                             "or trailer section exceeds the header limit)")),
        .requests = kPasses,
    });
  }

  // ---- Responses pair with their requests ----
  table.push_back({
      // Interim answers once stood in for the real one, and every later page answered the
      // request before it.
      .name = "InterimResponsesBeforeEveryPage",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(with_interim(
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                "Link: </hints.css>; rel=preload\r\n\r\n",
                corvane_test::s3_bucket_handler(kCliBucket, three_pages_of_objects())));
          },
      .out = three_pages_output(),
      .requests = 3 * kPasses,
      .check = [](const FakeServer& s) { EXPECT_EQ(s.connections(), 1u); },
  });
  table.push_back({
      .name = "SwitchingProtocolsIsNoAnswer",
      .category = "ResponseError",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(
                always(Reply::raw_bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                        "Connection: Upgrade\r\n\r\n",
                                        /*close_after=*/false)));
          },
      .out = empty_output(),
      .err = every_pass(exact("ResponseError(malformed HTTP response from {addr}: 101 Switching "
                              "Protocols, though no upgrade was asked for)")),
      .requests = kPasses,
  });
  table.push_back({
      // The unasked answer must never be read as the answer to the next request: the
      // connection that carried it is closed, and each request goes out on a new one.
      .name = "UnaskedBytesAfterEveryResponse",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(with_unasked_answer(
                corvane_test::s3_bucket_handler(kCliBucket, three_pages_of_objects())));
          },
      .out = three_pages_output(),
      .requests = 3 * kPasses,
      .check = [](const FakeServer& s) { EXPECT_EQ(s.connections(), 3 * kPasses); },
  });

  // ---- A pass always ends ----
  for (const std::size_t length : {2u, 3u}) {
    // The pass ends at the first token it has sent before, after that page's records.
    const std::size_t per_pass = length + 1;
    table.push_back({
        .name = "TokensInACycleOf" + std::to_string(length),
        .setup = [length](FakeServer& s, Env&) { s.set_handler(cycling_tokens(length)); },
        .out = {exact(record_line(cycle_object(per_pass - 1))),
                exact("files in the last 24 hours: 0"),
                exact("files in the last 48 hours: " + std::to_string(per_pass))},
        .requests = kPasses * per_pass,
        .check =
            [per_pass](const FakeServer& s) {
              const auto requests = s.requests();
              for (std::size_t i = 0; i < requests.size(); ++i) {
                const auto token = requests[i].query_param("continuation-token");
                if (i % per_pass == 0) {
                  EXPECT_FALSE(token) << "request " << i;
                } else {
                  EXPECT_EQ(token, "c" + std::to_string((i % per_pass - 1) % (per_pass - 1)))
                      << "request " << i;
                }
              }
            },
    });
  }

  // ---- Nothing goes out with a split header ----
  for (const auto& [name, key_id, where] :
       {std::tuple<std::string, std::string, std::string>{
            "AccessKeyIdWithAnInjectedHeader", "AKIDCLITEST\r\nX-Injected: yes", "12 of 28"},
        {"AccessKeyIdFromACrlfFile", "AKIDCLITEST\r", "12 of 12"}}) {
    table.push_back({
        .name = name,
        .setup = [key_id = key_id](FakeServer&, Env& env) { env["aws_access_key_id"] = key_id; },
        .err = {prefix("corvane: Invalid client configuration: aws_access_key_id has a control "
                       "character at position " +
                       where + ": U+000D (carriage return")},
        .exit_status = 101,
        .requests = 0,
        .check = [](const FakeServer& s) { EXPECT_EQ(s.connections(), 0u); },
    });
  }

  // ---- Timestamps ----
  table.push_back({
      // RFC 3339 allows any number of fraction digits; the ones beyond nanoseconds are cut.
      .name = "LastModifiedWithTwelveFractionDigits",
      .setup =
          [](FakeServer& s, Env&) {
            s.set_handler(always(
                Reply::ok("<ListBucketResult><Contents><Key>" + prefixed("k") +
                          "</Key><LastModified>2024-05-01T12:34:58.123456789012Z</LastModified>"
                          "<Size>1</Size></Contents></ListBucketResult>")));
          },
      .out = {exact("S3object { key: Some(\"" + prefixed("k") +
                    "\"), last_modified: Some(2024-05-01T12:34:58.123456Z), size: Some(1) }"),
              exact("files in the last 24 hours: 0"), exact("files in the last 48 hours: 0")},
      .requests = kPasses,
  });
  return table;
}

class FaultInjection : public corvane_test::CliTest,
                       public ::testing::WithParamInterface<Scenario> {};

TEST_P(FaultInjection, EndsWithTheExpectedLinesWithinItsBound) {
  const Scenario& scenario = GetParam();
  FakeServer& server = add_signing_server();
  Env env = env_for(server);
  scenario.setup(server, env);
  const std::string addr = env["AWS_ENDPOINT_URL_S3"].substr(std::string("http://").size());

  ProcessOptions options;
  options.env = env;
  // Killed only well after the bound, so that a hang shows as a broken bound.
  options.timeout = scenario.bound + seconds(5);
  const ProcessResult r = run_corvane(options);
  RecordProperty("elapsed_ms", static_cast<int>(r.elapsed.count()));
  std::printf("[ elapsed  ] %s: %lld ms (bound %lld s)\n", scenario.name.c_str(),
              static_cast<long long>(r.elapsed.count()),
              static_cast<long long>(scenario.bound.count()));

  EXPECT_LT(r.elapsed, scenario.bound);
  EXPECT_EQ(r.exit_code, scenario.exit_status);
  expect_lines(r.out, scenario.out, "stdout", addr);
  expect_lines(r.err, scenario.err, "stderr", addr);
  // At most one failure line per pass, each starting with the category word; a fatal stop's
  // line is checked above.
  for (const auto& line :
       scenario.exit_status == 0 ? lines_of(r.err, "stderr") : std::vector<std::string>{}) {
    ASSERT_FALSE(scenario.category.empty()) << "unexpected failure line: " << line;
    EXPECT_THAT(line, ::testing::StartsWith(scenario.category + "("));
    EXPECT_THAT(line, ::testing::EndsWith(")"));
  }
  EXPECT_EQ(server.requests().size(), scenario.requests);
  EXPECT_TRUE(server.signature_failures().empty());
  if (scenario.check) scenario.check(server);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return info.param.name;
                         });

}  // namespace
