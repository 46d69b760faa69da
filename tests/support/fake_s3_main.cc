// SPDX-License-Identifier: Apache-2.0
// A standalone fake S3 server for manual runs and scripts: serves ListObjectsV2 for generated
// objects on 127.0.0.1, prints its port, and runs until standard input closes.
//
//   fake_s3 [--objects N] [--bucket B] [--prefix P] [--sigv4 AKID:SECRET]
//           [--fail REQUEST:STATUS:CODE]... [--stall REQUEST]...
//           [--tls CA_PEM_OUT] [--tls-max 1.2|1.3] [--tickets no] [--close-each yes]
//           [--split-writes yes]
//
// --tls serves HTTPS with a fresh test certificate for 127.0.0.1 and writes its CA to the path
// given; --tls-max caps the TLS version; --tickets no makes TLS 1.2 resume by session id;
// --close-each closes the connection after every response; --split-writes writes heads and
// bodies separately with Nagle's algorithm on, as Ceph's gateway does by default.
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/test_certs.h"

namespace {

using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::Reply;

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "fake_s3: " << problem
            << "\nusage: fake_s3 [--objects N] [--bucket B] [--prefix P] [--sigv4 AKID:SECRET]"
               " [--fail REQUEST:STATUS:CODE]... [--stall REQUEST]... [--tls CA_PEM_OUT]"
               " [--tls-max 1.2|1.3] [--tickets no] [--close-each yes] [--split-writes yes]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  std::string bucket = "orbit-locker";
  std::string prefix = "non_qor_rules/high-fraud-merchant/";
  corvane_test::FakeServerOptions options;
  std::map<std::size_t, Reply> faults;  // by 1-based request number
  bool close_each = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--objects") {
      count = std::strtoul(value.c_str(), nullptr, 10);
    } else if (arg == "--bucket") {
      bucket = value;
    } else if (arg == "--prefix") {
      prefix = value;
    } else if (arg == "--sigv4") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) usage("--sigv4 takes AKID:SECRET");
      options.sigv4_keys = {{value.substr(0, colon), value.substr(colon + 1)}};
    } else if (arg == "--fail") {
      unsigned long request = 0, status = 0;
      char code[128] = {};
      if (std::sscanf(value.c_str(), "%lu:%lu:%127s", &request, &status, code) != 3) {
        usage("--fail takes REQUEST:STATUS:CODE");
      }
      faults[request] = Reply::s3_error(static_cast<unsigned>(status), code, "Injected failure");
    } else if (arg == "--tls") {
      const corvane_test::TestPki pki = corvane_test::make_test_pki();
      std::ofstream ca(value, std::ios::binary | std::ios::trunc);
      if (!(ca << pki.ca_pem) || !ca.flush()) usage("cannot write the CA to " + value);
      options.tls_cert_pem = pki.cert_pem;
      options.tls_key_pem = pki.key_pem;
    } else if (arg == "--tls-max") {
      if (value != "1.2" && value != "1.3") usage("--tls-max takes 1.2 or 1.3");
      options.tls_max_version = value == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
    } else if (arg == "--tickets") {
      options.tls_no_tickets = value == "no";
    } else if (arg == "--close-each") {
      close_each = value == "yes";
    } else if (arg == "--split-writes") {
      options.split_head_and_body = value == "yes";
    } else if (arg == "--stall") {
      faults[std::strtoul(value.c_str(), nullptr, 10)] = Reply::stall_for();
    } else {
      usage("unknown option " + arg);
    }
  }

  // Objects every 30 minutes back from now, so that the 24 h and 48 h counts differ.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<FakeObject> objects;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch-%06zu.csv", i);
    objects.push_back({prefix + name, s3::DateTime{now - static_cast<std::int64_t>(i) * 1800, 0},
                       static_cast<std::int64_t>(1024 + i)});
  }

  FakeServer server(options);
  auto bucket_handler = corvane_test::s3_bucket_handler(bucket, std::move(objects));
  std::mutex mutex;
  std::size_t seen = 0;
  server.set_handler([&](const corvane_test::ReceivedRequest& request) {
    std::size_t number;
    {
      std::lock_guard lock(mutex);
      number = ++seen;
    }
    Reply reply = bucket_handler(request);
    if (const auto fault = faults.find(number); fault != faults.end()) reply = fault->second;
    reply.close_after = reply.close_after || close_each;
    return reply;
  });

  std::cout << server.port() << std::endl;
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  std::cerr << "fake_s3: " << server.requests().size() << " requests, " << server.connections()
            << " connections, " << server.tls_handshakes() << " TLS handshakes ("
            << server.tls_resumed() << " resumed), " << server.signature_failures().size()
            << " signature failures\n";
  return 0;
}
