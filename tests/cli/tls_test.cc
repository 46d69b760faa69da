// SPDX-License-Identifier: Apache-2.0
// TLS as the binary sees it: HTTPS fakes with certificates that are fine, self-signed, expired,
// for another host or missing, trusted through AWS_CA_BUNDLE or not at all; and plain HTTP only
// where the endpoint URL says http://.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace {

using corvane_test::CertProblem;
using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::FakeServerOptions;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CliTls : public corvane_test::CliTest {
 protected:
  // A bucket with one object, so that a run that gets through prints it.
  std::vector<FakeObject> objects() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return {{std::string(corvane_test::kCliPrefix) + "tls.csv", s3::DateTime{now - 3600, 0}, 42}};
  }

  std::string write_file(const std::string& name, const std::string& content) const {
    const auto path = home() / name;
    std::ofstream(path) << content;
    return path.string();
  }

  ProcessResult run(std::map<std::string, std::string> env) {
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(30);
    return run_corvane(std::move(options));
  }
};

TEST_F(CliTls, VerifiesTheServerCertificate) {
  struct Case {
    std::string name;
    CertProblem problem;
    bool bundle;          // AWS_CA_BUNDLE names the test CA
    std::string failure;  // what the failure line says after "failed: "; empty: the run succeeds
    corvane_test::KeyType key_type = corvane_test::KeyType::kEcdsaP256;
  };
  const std::vector<Case> cases = {
      {"trusted through AWS_CA_BUNDLE", CertProblem::kNone, true, ""},
      // The process initialises OpenSSL itself here, unlike the in-process client tests.
      {"RSA chain trusted through AWS_CA_BUNDLE", CertProblem::kNone, true, "",
       corvane_test::KeyType::kRsa2048},
      {"unknown CA, system trust store", CertProblem::kNone, false,
       "certificate verification failed: unable to get local issuer certificate"},
      {"self-signed", CertProblem::kSelfSigned, true,
       "certificate verification failed: self-signed certificate"},
      {"expired", CertProblem::kExpired, true,
       "certificate verification failed: certificate has expired"},
      {"for another host", CertProblem::kWrongHost, true,
       "certificate verification failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pki = corvane_test::make_test_pki(c.problem, c.key_type);
    FakeServerOptions options;
    options.tls_cert_pem = pki.cert_pem;
    options.tls_key_pem = pki.key_pem;
    options.sigv4_keys = {{corvane_test::kCliAccessKeyId, corvane_test::kCliSecret}};
    FakeServer& server = add_server(options);
    server.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
    auto env = env_for(server);
    ASSERT_THAT(env["AWS_ENDPOINT_URL_S3"], StartsWith("https://127.0.0.1:"));
    if (c.bundle) env["AWS_CA_BUNDLE"] = write_file("ca.pem", pki.ca_pem);

    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    if (c.failure.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out, StartsWith("S3object { key: Some(\"non_qor_rules/high-fraud-merchant/"
                                    "tls.csv\")"));
      EXPECT_EQ(server.requests().size(), 3u);
      EXPECT_EQ(server.connections(), 1u);
    } else {
      const std::string line = "DispatchFailure(TLS handshake with " +
                               env["AWS_ENDPOINT_URL_S3"].substr(8) + " failed: " + c.failure +
                               ")\n";
      EXPECT_EQ(r.err, line + line + line);
      EXPECT_EQ(r.out, std::string(corvane_test::kEmptyRecord) +
                           "\nfiles in the last 24 hours: 0\nfiles in the last 48 hours: 0\n");
      // Refused before a request was written, and not retried: one handshake per pass.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_EQ(server.connections(), 3u);
      for (const auto& bytes : server.received_bytes()) EXPECT_EQ(bytes, "");
    }
  }
}

TEST_F(CliTls, HttpsNeverFallsBackToPlainHttp) {
  // A plain HTTP server behind an https:// endpoint: the handshake fails and not one byte of a
  // request goes out in the clear.
  FakeServer& plain = add_signing_server();
  plain.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  auto env = env_for(plain);
  ASSERT_THAT(env["AWS_ENDPOINT_URL_S3"], StartsWith("http://"));
  env["AWS_ENDPOINT_URL_S3"].replace(0, 4, "https");
  env["AWS_MAX_ATTEMPTS"] = "1";

  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  const std::string failure =
      "DispatchFailure(TLS handshake with " + env["AWS_ENDPOINT_URL_S3"].substr(8) + " failed: ";
  EXPECT_THAT(r.err, StartsWith(failure));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
  EXPECT_TRUE(plain.requests().empty());
  for (const auto& bytes : plain.received_bytes()) {
    EXPECT_THAT(bytes, Not(HasSubstr("GET ")));
    EXPECT_THAT(bytes, Not(HasSubstr("orbit-locker")));
  }
}

TEST_F(CliTls, PlainHttpOnlyWhereTheEndpointSaysSo) {
  // http:// speaks plain HTTP to a plain server; the same URL with https:// does not (above).
  FakeServer& plain = add_signing_server();
  plain.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  const ProcessResult r = run(env_for(plain));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(plain.requests().size(), 3u);
}

TEST_F(CliTls, UnusableCaBundles) {
  const auto pki = corvane_test::make_test_pki();
  FakeServerOptions options;
  options.tls_cert_pem = pki.cert_pem;
  options.tls_key_pem = pki.key_pem;
  FakeServer& server = add_server(options);
  server.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));

  // A bundle that cannot be read is a configuration the client refuses at creation.
  auto env = env_for(server);
  env["AWS_CA_BUNDLE"] = (home() / "missing.pem").string();
  ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("corvane: Invalid client configuration: cannot read the CA "
                                "bundle " +
                                env["AWS_CA_BUNDLE"]));

  // A readable file without a certificate shows when the first connection needs it.
  env["AWS_CA_BUNDLE"] = write_file("not-a-bundle.pem", "just text\n");
  env["AWS_MAX_ATTEMPTS"] = "1";
  r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(
      r.err, StartsWith("DispatchFailure(cannot use the CA bundle " + env["AWS_CA_BUNDLE"] + ": "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
