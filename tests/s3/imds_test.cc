// SPDX-License-Identifier: Apache-2.0
#include "s3/imds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_server.h"
#include "support/run_coroutine.h"

namespace s3 {
namespace {

using corvane_test::FakeServer;
using corvane_test::Reply;
using corvane_test::run_coroutine;

// Looks up the region through the instance metadata service, with a local fake server in its
// place. lookup() runs the coroutine imds_region to its end and hands back the region or nullopt.
// The exchange has two steps, a PUT for a token and then a GET that carries it, and a failure in
// either ends the lookup without a region. Each test sets up the fake's replies first, then checks
// the result and the requests it received.
std::optional<std::string> lookup(ImdsSettings settings, ImdsTimeouts timeouts = {}) {
  return run_coroutine([&] { return imds_region(settings, timeouts); });
}

TEST(Imds, FetchesATokenThenTheRegion) {
  FakeServer imds;
  imds.set_handler(corvane_test::imds_handler("ap-southeast-2"));
  EXPECT_EQ(lookup({.endpoint = imds.url()}), "ap-southeast-2");
  const auto requests = imds.requests();
  // An assertion that stops the test, because the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  // The token's lifetime is asked for in seconds; 21600 is six hours.
  EXPECT_EQ(requests[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/latest/meta-data/placement/region");
  EXPECT_EQ(requests[1].header("x-aws-ec2-metadata-token"), "fake-imds-token");
  // Both requests must travel over one connection, so the token exchange costs no second connect.
  EXPECT_EQ(imds.connections(), 1u);
}

TEST(Imds, AnyFailureYieldsNoRegion) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    // How far the lookup got: 1 when the token was refused or unusable, 2 when the token was fine
    // and the region was not. A count of 2 for a bad token would mean that it had been sent on in
    // a header.
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"token refused", {Reply::with_status(403)}, 1},
      {"IMDSv1 only", {Reply::with_status(405)}, 1},
      {"region refused", {Reply::with_status(200, "token"), Reply::with_status(404)}, 2},
      {"answer is not a region",
       {Reply::with_status(200, "token"), Reply::with_status(200, "<html>")},
       2},
      {"empty token", {Reply::with_status(200, "")}, 1},
      // A token that would split its header (or smuggle a second request) is no token.
      {"token with CR LF",
       {Reply::with_status(200, "tok\r\nX-Injected: yes\r\n\r\nGET /evil HTTP/1.1")},
       1},
      {"token with NUL", {Reply::with_status(200, std::string("tok\0en", 6))}, 1},
      {"region with CR LF",
       {Reply::with_status(200, "token"), Reply::with_status(200, "eu-west-1\r\nX: y")},
       2},
      {"connection closed", {Reply::close()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer imds;
    // Replies are queued in the order of the steps, the token's first.
    for (const auto& r : c.replies) imds.enqueue(r);
    EXPECT_EQ(lookup({.endpoint = imds.url()}), std::nullopt);
    EXPECT_EQ(imds.requests().size(), c.requests);
  }
}

TEST(Imds, AStalledServiceIsGivenUpWithinTheBudget) {
  FakeServer imds;
  imds.enqueue(Reply::stall_for());
  const auto start = std::chrono::steady_clock::now();
  // Connecting and the exchange have separate budgets of 200 ms each.
  EXPECT_EQ(lookup({.endpoint = imds.url()}, {.connect = std::chrono::milliseconds(200),
                                              .exchange = std::chrono::milliseconds(200)}),
            std::nullopt);
  // A hang guard with a wide margin, not a speed check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Imds, SendsNothingWhenDisabledOrNotPlainHttp) {
  FakeServer imds;
  imds.set_handler(corvane_test::imds_handler("eu-west-1"));
  EXPECT_EQ(lookup({.disabled = true, .endpoint = imds.url()}), std::nullopt);
  std::string https = imds.url();
  // Replaces the four letters of "http", leaving host and port as they were, so that only the
  // scheme can be the reason for refusal.
  https.replace(0, 4, "https");
  EXPECT_EQ(lookup({.endpoint = https}), std::nullopt);
  EXPECT_EQ(lookup({.endpoint = "not a url"}), std::nullopt);
  // Checked once after all three lookups: the handler would have answered, so an empty list shows
  // that nothing was sent.
  EXPECT_TRUE(imds.requests().empty());
}

TEST(Imds, KeepsTheEndpointBasePath) {
  FakeServer imds;
  // Only paths below /base are answered, and anything else gets a 404, so a lookup that dropped
  // the base path or doubled its slash would find no region. The line feed after the region must
  // be stripped.
  imds.set_handler([](const corvane_test::ReceivedRequest& r) {
    if (r.path == "/base/latest/api/token") return Reply::with_status(200, "t");
    if (r.path == "/base/latest/meta-data/placement/region")
      return Reply::with_status(200, "us-west-1\n");
    return Reply::with_status(404);
  });
  EXPECT_EQ(lookup({.endpoint = imds.url() + "/base/"}), "us-west-1");
}

}  // namespace
}  // namespace s3
