// SPDX-License-Identifier: Apache-2.0
// TLS as the binary sees it: HTTPS fakes with certificates that are fine, self-signed, expired,
// for another host or missing, trusted through AWS_CA_BUNDLE, the system store or not at all;
// CA bundles that cannot work; and plain HTTP only where the endpoint URL says http://.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_fixture.h"
#include "support/connect_proxy.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace {

// The hint of a refused certificate when the system trust store is in use.
const std::string kSystemStoreHint =
    "; to trust a private CA, set AWS_CA_BUNDLE to its PEM file (or SSL_CERT_FILE, which every "
    "OpenSSL program reads)";

using corvane_test::CertProblem;
using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::FakeServerOptions;
using corvane_test::kPasses;
using corvane_test::per_pass;
using corvane_test::ProcessOptions;
using corvane_test::ProcessResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts the corvane binary as a child process against fake servers and compares its exit code,
// stdout and stderr with exact text, then checks what the server saw of it. A test makes
// certificates, adds a server, takes the environment from env_for, changes the endpoint or trust
// variables in it and hands it to a run. A refused handshake still ends with exit code 0 and one
// stderr line per pass, while a CA bundle that cannot be used ends the process with 101 before it
// connects. Server counters are per server, so loops that count requests per case add a fresh
// server each time.
class CliTls : public corvane_test::CliTest {
 protected:
  // A bucket with one object, so that a run that gets through prints it.
  std::vector<FakeObject> objects() const {
    // The object is dated relative to the run, 3600 seconds back, so its age stays at one hour
    // whenever the tests run.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return {{std::string(corvane_test::kCliPrefix) + "tls.csv", s3::DateTime{now - 3600, 0}, 42}};
  }

  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned. An existing file of the same name is truncated, which lets loops
  // reuse one name. A failed write is not reported here.
  std::string write_file(const std::string& name, const std::string& content) const {
    const auto path = home() / name;
    std::ofstream(path) << content;
    return path.string();
  }

  // An HTTPS fake with the pki's certificate, serving objects().
  FakeServer& add_tls_server(const corvane_test::TestPki& pki) {
    // sigv4_keys stays at its default here; VerifiesTheServerCertificate fills in its own options
    // because it also sets the signing keys.
    FakeServerOptions options;
    options.tls_cert_pem = pki.cert_pem;
    options.tls_key_pem = pki.key_pem;
    FakeServer& server = add_server(options);
    server.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
    return server;
  }

  // Takes the environment by value, so a caller can still read its own copy when it builds the
  // expected messages. A test that needs a timeout other than 30 seconds calls run_corvane itself.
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
      {"issuer named in another string type", CertProblem::kIssuerReencoded, true, ""},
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
      EXPECT_EQ(server.requests().size(), kPasses);
      EXPECT_EQ(server.connections(), 1u);
    } else {
      // The hint names the CA setting: the bundle in use, or how to give one.
      const std::string hint =
          c.bundle ? "; the trusted CAs are those of AWS_CA_BUNDLE \"" + env["AWS_CA_BUNDLE"] +
                         "\": add the CA that signed the server's certificate there (or use "
                         "SSL_CERT_FILE)"
                   : kSystemStoreHint;
      const std::string line = "DispatchFailure(TLS handshake with " +
                               env["AWS_ENDPOINT_URL_S3"].substr(8) + " failed: " + c.failure +
                               hint + ")\n";
      EXPECT_EQ(r.err, per_pass(line));
      EXPECT_EQ(r.out, std::string(corvane_test::kEmptyRecord) +
                           "\nfiles in the last 24 hours: 0\nfiles in the last 48 hours: 0\n");
      // Refused before a request was written, and not retried: one handshake per pass.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_EQ(server.connections(), kPasses);
      for (const auto& bytes : server.received_bytes()) EXPECT_EQ(bytes, "");
    }
  }
}

TEST_F(CliTls, TellsACertificateForOtherNamesFromAnUntrustedOne) {
  // A named store is reached through a proxy that maps its names to the fake, so that no name
  // is ever looked up.
  const std::string named = "store.corvane.test";
  struct Case {
    std::string name;
    CertProblem problem;
    std::vector<std::string> cert_names;  // the leaf's DNS names; empty: the usual ones
    bool bundle;                          // AWS_CA_BUNDLE names the test CA
    bool by_name;                         // the endpoint is https://store.corvane.test:PORT
    bool path_style;                      // the profile says addressing_style = path
    std::string failure;  // after "failed: " up to the hint; empty: the run succeeds
    std::string hint;     // "{bundle}" stands for AWS_CA_BUNDLE's value
  };
  const std::string mismatch = "certificate verification failed: ";
  const std::string bundle_hint =
      "; the trusted CAs are those of AWS_CA_BUNDLE \"{bundle}\": add the CA that signed the "
      "server's certificate there (or use SSL_CERT_FILE)";
  const std::string path_hint =
      "; the bucket's name is part of the host name (virtual-hosted addressing), which the "
      "certificate does not cover: set addressing_style = path in the profile's s3 settings to "
      "put it in the path";
  const std::vector<Case> cases = {
      {"an address the certificate does not name",
       CertProblem::kWrongHost,
       {},
       true,
       false,
       false,
       mismatch + "IP address mismatch: the certificate is not for 127.0.0.1 (it is for "
                  "DNS:other.example.invalid)",
       "; use a host name or address that the certificate is for in the endpoint URL"},
      {"a host-named endpoint: the bucket's name in the host",
       CertProblem::kNone,
       {named},
       true,
       true,
       false,
       mismatch + "hostname mismatch: the certificate is not for orbit-locker." + named +
           " (it is for DNS:" + named + ")",
       path_hint},
      {"the same endpoint path-style", CertProblem::kNone, {named}, true, true, true, "", ""},
      {"other names and an unknown CA: the chain is what is wrong",
       CertProblem::kWrongHost,
       {},
       false,
       false,
       false,
       mismatch + "unable to get local issuer certificate",
       kSystemStoreHint},
      {"other names and a self-signed certificate",
       CertProblem::kSelfSigned,
       {named},
       true,
       true,
       false,
       mismatch + "self-signed certificate",
       bundle_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pki =
        corvane_test::make_test_pki(c.problem, corvane_test::KeyType::kEcdsaP256, c.cert_names);
    FakeServer& server = add_tls_server(pki);
    auto env = env_for(server);
    std::optional<corvane_test::ConnectProxy> proxy;
    if (c.by_name) {
      const std::string port = std::to_string(server.port());
      proxy.emplace(corvane_test::ProxyOptions{
          .routes = {{named + ":" + port, server.port()},
                     {"orbit-locker." + named + ":" + port, server.port()}}});
      env["AWS_ENDPOINT_URL_S3"] = "https://" + named + ":" + port;
      env["HTTPS_PROXY"] = proxy->url();
    }
    if (c.bundle) env["AWS_CA_BUNDLE"] = write_file("ca.pem", pki.ca_pem);
    std::filesystem::create_directories(home() / ".aws");
    std::ofstream(home() / ".aws" / "config")
        << (c.path_style ? "[default]\ns3 =\n  addressing_style = path\n" : "[default]\n");

    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    if (c.failure.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(server.requests().size(), kPasses);
      continue;
    }
    std::string hint = c.hint;
    if (const auto at = hint.find("{bundle}"); at != std::string::npos) {
      hint.replace(at, 8, env["AWS_CA_BUNDLE"]);
    }
    const std::string origin = c.by_name
                                   ? "orbit-locker." + named + ":" + std::to_string(server.port()) +
                                         " through proxy " + proxy->address()
                                   : env["AWS_ENDPOINT_URL_S3"].substr(8);
    EXPECT_EQ(r.err, per_pass("DispatchFailure(TLS handshake with " + origin +
                              " failed: " + c.failure + hint + ")\n"));
    EXPECT_TRUE(server.requests().empty());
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
  // One attempt per pass keeps retries out of this test;
  // PlainHttpBehindAnHttpsEndpointIsNamedAndNotRetried leaves the setting alone and checks that
  // there are none.
  env["AWS_MAX_ATTEMPTS"] = "1";

  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  const std::string failure =
      "DispatchFailure(TLS handshake with " + env["AWS_ENDPOINT_URL_S3"].substr(8) + " failed: ";
  // Only the start is compared, because the reason after "failed: " depends on how the plain
  // server reacts to a ClientHello.
  EXPECT_THAT(r.err, StartsWith(failure));
  // One line for each of the three passes.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
  EXPECT_TRUE(plain.requests().empty());
  // The bytes need not be empty, as the client's handshake message may be among them, so the check
  // looks for request text instead.
  for (const auto& bytes : plain.received_bytes()) {
    EXPECT_THAT(bytes, Not(HasSubstr("GET ")));
    EXPECT_THAT(bytes, Not(HasSubstr("orbit-locker")));
  }
}

TEST_F(CliTls, PlainHttpOnlyWhereTheEndpointSaysSo) {
  // http:// speaks plain HTTP to a plain server; the same URL with https:// does not (above).
  FakeServer& plain = add_signing_server();
  plain.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  // The environment is used unchanged, which makes this the control for the test above: the same
  // kind of server works once the scheme matches.
  const ProcessResult r = run(env_for(plain));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(plain.requests().size(), kPasses);
}

TEST_F(CliTls, CaBundlesAsPeopleWriteThem) {
  const auto pki = corvane_test::make_test_pki();
  const auto crlf = [](std::string text) {
    // The search resumes two characters on, past the inserted pair. Resuming at at + 1 would find
    // the same newline again and never end. In "a\nb\n" the first hit is at 1, the text becomes
    // "a\r\nb\n", and the search goes on from 3 to find the next newline at 4.
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
      text.replace(at, 1, "\r\n");
    }
    return text;
  };
  // Declared outside the block because the BIO that produces the text is freed at the block's end.
  std::string trusted_form;
  {
    // The memory BIO reads pki.ca_pem in place without copying it, so that string must stay alive
    // and unchanged while the BIO is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(pki.ca_pem.data(), static_cast<int>(pki.ca_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // The null check comes first, so a CA that did not parse fails the assertion and is not passed
    // to the writer.
    ASSERT_TRUE(ca && PEM_write_bio_X509_AUX(out.get(), ca.get()));
    char* data = nullptr;
    // data points into the BIO's own buffer, which has no terminating zero and goes away with the
    // BIO. The text is therefore copied by length before the block ends.
    const long n = BIO_get_mem_data(out.get(), &data);
    trusted_form.assign(data, static_cast<std::size_t>(n));
  }
  // Makes sure the row really has the other PEM label; with an ordinary label it would test
  // nothing new.
  ASSERT_THAT(trusted_form, StartsWith("-----BEGIN TRUSTED CERTIFICATE-----"));
  // Used for its private key alone, as an unrelated PEM block that the bundle reader has to pass
  // over before it reaches the CA.
  const auto other = corvane_test::make_test_pki();
  const std::vector<std::pair<std::string, std::string>> bundles = {
      {"CRLF line ends", crlf(pki.ca_pem)},
      {"text and a key around it", "# corporate CAs\n" + other.key_pem +
                                       "subject=CN = corvane test CA\n" + pki.ca_pem + "\n\n"},
      {"the trusted-certificate form", trusted_form},
  };
  for (const auto& [name, bundle] : bundles) {
    SCOPED_TRACE(name);
    FakeServer& server = add_tls_server(pki);
    auto env = env_for(server);
    env["AWS_CA_BUNDLE"] = write_file("bundle.pem", bundle);
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.requests().size(), kPasses);
  }
}

TEST_F(CliTls, UnusableCaBundlesStopAtCreation) {
  const auto pki = corvane_test::make_test_pki();
  // One server serves all rows because none may reach it. It works normally, so a program that
  // ignored the bad setting and connected would show up in the counts at the end.
  FakeServer& server = add_tls_server(pki);
  const std::string advice =
      "; point it to a PEM file of CA certificates, or unset it to use the system trust store";

  struct Case {
    std::string name;
    // A function rather than a string, so the file, FIFO or oversized bundle is created when its
    // row runs.
    std::function<std::string()> make;  // makes the bundle's path
    std::string problem;                // what the stop says after the quoted path
    bool in_profile = false;            // ca_bundle in the profile, not AWS_CA_BUNDLE
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return (home() / "missing.pem").string(); }, ": No such file or directory"},
      {"a directory", [&] { return home().string(); }, ": Is a directory"},
      {"a FIFO, which must not block",
       [&] {
         // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would
         // hang; the elapsed-time check below would catch that.
         const auto path = home() / "fifo.pem";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path.string();
       },
       " is not a regular file (it is a FIFO)"},
      {"a device", [] { return std::string("/dev/null"); },
       " is not a regular file (it is a character device)"},
      {"over 16 MiB",
       [&] {
         const auto path = home() / "huge.pem";
         // Begins with a valid CA, so the size is the reason for the refusal and not a lack of
         // certificates. The stream has closed by the time the file is resized.
         std::ofstream(path) << pki.ca_pem;
         // 16 << 20 is 16777216 bytes, and one more makes 16777217, the smallest size over the
         // limit. The added part reads as zeros.
         std::filesystem::resize_file(path, (std::uintmax_t{16} << 20) + 1);
         return path.string();
       },
       " is larger than 16 MiB"},
      {"no certificate", [&] { return write_file("text.pem", "just text\n"); },
       " holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
      {"a key, not a certificate", [&] { return write_file("key.pem", pki.key_pem); },
       " holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
      {"a broken PEM block",
       [&] {
         return write_file(
             "broken.pem",
             "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n");
       },
       " holds a PEM block that cannot be read (block 1: bad base64)"},
      {"a certificate block that is no certificate",
       [&] {
         // The good CA is block 1 and the bad one block 2, so the row shows that blocks are
         // counted from 1 and that one usable certificate does not excuse a broken one after it.
         return write_file("hello.pem", pki.ca_pem +
                                            "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END "
                                            "CERTIFICATE-----\n");
       },
       " holds a certificate that cannot be read (block 2 is not a DER certificate)"},
      {"missing, named in the profile", [&] { return (home() / "gone.pem").string(); },
       " in profile \"default\" of the shared config: No such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    auto env = env_for(server);
    std::string setting = "AWS_CA_BUNDLE";
    std::filesystem::create_directories(home() / ".aws");
    // Rewritten for each row, so a ca_bundle line from an earlier row cannot affect a later one.
    std::ofstream(home() / ".aws" / "config") << "[default]\n";
    // The two settings are exclusive per row: env is taken afresh each time, so a profile row runs
    // without AWS_CA_BUNDLE being set by this loop.
    if (c.in_profile) {
      setting = "ca_bundle";
      std::ofstream(home() / ".aws" / "config") << "[default]\nca_bundle = " << path << "\n";
    } else {
      env["AWS_CA_BUNDLE"] = path;
    }
    ProcessOptions run_options;
    run_options.env = env;
    run_options.timeout = std::chrono::seconds(10);
    const ProcessResult r = run_corvane(run_options);
    // Creation of the client fails as a whole, so there is no per-pass error line, and stdout
    // lacks even the empty record that a run with failed passes prints.
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    // c.problem brings its own leading colon or space, which gives, for example, AWS_CA_BUNDLE
    // "/x/missing.pem": No such file or directory.
    const std::string stop =
        "corvane: Invalid client configuration: " + setting + " \"" + path + "\"" + c.problem;
    // The reported source position is part of the expected text up to the line number, so this
    // needs updating when that position moves; what follows the line number is left open.
    EXPECT_THAT(r.err, StartsWith(stop + advice + " (at src/lib.cc:46:"));
    // Half the process timeout, so a slow stop fails here even if it ends before being killed.
    EXPECT_LT(r.elapsed, std::chrono::seconds(5));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(CliTls, PlainHttpBehindAnHttpsEndpointIsNamedAndNotRetried) {
  // A server that answers a ClientHello with "400 Bad Request" in plain HTTP, as most do.
  FakeServerOptions options;
  options.answer_malformed_requests = true;
  FakeServer& plain = add_server(options);
  plain.set_handler(corvane_test::s3_bucket_handler(corvane_test::kCliBucket, objects()));
  auto env = env_for(plain);
  // AWS_MAX_ATTEMPTS is not set by this test, so the connection count below reflects the program's
  // handling of this failure under the default environment.
  env["AWS_ENDPOINT_URL_S3"].replace(0, 4, "https");

  const ProcessResult r = run(env);
  EXPECT_EQ(r.exit_code, 0);
  const std::string line = "DispatchFailure(TLS handshake with " +
                           env["AWS_ENDPOINT_URL_S3"].substr(8) +
                           " failed: wrong version number (the server answered in plain HTTP; use "
                           "an http:// endpoint if that is intended))\n";
  EXPECT_EQ(r.err, per_pass(line));
  EXPECT_EQ(r.out, std::string(corvane_test::kEmptyRecord) +
                       "\nfiles in the last 24 hours: 0\nfiles in the last 48 hours: 0\n");
  EXPECT_EQ(plain.connections(), kPasses);  // one handshake per pass: not retried
  EXPECT_TRUE(plain.requests().empty());
}

// The trust store every other client on the machine uses: OpenSSL's bundle file, with whatever
// an image appended to it, and the hashed directory; SSL_CERT_FILE and SSL_CERT_DIR move them.
TEST_F(CliTls, TrustsTheSystemStoreWithItsAppendedCas) {
  // One pki serves every row, so the outcome depends on the trust variables alone.
  const auto pki = corvane_test::make_test_pki();
  std::string system_bundle;
  {
    // This is the path built into OpenSSL, which does not follow SSL_CERT_FILE. If the file cannot
    // be opened, system_bundle stays empty and the rows still work: the appended bundle then holds
    // just the test CA.
    std::ifstream file(X509_get_default_cert_file());
    system_bundle.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const auto empty_dir = home() / "no-certs";
  std::filesystem::create_directories(empty_dir);
  // A hashed directory holding the test CA, as c_rehash lays one out.
  const auto hashed_dir = home() / "hashed";
  std::filesystem::create_directories(hashed_dir);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pki.ca_pem.data(), static_cast<int>(pki.ca_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(ca);
    char name[16];
    // OpenSSL looks up a CA in such a directory by the hash of its subject name: eight hex digits,
    // then a number that tells equal hashes apart, starting at 0. A hash of 0x1a2b3c gives
    // "001a2b3c.0", ten characters plus the terminator, which fits the 16 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
    std::ofstream(hashed_dir / name) << pki.ca_pem;
  }

  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool trusted;
  };
  // File and directory are separate sources, and either is enough. The second row empties the
  // directory to show that the file suffices, the fourth puts the CA in the directory alone, and
  // the last leaves both without it. A row without SSL_CERT_DIR leaves that variable as env_for
  // has it.
  const std::vector<Case> cases = {
      {"the test CA appended to a copy of the system bundle",
       {{"SSL_CERT_FILE", write_file("appended.pem", system_bundle + pki.ca_pem)}},
       true},
      {"the same bundle file with the directory empty",
       {{"SSL_CERT_FILE", write_file("appended.pem", system_bundle + pki.ca_pem)},
        {"SSL_CERT_DIR", empty_dir.string()}},
       true},
      {"the system bundle as it is",
       {{"SSL_CERT_FILE", write_file("system.pem", system_bundle)}},
       false},
      {"the test CA in a hashed directory",
       {{"SSL_CERT_FILE", write_file("system.pem", system_bundle)},
        {"SSL_CERT_DIR", hashed_dir.string()}},
       true},
      {"a bundle file that is not there",
       {{"SSL_CERT_FILE", (home() / "absent.pem").string()}, {"SSL_CERT_DIR", empty_dir.string()}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& server = add_tls_server(pki);
    auto env = env_for(server);
    // The row's values replace what env_for supplied under the same names. AWS_CA_BUNDLE is not
    // set here, so the refusals carry the system-store hint.
    for (const auto& [name, value] : c.vars) env[name] = value;
    const ProcessResult r = run(env);
    EXPECT_EQ(r.exit_code, 0);
    if (c.trusted) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(server.requests().size(), kPasses);
    } else {
      // The absent SSL_CERT_FILE is expected to end here too, as an unknown issuer at the
      // handshake with exit code 0, whereas a missing AWS_CA_BUNDLE file stops the program with
      // 101.
      const std::string line = "DispatchFailure(TLS handshake with " +
                               env["AWS_ENDPOINT_URL_S3"].substr(8) +
                               " failed: certificate verification failed: unable to get local "
                               "issuer certificate" +
                               kSystemStoreHint + ")\n";
      EXPECT_EQ(r.err, per_pass(line));
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
