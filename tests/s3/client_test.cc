// SPDX-License-Identifier: Apache-2.0
#include "s3/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "s3/paginator.h"
#include "support/collect.h"
#include "support/fake_server.h"
#include "support/run_coroutine.h"
#include "support/test_certs.h"

namespace s3 {
namespace {

namespace net = boost::asio;
using corvane_test::CollectedPage;
using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::FakeServerOptions;
using corvane_test::ObjectEntry;
using corvane_test::Reply;
using corvane_test::run_coroutine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kAccessKeyId[] = "AKIDCLIENTTEST";
constexpr char kSecret[] = "client/test+secret=KEY";
constexpr char kBucket[] = "orbit-locker";
constexpr char kPrefix[] = "non_qor_rules/high-fraud-merchant/";

std::vector<FakeObject> objects(int count, std::string_view prefix = kPrefix) {
  std::vector<FakeObject> out;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "obj-%04d.csv", i);
    out.push_back({std::string(prefix) + name, DateTime{1'700'000'000 + i, 0}, 100 + i});
  }
  return out;
}

FakeServerOptions signed_server() {
  FakeServerOptions options;
  options.sigv4_keys = {{kAccessKeyId, kSecret}};
  return options;
}

// What a test adjusts of the configuration a client is created from.
struct ClientSetup {
  std::string endpoint_url;
  std::string region = "us-east-1";
  std::optional<std::string> read_timeout;
  std::optional<std::string> ca_bundle;
  int max_attempts = 3;
  std::vector<std::chrono::nanoseconds>* sleeps = nullptr;
};

// A setting as the environment variable `name` gives it.
Sourced<std::string> from_env(std::string name, std::string value) {
  return {std::move(value), {std::move(name), ""}};
}

// Must run inside a coroutine: the client takes that coroutine's executor.
// GCC 12 destroys a braced temporary in a co_await expression twice, so callers pass a named
// ClientSetup; they await at once, so the reference outlives its use.
net::awaitable<std::shared_ptr<Client>> make_client(const ClientSetup& setup) {
  ClientConfig config;
  config.region = setup.region;
  config.settings.endpoint_url = from_env("AWS_ENDPOINT_URL", setup.endpoint_url);
  if (setup.ca_bundle) config.settings.ca_bundle = from_env("AWS_CA_BUNDLE", *setup.ca_bundle);
  if (setup.read_timeout) {
    config.read_timeout = *parse_timeout_seconds(*setup.read_timeout);
  }
  config.retry.max_attempts = setup.max_attempts;
  auto* sleeps = setup.sleeps;
  Timing timing;
  timing.sleep = [sleeps](std::chrono::nanoseconds d) -> net::awaitable<void> {
    if (sleeps) sleeps->push_back(d);
    co_return;
  };
  timing.random01 = [] { return 0.5; };
  auto credentials = std::make_shared<const Credentials>(Credentials{kAccessKeyId, kSecret});
  auto client = Client::create(co_await net::this_coro::executor, std::move(config),
                               std::move(credentials), std::move(timing));
  EXPECT_TRUE(client) << (client ? "" : client.error());
  co_return client ? *client : nullptr;
}

ListObjectsV2Request list_request(std::optional<std::string> token = std::nullopt) {
  ListObjectsV2Request request;
  request.bucket = kBucket;
  request.prefix = kPrefix;
  request.max_keys = 50;
  request.continuation_token = std::move(token);
  return request;
}

struct Pass {
  std::vector<ObjectEntry> entries;
  std::vector<Error> failures;
};

net::awaitable<Pass> list_all(std::shared_ptr<Client> client) {
  Pass pass;
  ListObjectsV2Paginator pages(std::move(client), list_request());
  while (auto item = co_await pages.next()) {
    if (!*item) {
      pass.failures.push_back(item->error());
      continue;
    }
    for (ObjectEntry& entry : corvane_test::entries_of((*item)->contents)) {
      pass.entries.push_back(std::move(entry));
    }
  }
  co_return pass;
}

net::awaitable<Result<CollectedPage>> list_once(ClientSetup setup) {
  auto client = co_await make_client(setup);
  auto page = co_await client->list_objects_v2(list_request());
  if (!page) co_return page.error();
  co_return corvane_test::collected(*page);
}

TEST(Client, ListsThreePagesWithEncodedTokensOverOneSignedConnection) {
  FakeServer server(signed_server());
  server.set_handler(corvane_test::s3_bucket_handler(kBucket, objects(120)));
  const Pass pass = run_coroutine([&]() -> net::awaitable<Pass> {
    const ClientSetup setup{.endpoint_url = server.url()};
    auto client = co_await make_client(setup);
    co_return co_await list_all(client);
  });

  ASSERT_TRUE(pass.failures.empty());
  ASSERT_EQ(pass.entries.size(), 120u);
  EXPECT_EQ(*pass.entries.front().key, std::string(kPrefix) + "obj-0000.csv");
  EXPECT_EQ(*pass.entries.back().key, std::string(kPrefix) + "obj-0119.csv");
  EXPECT_EQ(pass.entries[7].last_modified, (DateTime{1'700'000'007, 0}));
  EXPECT_EQ(pass.entries[7].size, 107);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            "/orbit-locker?list-type=2&max-keys=50&prefix=non_qor_rules%2Fhigh-fraud-merchant%2F");
  EXPECT_FALSE(requests[0].query_param("continuation-token"));
  EXPECT_EQ(requests[1].query_param("continuation-token"), "t+50/Zm9v==");
  EXPECT_THAT(requests[1].target, HasSubstr("continuation-token=t%2B50%2FZm9v%3D%3D&"));
  EXPECT_EQ(requests[2].query_param("continuation-token"), "t+100/Zm9v==");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(r.header("x-amz-security-token"));
    EXPECT_EQ(r.connection, 1u);
  }
  EXPECT_TRUE(server.signature_failures().empty());
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Client, EachBucketsRequestsGoToThatBucket) {
  // One client, three requests: the endpoint it keeps for a bucket is not another bucket's.
  FakeServer server(signed_server());
  server.set_handler(corvane_test::s3_bucket_handler(kBucket, objects(3)));
  const auto found = run_coroutine([&]() -> net::awaitable<std::vector<bool>> {
    const ClientSetup setup{.endpoint_url = server.url()};
    auto client = co_await make_client(setup);
    std::vector<bool> found;
    for (const std::string_view bucket : {kBucket, "other-bucket", kBucket}) {
      ListObjectsV2Request request = list_request();
      request.bucket = bucket;
      found.push_back(bool(co_await client->list_objects_v2(request)));
    }
    co_return found;
  });
  EXPECT_EQ(found, (std::vector<bool>{true, false, true}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/orbit-locker");
  EXPECT_EQ(requests[1].path, "/other-bucket");
  EXPECT_EQ(requests[2].path, "/orbit-locker");
  EXPECT_TRUE(server.signature_failures().empty());
}

TEST(Client, SendsOnlyTheListingParameters) {
  FakeServer server;
  server.set_handler(corvane_test::s3_bucket_handler(kBucket, objects(1)));
  auto page = run_coroutine([&] {
    const ClientSetup setup{.endpoint_url = server.url()};
    return list_once(setup);
  });
  ASSERT_TRUE(page);
  const auto request = server.requests().at(0);
  std::vector<std::string> names;
  for (const auto& q : request.query) names.push_back(q.name);
  EXPECT_THAT(names, ::testing::ElementsAre("list-type", "max-keys", "prefix"));
  for (const auto& h : request.headers) {
    EXPECT_THAT(h.name, ::testing::Not(::testing::AnyOf("x-amz-request-payer",
                                                        "x-amz-expected-bucket-owner",
                                                        "x-amz-optional-object-attributes")));
  }
  EXPECT_EQ(request.header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Client, ReusesOneConnectionForManyPasses) {
  FakeServer server;
  server.set_handler(corvane_test::s3_bucket_handler(kBucket, objects(120)));
  run_coroutine([&]() -> net::awaitable<void> {
    const ClientSetup setup{.endpoint_url = server.url()};
    auto client = co_await make_client(setup);
    for (int pass = 0; pass < 3; ++pass) co_await list_all(client);
  });
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 9u);
}

TEST(Client, ReplacesAPooledConnectionThatTheServerClosed) {
  FakeServer server;
  const std::string page = corvane_test::list_page_xml(objects(1), std::nullopt);
  Reply closes_after = Reply::ok(page);
  closes_after.close_silently_after = true;
  server.enqueue(closes_after);
  server.enqueue(Reply::ok(page));
  // Closed by the server after the request arrived on a kept connection: sent again, once.
  server.enqueue(Reply::close());
  server.enqueue(Reply::ok(page));

  const auto outcomes = run_coroutine([&]() -> net::awaitable<std::vector<bool>> {
    const ClientSetup setup{.endpoint_url = server.url()};
    auto client = co_await make_client(setup);
    std::vector<bool> ok;
    for (int i = 0; i < 3; ++i) {
      ok.push_back(bool(co_await client->list_objects_v2(list_request())));
    }
    co_return ok;
  });
  EXPECT_THAT(outcomes, ::testing::ElementsAre(true, true, true));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 3u);
}

TEST(Client, RetriesServerErrorsUpToTheAttemptLimit) {
  const std::string page = corvane_test::list_page_xml(objects(2), std::nullopt);
  for (int failures = 0; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    FakeServer server;
    for (int i = 0; i < failures; ++i) server.enqueue(Reply::s3_error(503, "SlowDown", "Reduce"));
    server.set_handler([&](const corvane_test::ReceivedRequest&) { return Reply::ok(page); });
    std::vector<std::chrono::nanoseconds> sleeps;
    auto result = run_coroutine([&] {
      const ClientSetup setup{.endpoint_url = server.url(), .sleeps = &sleeps};
      return list_once(setup);
    });
    const int attempts = std::min(failures + 1, 3);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(attempts));
    ASSERT_EQ(sleeps.size(), static_cast<std::size_t>(attempts - 1));
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      // Full jitter with the random draw pinned at 0.5: half of 1 s, 2 s, ...
      EXPECT_EQ(sleeps[i], std::chrono::milliseconds(500) * (1 << i));
    }
    if (failures < 3) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->contents.size(), 2u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().category, ErrorCategory::kServiceError);
      EXPECT_EQ(result.error().code, "SlowDown");
      EXPECT_THAT(debug_text(result.error()),
                  StartsWith("ServiceError(SlowDown: Reduce (HTTP 503 from 127.0.0.1:" +
                             std::to_string(server.port()) + ", request id FAKE0REQUEST0ID)"));
      EXPECT_THAT(result.error().description, HasSubstr("; gave up after 3 attempts"));
    }
  }
}

TEST(Client, DoesNotRetryClientErrors) {
  FakeServer server;
  server.set_handler([](const corvane_test::ReceivedRequest&) {
    return Reply::s3_error(403, "AccessDenied", "Access Denied");
  });
  auto result = run_coroutine([&] {
    const ClientSetup setup{.endpoint_url = server.url()};
    return list_once(setup);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(debug_text(result.error()),
            "ServiceError(AccessDenied: Access Denied (HTTP 403 from 127.0.0.1:" +
                std::to_string(server.port()) + ", request id FAKE0REQUEST0ID))");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Client, NamesTheBucketRegionOnAWrongRegionRedirect) {
  FakeServer server;
  Reply redirect = Reply::s3_error(301, "PermanentRedirect", "Use the right endpoint.");
  redirect.headers.push_back({"x-amz-bucket-region", "eu-west-1"});
  server.enqueue(redirect);
  auto result = run_coroutine([&] {
    const ClientSetup setup{.endpoint_url = server.url()};
    return list_once(setup);
  });
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().description, HasSubstr("the bucket is in region eu-west-1"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Client, ReportsEachFailureCategory) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string region = "us-east-1";
    std::optional<std::string> read_timeout;
    ErrorCategory category;
    std::string starts_with;
    std::size_t requests;
  };
  std::vector<Case> cases = {
      {"stalled response",
       {Reply::stall_for(), Reply::stall_for(), Reply::stall_for()},
       "us-east-1",
       "0.2",
       ErrorCategory::kTimeout,
       "TimeoutError(no complete response from 127.0.0.1:",
       3},
      {"malformed page",
       {Reply::ok("<ListBucketResult><Contents>")},
       "us-east-1",
       {},
       ErrorCategory::kResponseError,
       "ResponseError(",
       1},
      {"bytes that are not HTTP",
       {Reply::raw_bytes("SSH-2.0-OpenSSH\r\n\r\n")},
       "us-east-1",
       {},
       ErrorCategory::kResponseError,
       "ResponseError(malformed HTTP response",
       1},
      {"body over the limit",
       {Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n" +
                         std::string(100, 'x'))},
       "us-east-1",
       {},
       ErrorCategory::kResponseError,
       "ResponseError(response body from",
       1},
      {"closed before answering",
       {Reply::close(), Reply::close(), Reply::close()},
       "us-east-1",
       {},
       ErrorCategory::kDispatchFailure,
       "DispatchFailure(connection to 127.0.0.1:",
       3},
      {"service error",
       {Reply::s3_error(404, "NoSuchBucket", "The specified bucket does not exist")},
       "us-east-1",
       {},
       ErrorCategory::kServiceError,
       "ServiceError(NoSuchBucket: ",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    for (const auto& r : c.replies) server.enqueue(r);
    auto result = run_coroutine([&] {
      const ClientSetup setup{
          .endpoint_url = server.url(), .region = c.region, .read_timeout = c.read_timeout};
      return list_once(setup);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().category, c.category);
    EXPECT_THAT(debug_text(result.error()), StartsWith(c.starts_with));
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(Client, ConnectionRefusedIsADispatchFailure) {
  std::string url;
  {
    FakeServer gone;
    url = gone.url();
  }
  auto result = run_coroutine([&] {
    const ClientSetup setup{.endpoint_url = url, .max_attempts = 1};
    return list_once(setup);
  });
  ASSERT_FALSE(result);
  EXPECT_THAT(debug_text(result.error()),
              StartsWith("DispatchFailure(cannot connect to 127.0.0.1:"));
}

TEST(Client, RefusesConfigurationsItCannotUse) {
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"endpoint that does not parse",
       [](ClientConfig& c) {
         c.settings.endpoint_url = from_env("AWS_ENDPOINT_URL", "ftp://example.com");
       },
       "not a valid URI"},
      {"unreadable CA bundle",
       [](ClientConfig& c) {
         c.settings.ca_bundle = from_env("AWS_CA_BUNDLE", "/nonexistent/ca.pem");
       },
       "/nonexistent/ca.pem"},
      // Mistakes no request could get past stop at creation, named by their source.
      {"invalid region",
       [](ClientConfig& c) {
         c.region = "not a region!";
         c.region_source = {"AWS_REGION", ""};
       },
       "AWS_REGION \"not a region!\" is not a valid region name"},
      {"FIPS with a custom endpoint",
       [](ClientConfig& c) {
         c.settings.endpoint_url = from_env("AWS_ENDPOINT_URL", "http://127.0.0.1:9000");
         c.settings.use_fips.value = true;
       },
       "use_fips_endpoint \"true\" cannot be combined with the custom endpoint"},
      {"dual-stack with a custom endpoint",
       [](ClientConfig& c) {
         c.settings.endpoint_url = from_env("AWS_ENDPOINT_URL", "http://127.0.0.1:9000");
         c.settings.use_dualstack.value = true;
       },
       "use_dualstack_endpoint \"true\" cannot be combined with the custom endpoint"},
      {"FIPS in a partition without FIPS",
       [](ClientConfig& c) {
         c.region = "cn-north-1";
         c.settings.use_fips.value = true;
       },
       "has no FIPS endpoints"},
      {"proxy URL",
       [](ClientConfig& c) {
         c.settings.https_proxy = from_env("https_proxy", "socks5://user:hidden@127.0.0.1:1080");
       },
       "https_proxy \"socks5://***@127.0.0.1:1080\" is not a usable proxy URL"},
  };
  {
    net::io_context io;
    const auto client = Client::create(io.get_executor(), ClientConfig{}, nullptr);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "no credentials are set");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    ClientConfig config;
    config.region = "us-east-1";
    c.change(config);
    auto client = Client::create(io.get_executor(), config,
                                 std::make_shared<const Credentials>(Credentials{"a", "b"}));
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error(), HasSubstr(c.reason));
    EXPECT_THAT(client.error(), ::testing::Not(HasSubstr("hidden")));
  }
}

TEST(Client, VerifiesTlsPeers) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("corvane-tls-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    corvane_test::CertProblem problem;
    bool with_bundle;
    std::string failure;  // empty: succeeds
    corvane_test::KeyType key_type = corvane_test::KeyType::kEcdsaP256;
  };
  const std::vector<Case> cases = {
      {"trusted through the CA bundle", corvane_test::CertProblem::kNone, true, ""},
      {"RSA chain trusted through the CA bundle", corvane_test::CertProblem::kNone, true, "",
       corvane_test::KeyType::kRsa2048},
      {"unknown CA", corvane_test::CertProblem::kNone, false, "certificate verification failed"},
      {"self-signed", corvane_test::CertProblem::kSelfSigned, true,
       "certificate verification failed"},
      {"expired", corvane_test::CertProblem::kExpired, true, "certificate has expired"},
      {"another host", corvane_test::CertProblem::kWrongHost, true, "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pki = corvane_test::make_test_pki(c.problem, c.key_type);
    const auto bundle = dir / "ca.pem";
    std::ofstream(bundle) << pki.ca_pem;
    FakeServerOptions options;
    options.tls_cert_pem = pki.cert_pem;
    options.tls_key_pem = pki.key_pem;
    FakeServer server(options);
    server.set_handler(corvane_test::s3_bucket_handler(kBucket, objects(3)));
    auto result = run_coroutine([&] {
      const ClientSetup setup{
          .endpoint_url = server.url(),
          .ca_bundle = c.with_bundle ? std::optional(bundle.string()) : std::nullopt};
      return list_once(setup);
    });
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << debug_text(result.error());
      EXPECT_EQ(result->contents.size(), 3u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(debug_text(result.error()), StartsWith("DispatchFailure(TLS handshake with"));
      EXPECT_THAT(result.error().description, HasSubstr(c.failure));
      EXPECT_EQ(result.error().cause, Cause::kCertificateRefused);
      EXPECT_TRUE(server.requests().empty());
      EXPECT_EQ(server.connections(), 1u);  // a refused certificate is not retried
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Paginator, EndsOnRepeatedTokenOrFailureWhateverIsTruncatedSays) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::size_t entries;
    std::size_t failures;
    std::size_t requests;
  };
  const auto page = [](int n, std::optional<std::string> next, bool truncated) {
    std::string xml = corvane_test::list_page_xml(objects(n), std::move(next));
    const std::string flag =
        truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
    const auto at = xml.find("<IsTruncated>");
    xml.replace(at, xml.find("</IsTruncated>") + 14 - at, flag);
    return Reply::ok(xml);
  };
  const std::vector<Case> cases = {
      {"truncated without a token", {page(2, std::nullopt, true)}, 2, 0, 1},
      {"not truncated with a new token",
       {page(2, "a", false), page(1, std::nullopt, false)},
       3,
       0,
       2},
      {"repeated token", {page(2, "a", true), page(2, "a", true)}, 4, 0, 2},
      {"empty token", {page(2, "", true)}, 2, 0, 1},
      {"page without contents", {page(0, "a", true), page(1, std::nullopt, false)}, 1, 0, 2},
      {"failure on the third request",
       {page(2, "a", true), page(2, "b", true), Reply::s3_error(403, "AccessDenied", "no")},
       4,
       1,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    for (const auto& r : c.replies) server.enqueue(r);
    const Pass pass = run_coroutine([&]() -> net::awaitable<Pass> {
      const ClientSetup setup{.endpoint_url = server.url()};
      auto client = co_await make_client(setup);
      co_return co_await list_all(client);
    });
    EXPECT_EQ(pass.entries.size(), c.entries);
    EXPECT_EQ(pass.failures.size(), c.failures);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace s3
