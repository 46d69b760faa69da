// SPDX-License-Identifier: Apache-2.0
#include "s3/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/connect_proxy.h"
#include "support/fake_server.h"
#include "support/run_coroutine.h"
#include "support/test_certs.h"

namespace s3 {
namespace {

namespace net = boost::asio;
using corvane_test::FakeServer;
using corvane_test::FakeServerOptions;
using corvane_test::Reply;
using corvane_test::run_coroutine;

// One exchange, with its response as a value.
net::awaitable<Result<HttpResponse>> send(Transport& transport, const HttpRequest& request) {
  HttpResponse response;
  auto sent = co_await transport.send(request, response);
  if (!sent) co_return sent.error();
  co_return response;
}

// Drives the HTTP transport against local fakes, a server and a CONNECT proxy, and checks both
// what comes back and what the fakes saw. A typical test queues replies or sets a handler, then
// runs a coroutine that creates a Transport on its own executor and awaits send(), and reads the
// outcome afterwards. send_many covers plain HTTP with several requests over one transport, while
// send_through covers an https origin behind a proxy. Connection counts and recorded requests show
// reuse, early rejection and proxy headers, which the results alone would not.
struct Exchanges {
  // In sending order, so results[i] answers the request for /item/i; a failed exchange still takes
  // its slot.
  std::vector<Result<HttpResponse>> results;
  std::size_t connections = 0;
};

// Sends `count` GETs over one transport to `server`.
Exchanges send_many(const FakeServer& server, int count, std::size_t body_limit = kDefaultBodyLimit,
                    bool ipv6 = false) {
  return run_coroutine([&]() -> net::awaitable<Exchanges> {
    TransportOptions options;
    options.origin = Origin{"http", ipv6 ? "::1" : "127.0.0.1", server.port()};
    options.body_limit = body_limit;
    auto transport = Transport::create(co_await net::this_coro::executor, options);
    EXPECT_TRUE(transport);
    Exchanges out;
    for (int i = 0; i < count; ++i) {
      HttpRequest request;
      request.method = "GET";
      request.target = "/item/" + std::to_string(i);
      request.headers = {Header{"host", "example"}};
      out.results.push_back(co_await send(**transport, request));
    }
    out.connections = server.connections();  // the fake counts what it accepted
    co_return out;
  });
}

// TLS settings that trust only `ca_pem`, through a CA bundle file.
std::shared_ptr<TlsConfig> trusting(const std::string& ca_pem) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("corvane-transport-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << ca_pem;
  auto tls = make_tls_config({.ca_bundle = path.string()});
  std::filesystem::remove(path);
  EXPECT_TRUE(tls);
  return tls ? *tls : nullptr;
}

// Sends `count` GETs over one https transport to `host`:`port` (through `proxy`, if any).
std::vector<Result<HttpResponse>> send_tls(const std::shared_ptr<TlsConfig>& tls,
                                           const std::string& host, std::uint16_t port, int count,
                                           std::optional<HttpProxy> proxy = std::nullopt) {
  return run_coroutine([&]() -> net::awaitable<std::vector<Result<HttpResponse>>> {
    TransportOptions options;
    options.origin = Origin{"https", host, port};
    options.tls = tls;
    options.proxy = proxy;
    auto transport = Transport::create(co_await net::this_coro::executor, options);
    EXPECT_TRUE(transport);
    std::vector<Result<HttpResponse>> results;
    for (int i = 0; i < count; ++i) {
      HttpRequest request{"GET", "/item/" + std::to_string(i), {Header{"host", host}}};
      results.push_back(co_await send(**transport, request));
    }
    co_return results;
  });
}

// Answers every request with its own target, and says it closes the connection afterwards.
Reply echo_and_close(const corvane_test::ReceivedRequest& request) {
  Reply reply = Reply::with_status(200, request.target);
  reply.close_after = true;
  return reply;
}

TEST(Transport, ReadsChunkedAndLengthDelimitedBodies) {
  FakeServer server;
  // Two chunks of 5 and 6 bytes must join to the 11 bytes of "hello world", with the sizes and
  // line ends removed.
  server.enqueue(
      Reply::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Thing: a\r\n\r\n"
                       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                       false));
  server.enqueue(Reply::with_status(404, "gone"));
  const Exchanges ex = send_many(server, 2);
  ASSERT_TRUE(ex.results[0]);
  EXPECT_EQ(ex.results[0]->status, 200u);
  EXPECT_EQ(ex.results[0]->body, "hello world");
  // The server wrote X-Thing; the lower-case lookup must still find it.
  EXPECT_EQ(ex.results[0]->header("x-thing"), "a");
  // A 404 is a successful exchange at this level: the result holds a response, and judging the
  // status is left to the caller.
  ASSERT_TRUE(ex.results[1]);
  EXPECT_EQ(ex.results[1]->status, 404u);
  EXPECT_EQ(ex.results[1]->body, "gone");
  // Sharing one connection also shows that the chunked body was read to its very end; leftover
  // bytes would sit in front of the second response.
  EXPECT_EQ(ex.connections, 1u);
}

TEST(Transport, OpensANewConnectionAfterConnectionClose) {
  FakeServer server;
  Reply closing = Reply::with_status(200, "one");
  closing.close_after = true;
  server.enqueue(closing);
  server.enqueue(Reply::with_status(200, "two"));
  const Exchanges ex = send_many(server, 2);
  ASSERT_TRUE(ex.results[0] && ex.results[1]);
  EXPECT_EQ(ex.results[1]->body, "two");
  EXPECT_EQ(ex.connections, 2u);
  // Connections are numbered from 1, so the second request, at index 1, must have arrived on
  // connection 2.
  EXPECT_EQ(server.requests().at(1).connection, 2u);
}

TEST(Transport, ReadsResponsesWhoseHeadAndBodyArriveApart) {
  // As from Ceph's gateway: the head, then the body once the head is acknowledged.
  const auto pki = corvane_test::make_test_pki();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeServerOptions options;
    options.split_head_and_body = true;
    if (tls) {
      options.tls_cert_pem = pki.cert_pem;
      options.tls_key_pem = pki.key_pem;
    }
    FakeServer server(options);
    server.set_handler([](const corvane_test::ReceivedRequest& r) {
      return Reply::with_status(200, r.target + std::string(20'000, '.'));
    });
    std::vector<Result<HttpResponse>> results;
    if (tls) {
      results = send_tls(trusting(pki.ca_pem), "127.0.0.1", server.port(), 3);
    } else {
      results = send_many(server, 3).results;
    }
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << results[i].error().description;
      EXPECT_EQ(results[i]->body, "/item/" + std::to_string(i) + std::string(20'000, '.'));
    }
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(Transport, ResumesTlsSessionsWhenTheServerClosesAfterEveryResponse) {
  struct Case {
    std::string name;
    int max_version;
    bool tickets;
  };
  const std::vector<Case> cases = {
      {"TLS 1.2 with tickets", TLS1_2_VERSION, true},
      {"TLS 1.2 with session ids", TLS1_2_VERSION, false},
      {"TLS 1.3 with tickets, which arrive after the handshake", TLS1_3_VERSION, true},
  };
  const auto pki = corvane_test::make_test_pki();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerOptions options;
    options.tls_cert_pem = pki.cert_pem;
    options.tls_key_pem = pki.key_pem;
    options.tls_max_version = c.max_version;
    options.tls_no_tickets = !c.tickets;
    FakeServer server(options);
    server.set_handler(echo_and_close);
    const auto results = send_tls(trusting(pki.ca_pem), "127.0.0.1", server.port(), 60);
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(server.tls_handshakes(), 60u);
    EXPECT_EQ(server.tls_resumed(), 59u);
  }
}

TEST(Transport, OffersASessionOnlyToTheSameNameUnderTheSameTrust) {
  // One server under two names, reached through a proxy that maps both to it.
  const auto pki = corvane_test::make_test_pki(corvane_test::CertProblem::kNone,
                                               corvane_test::KeyType::kEcdsaP256,
                                               {"a.store.internal", "b.store.internal"});
  FakeServerOptions options;
  options.tls_cert_pem = pki.cert_pem;
  options.tls_key_pem = pki.key_pem;
  FakeServer server(options);
  server.set_handler(echo_and_close);
  corvane_test::ConnectProxy proxy(
      corvane_test::ProxyOptions{.routes = {{"a.store.internal:443", server.port()},
                                            {"b.store.internal:443", server.port()}}});
  const HttpProxy via{"127.0.0.1", proxy.port(), std::nullopt};
  const auto tls = trusting(pki.ca_pem);
  const auto same_bundle_again = trusting(pki.ca_pem);

  struct Step {
    std::string name;
    std::shared_ptr<TlsConfig> tls;
    std::string host;
    bool resumed;
  };
  const std::vector<Step> steps = {
      {"the first connection", tls, "a.store.internal", false},
      {"another name", tls, "b.store.internal", false},
      {"other TLS settings", same_bundle_again, "a.store.internal", false},
      {"the first name again, from another transport", tls, "a.store.internal", true},
  };
  std::size_t resumed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto results = send_tls(step.tls, step.host, 443, 1, via);
    ASSERT_TRUE(results.at(0)) << results.at(0).error().description;
    resumed += step.resumed;
    EXPECT_EQ(server.tls_resumed(), resumed);
  }
  EXPECT_EQ(server.tls_handshakes(), steps.size());
}

TEST(Transport, ShowsTheNamesOfACertificateForOtherNamesEscapedAndBounded) {
  // Names in a certificate are anyone's to write: a terminal escape, a right-to-left override
  // and a name of 100 bytes, among more names than a message lists.
  std::vector<std::string> names = {"evil\x1b]0;owned\x07.example", "\xE2\x80\xAEtxt.example",
                                    std::string(100, 'n') + ".example"};
  for (int i = 0; i < 9; ++i) names.push_back("n" + std::to_string(i) + ".example");
  const auto pki = corvane_test::make_test_pki(corvane_test::CertProblem::kNone,
                                               corvane_test::KeyType::kEcdsaP256, names);
  FakeServerOptions options;
  options.tls_cert_pem = pki.cert_pem;
  options.tls_key_pem = pki.key_pem;
  FakeServer server(options);
  const auto results = send_tls(trusting(pki.ca_pem), "127.0.0.1", server.port(), 1);
  ASSERT_FALSE(results.at(0));
  const Error& error = results[0].error();
  EXPECT_EQ(error.cause, Cause::kCertificateRefused);
  EXPECT_TRUE(error.certificate_name_mismatch);
  EXPECT_EQ(error.description,
            "TLS handshake with 127.0.0.1:" + std::to_string(server.port()) +
                " failed: certificate verification failed: IP address mismatch: the certificate "
                "is not for 127.0.0.1 (it is for DNS:evil\\u{1b}]0;owned\\u{7}.example, "
                "DNS:\\u{202e}txt.example, DNS:" +
                std::string(64, 'n') +
                "..., DNS:n0.example, DNS:n1.example, DNS:n2.example, DNS:n3.example, "
                "DNS:n4.example and 4 more)");
}

TEST(Transport, EnforcesTheBodyLimitExactly) {
  FakeServer server;
  server.enqueue(Reply::with_status(200, std::string(1000, 'a')));
  server.enqueue(Reply::with_status(200, std::string(1001, 'b')));
  // The limit is inclusive: with 1000, a body of 1000 bytes passes and one of 1001 fails.
  const Exchanges ex = send_many(server, 2, 1000);
  ASSERT_TRUE(ex.results[0]);
  EXPECT_EQ(ex.results[0]->body.size(), 1000u);
  ASSERT_FALSE(ex.results[1]);
  EXPECT_EQ(ex.results[1].error().category, ErrorCategory::kResponseError);
  EXPECT_THAT(ex.results[1].error().description, ::testing::HasSubstr("exceeds the limit"));
}

TEST(Transport, ClassifiesBrokenResponses) {
  struct Case {
    std::string name;
    Reply reply;
    ErrorCategory category;
    // Whether the cause must be kConnectionBroken. It is independent of the category: the short
    // body is a response error with a broken connection, the malformed chunk a response error
    // without one.
    bool connection_broken;
  };
  // The category depends on whether any response bytes arrived: a reset before the first is a
  // dispatch failure, anything later a response error. In "short body" 3 of the 10 promised bytes
  // come before the end; "zz" is no hexadecimal chunk size.
  const std::vector<Case> cases = {
      {"reset before a response", Reply::reset(), ErrorCategory::kDispatchFailure, true},
      {"short body", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       ErrorCategory::kResponseError, true},
      {"malformed chunk",
       Reply::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"),
       ErrorCategory::kResponseError, false},
      {"not HTTP", Reply::raw_bytes("220 smtp.example ESMTP\r\n"), ErrorCategory::kResponseError,
       false},
      {"huge header",
       Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n"),
       ErrorCategory::kResponseError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.enqueue(c.reply);
    const Exchanges ex = send_many(server, 1);
    ASSERT_FALSE(ex.results[0]);
    EXPECT_EQ(ex.results[0].error().category, c.category);
    // Comparing two booleans checks both directions, so a broken-connection cause on a mere parse
    // error fails as well.
    EXPECT_EQ(ex.results[0].error().cause == Cause::kConnectionBroken, c.connection_broken);
  }
}

TEST(Transport, SendsNothingThatWouldSplitALine) {
  struct Case {
    std::string name;
    HttpRequest request;
  };
  const std::vector<Case> cases = {
      {"CR LF in a value", {"GET", "/", {{"host", "h"}, {"x-a", "v\r\nX-Injected: yes"}}}},
      {"a value ending in CR", {"GET", "/", {{"host", "h"}, {"authorization", "AKID\r"}}}},
      {"NUL in a value", {"GET", "/", {{"host", std::string("h\0x", 3)}}}},
      {"LF in a name", {"GET", "/", {{"host", "h"}, {"x\nb", "v"}}}},
      {"CR LF in the target", {"GET", "/a HTTP/1.1\r\nHost: evil\r\n\r\nGET /b", {{"host", "h"}}}},
      {"NUL in the target", {"GET", std::string("/a\0b", 4), {{"host", "h"}}}},
      {"CR first in the method", {"\rGET", "/", {{"host", "h"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    const auto result = run_coroutine([&]() -> net::awaitable<Result<HttpResponse>> {
      // Named, not a braced temporary: GCC 12 destroys braced temporaries in a co_await twice.
      TransportOptions options;
      options.origin = Origin{"http", "127.0.0.1", server.port()};
      auto transport = Transport::create(co_await net::this_coro::executor, options);
      co_return co_await send(**transport, c.request);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().category, ErrorCategory::kConstructionFailure);
    EXPECT_THAT(result.error().description, ::testing::Not(::testing::HasSubstr("\n")));
    EXPECT_EQ(server.connections(), 0u);
  }
}

TEST(Transport, AQuietConnectionIsReusedAndOneThatSpokeUnaskedIsNot) {
  // After the first response the server sends bytes nobody asked for; after the second, none.
  FakeServer server;
  Reply chatty = Reply::with_status(200, "one");
  // A complete response in its own right, so a transport that wrongly reused the connection would
  // return "false" as the body of the second request instead of failing visibly.
  chatty.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfalse";
  server.enqueue(chatty);
  server.enqueue(Reply::with_status(200, "two"));
  server.enqueue(Reply::with_status(200, "three"));
  const Exchanges ex = send_many(server, 3);
  ASSERT_TRUE(ex.results[0] && ex.results[1] && ex.results[2]);
  EXPECT_EQ(ex.results[1]->body, "two");
  EXPECT_EQ(ex.results[2]->body, "three");
  // The first request uses connection 1, which is then given up; the second opens connection 2,
  // and the third reuses it.
  EXPECT_EQ(ex.connections, 2u);
}

TEST(Transport, SendsAgainOnAFreshConnectionWhenAKeptOneWasClosedUnannounced) {
  // The server closes the connection after its first response without saying so. Asked again at
  // once, the socket is not looked at: the request finds the connection closed and goes out
  // again, once, on a new one. Asked after an idle time, the look finds the close first.
  struct Case {
    std::string name;
    bool tls;
    std::chrono::nanoseconds idle;
  };
  const std::vector<Case> cases = {
      {"at once", false, {}},
      {"at once, over TLS", true, {}},
      {"after an idle time", false, kIdleBeforeLook + std::chrono::milliseconds(100)},
  };
  const auto pki = corvane_test::make_test_pki();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerOptions server_options;
    if (c.tls) {
      server_options.tls_cert_pem = pki.cert_pem;
      server_options.tls_key_pem = pki.key_pem;
    }
    FakeServer server(server_options);
    Reply closes = Reply::with_status(200, "one");
    closes.close_silently_after = true;
    server.enqueue(closes);
    server.enqueue(Reply::with_status(200, "two"));
    const auto results = run_coroutine([&]() -> net::awaitable<std::vector<Result<HttpResponse>>> {
      TransportOptions options;
      options.origin = Origin{c.tls ? "https" : "http", "127.0.0.1", server.port()};
      if (c.tls) options.tls = trusting(pki.ca_pem);
      auto transport = Transport::create(co_await net::this_coro::executor, options);
      std::vector<Result<HttpResponse>> out;
      // Named, not braced temporaries: GCC 12 destroys braced temporaries in a co_await twice.
      HttpRequest first{"GET", "/1", {Header{"host", "h"}}};
      out.push_back(co_await send(**transport, first));
      net::steady_timer idle(co_await net::this_coro::executor, c.idle);
      co_await idle.async_wait(net::use_awaitable);
      HttpRequest second{"GET", "/2", {Header{"host", "h"}}};
      out.push_back(co_await send(**transport, second));
      co_return out;
    });
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(results[1]->body, "two");
    EXPECT_EQ(server.connections(), 2u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].connection, 2u);
  }
}

TEST(Transport, SpeaksToAnIpv6Loopback) {
  FakeServerOptions options;
  options.ipv6 = true;
  // Held by pointer because construction must happen inside the try block, while the server is
  // used after it.
  std::unique_ptr<FakeServer> server;
  try {
    server = std::make_unique<FakeServer>(options);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  server->enqueue(Reply::with_status(200, "six"));
  // The body limit is spelled out only to reach the ipv6 parameter behind it.
  const Exchanges ex = send_many(*server, 1, kDefaultBodyLimit, true);
  ASSERT_TRUE(ex.results[0]);
  EXPECT_EQ(ex.results[0]->body, "six");
}

TEST(Transport, RefusesUnknownSchemesAndHttpsWithoutTls) {
  // The context is never run, so these verdicts must come from create() itself, before any network
  // work.
  net::io_context io;
  EXPECT_FALSE(Transport::create(io.get_executor(), {.origin = {"ftp", "127.0.0.1", 21}}));
  EXPECT_FALSE(Transport::create(io.get_executor(), {.origin = {"https", "127.0.0.1", 443}}));
  // The accepted case shows that the two refusals above come from the scheme and the absent TLS
  // configuration, not from this way of calling create().
  EXPECT_TRUE(Transport::create(io.get_executor(), {.origin = {"http", "127.0.0.1", 80}}));
}

// One GET to an https origin by name through `proxy`: the tunnel's set-up is what is tested,
// so no TLS server is needed behind it.
Result<HttpResponse> send_through(
    const corvane_test::ConnectProxy& proxy,
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5)) {
  return run_coroutine([&]() -> net::awaitable<Result<HttpResponse>> {
    TransportOptions options;
    options.origin = Origin{"https", "orbit-locker.s3.eu-west-1.amazonaws.com", 443};
    auto tls = make_tls_config({});
    EXPECT_TRUE(tls);
    options.tls = *tls;
    options.proxy = HttpProxy{"127.0.0.1", proxy.port(), "Basic dXNlcjpwdw=="};
    options.connect_timeout = connect_timeout;
    auto transport = Transport::create(co_await net::this_coro::executor, options);
    EXPECT_TRUE(transport);
    HttpRequest request;
    request.method = "GET";
    request.target = "/";
    request.headers = {Header{"host", "orbit-locker.s3.eu-west-1.amazonaws.com"}};
    co_return co_await send(**transport, request);
  });
}

TEST(Transport, ConnectAnswersThatOpenNoTunnel) {
  using corvane_test::ConnectAnswer;
  const std::string target = "orbit-locker.s3.eu-west-1.amazonaws.com:443";
  struct Case {
    std::string name;
    ConnectAnswer answer;
    std::string after_proxy;  // the description after "proxy 127.0.0.1:PORT "
    bool refused;             // flagged as a refusal a retry cannot change
  };
  // The 4xx answers (403, 405, 407) count as refusals, the 5xx ones do not, and neither do
  // malformed, surplus or absent answers. The long reason shows the cut: 200 characters are sent
  // and 64 are kept.
  const std::vector<Case> cases = {
      {"credentials wanted", ConnectAnswer::status("407 Proxy Authentication Required"),
       "refused CONNECT to " + target + ": 407 Proxy Authentication Required", true},
      {"forbidden", ConnectAnswer::status("403 Forbidden"),
       "refused CONNECT to " + target + ": 403 Forbidden", true},
      {"method not allowed", ConnectAnswer::status("405 Method Not Allowed"),
       "refused CONNECT to " + target + ": 405 Method Not Allowed", true},
      {"overloaded", ConnectAnswer::status("503 Service Unavailable"),
       "refused CONNECT to " + target + ": 503 Service Unavailable", false},
      // Beast fills in the standard reason phrase.
      {"a status without a reason", ConnectAnswer::raw("HTTP/1.1 502 \r\n\r\n"),
       "refused CONNECT to " + target + ": 502 Bad Gateway", false},
      {"a long reason, cut",
       ConnectAnswer::raw("HTTP/1.1 403 " + std::string(200, 'r') + "\r\n\r\n"),
       "refused CONNECT to " + target + ": 403 " + std::string(64, 'r'), true},
      {"bytes after the accepted head",
       ConnectAnswer::raw("HTTP/1.1 200 Connection established\r\n\r\nSURPRISE"),
       "sent data after accepting CONNECT to " + target + ", before the TLS handshake", false},
      {"not HTTP", ConnectAnswer::raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"),
       "sent a malformed answer to CONNECT to " + target + ": ", false},
      {"a head over the limit",
       ConnectAnswer::raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20'000, 'p') + "\r\n\r\n"),
       "sent a malformed answer to CONNECT to " + target + ": ", false},
      // Beast's parser throws on a field over 64 KiB; the head limit stops it long before.
      {"a field Beast cannot hold",
       ConnectAnswer::raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70'000, 'p') + "\r\n\r\n"),
       "sent a malformed answer to CONNECT to " + target + ": ", false},
      {"closed without an answer", ConnectAnswer::close(),
       "closed the connection instead of answering CONNECT to " + target + " (end of stream)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_test::ConnectProxy proxy(
        corvane_test::ProxyOptions{.connect_answer = [&](const corvane_test::ProxyRequest&) {
          return std::optional<ConnectAnswer>(c.answer);
        }});
    const auto result = send_through(proxy);
    ASSERT_FALSE(result);
    // The request itself never left, so even an answer that arrived and was malformed is a
    // dispatch failure, not a response error.
    EXPECT_EQ(result.error().category, ErrorCategory::kDispatchFailure);
    EXPECT_THAT(result.error().description,
                ::testing::StartsWith("proxy " + proxy.address() + " " + c.after_proxy));
    // An expectation ending in ": " is only a prefix, as the parser's own wording follows it. The
    // others must match to the last character.
    if (!c.after_proxy.ends_with(": ")) {
      EXPECT_EQ(result.error().description, "proxy " + proxy.address() + " " + c.after_proxy);
    }
    EXPECT_EQ(result.error().cause == Cause::kProxyRefused, c.refused);
    // The CONNECT itself: the origin's authority, twice, and the proxy's credentials.
    const auto requests = proxy.requests();
    // Exactly one request also shows that the transport does not retry the CONNECT by itself.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].host, target);
    EXPECT_EQ(requests[0].authorization, "Basic dXNlcjpwdw==");
  }
}

TEST(Transport, TheWholeTunnelSetUpIsBoundByTheConnectTimeout) {
  using corvane_test::ConnectAnswer;
  // The proxy accepts the connection and then never answers, so a timer that covered only the TCP
  // connect would not fire.
  corvane_test::ConnectProxy silent(
      corvane_test::ProxyOptions{.connect_answer = [](const corvane_test::ProxyRequest&) {
        return std::optional<ConnectAnswer>(ConnectAnswer::stall_forever());
      }});
  const auto started = std::chrono::steady_clock::now();
  const auto result = send_through(silent, std::chrono::milliseconds(200));
  // Three seconds leaves room for a slow machine yet stays below the 5 s default of send_through,
  // so falling back to that default would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category, ErrorCategory::kTimeout);
  EXPECT_EQ(result.error().description,
            "connecting to orbit-locker.s3.eu-west-1.amazonaws.com:443 through proxy " +
                silent.address() + " timed out after 0.2 s");
}

TEST(Transport, SendsPlainHttpToTheProxyInAbsoluteForm) {
  FakeServer server;
  server.set_handler([](const corvane_test::ReceivedRequest&) { return Reply::with_status(200); });
  corvane_test::ConnectProxy proxy(corvane_test::ProxyOptions{
      .routes = {{"store.internal:9000", server.port()}}, .basic_auth = {{"user", "pw"}}});
  const auto result = run_coroutine([&]() -> net::awaitable<Result<HttpResponse>> {
    TransportOptions options;
    options.origin = Origin{"http", "store.internal", 9000};
    options.proxy = HttpProxy{"127.0.0.1", proxy.port(), "Basic dXNlcjpwdw=="};
    auto transport = Transport::create(co_await net::this_coro::executor, options);
    HttpRequest request{"GET", "/bucket?list-type=2", {Header{"host", "store.internal:9000"}}};
    co_return co_await send(**transport, request);
  });
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->status, 200u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://store.internal:9000/bucket?list-type=2");
  EXPECT_EQ(proxy.requests()[0].authorization, "Basic dXNlcjpwdw==");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/bucket?list-type=2");
  EXPECT_FALSE(server.requests()[0].header("proxy-authorization"));
}

}  // namespace
}  // namespace s3
