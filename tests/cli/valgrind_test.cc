// SPDX-License-Identifier: Apache-2.0
// One whole run of the binary under valgrind's memcheck, against an HTTPS fake that pages,
// throttles once and refuses one pass, so that the success, retry and failure paths and the
// TLS code all run under it. The run passes only when memcheck reports no error and no
// definite or indirect leak. The program leaves through std::_Exit with its worker threads still
// parked, so memory that is still reachable at exit is expected and not counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace {

using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using corvane_test::ReceivedRequest;
using corvane_test::Reply;
using ::testing::StartsWith;

constexpr int kMemcheckErrorStatus = 99;

class Valgrind : public corvane_test::CliTest {};

TEST_F(Valgrind, OneRunIsCleanUnderMemcheck) {
  if (!std::filesystem::exists(CORVANE_VALGRIND)) GTEST_SKIP() << "valgrind is not installed";

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<FakeObject> objects;
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch-%04d.csv", i);
    objects.push_back({std::string(corvane_test::kCliPrefix) + name,
                       s3::DateTime{now - 3600 * (i % 40) - i, 0}, i});
  }

  const auto pki = corvane_test::make_test_pki();
  corvane_test::FakeServerOptions options;
  options.tls_cert_pem = pki.cert_pem;
  options.tls_key_pem = pki.key_pem;
  options.sigv4_keys = {{corvane_test::kCliAccessKeyId, corvane_test::kCliSecret}};
  FakeServer& server = add_server(options);
  // Pass 1: pages 1, 2 (throttled once, then retried) and 3. Pass 2: three pages. Pass 3: its
  // first request is refused.
  auto bucket = corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects);
  auto count = std::make_shared<std::atomic<int>>(0);
  server.set_handler([bucket, count](const ReceivedRequest& request) {
    switch (++*count) {
      case 2:
        return Reply::s3_error(503, "SlowDown", "Please reduce your request rate.");
      case 8:
        return Reply::s3_error(403, "AccessDenied", "Access Denied");
      default:
        return bucket(request);
    }
  });

  const auto bundle = home() / "ca.pem";
  std::ofstream(bundle) << pki.ca_pem;
  const auto log = home() / "memcheck.log";
  ProcessOptions run;
  run.env = env_for(server);
  run.env["AWS_CA_BUNDLE"] = bundle.string();
  run.timeout = std::chrono::minutes(5);
  const ProcessResult r =
      run_corvane(run, {CORVANE_VALGRIND, "--tool=memcheck",
                        "--error-exitcode=" + std::to_string(kMemcheckErrorStatus),
                        "--leak-check=full", "--show-leak-kinds=definite,indirect",
                        "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log.string()});

  std::ifstream in(log);
  const std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(r.exit_code, 0) << "memcheck report:\n" << report;
  EXPECT_THAT(report, ::testing::HasSubstr("ERROR SUMMARY: 0 errors"));
  EXPECT_THAT(r.out, StartsWith("S3object { key: Some(\"non_qor_rules/high-fraud-merchant/"
                                "batch-0000.csv\")"));
  EXPECT_THAT(r.out, ::testing::EndsWith("files in the last 48 hours: 0\n"));
  EXPECT_EQ(r.err, "ServiceError(AccessDenied: Access Denied (HTTP 403 from " +
                       run.env["AWS_ENDPOINT_URL_S3"].substr(std::string("https://").size()) +
                       ", request id FAKE0REQUEST0ID))\n");
  EXPECT_EQ(server.requests().size(), 8u);
}

}  // namespace
