// SPDX-License-Identifier: Apache-2.0
// A standalone fake S3 server for manual runs and scripts: serves ListObjectsV2 for generated
// objects on 127.0.0.1, prints its port, and runs until standard input closes.
//
//   fake_s3 [--objects N] [--bucket B] [--prefix P] [--sigv4 AKID:SECRET]
//           [--fail REQUEST:STATUS:CODE]... [--stall REQUEST]...
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace {

using corvane_test::FakeObject;
using corvane_test::FakeServer;
using corvane_test::Reply;

// Runs a fake bucket listing server as a command-line tool. Options are read as pairs of name and
// value, and an unknown name or missing value ends the process with status 2 before anything
// listens. The main thread builds the objects and a bucket handler, then wraps it in a handler
// that numbers requests and swaps in scheduled faults. Requests are handled on the server's own
// thread while the main thread waits on standard input.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "fake_s3: " << problem
            << "\nusage: fake_s3 [--objects N] [--bucket B] [--prefix P] [--sigv4 AKID:SECRET]"
               " [--fail REQUEST:STATUS:CODE]... [--stall REQUEST]...\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  std::string bucket = "orbit-locker";
  std::string prefix = "non_qor_rules/high-fraud-merchant/";
  corvane_test::FakeServerOptions options;
  std::map<std::size_t, Reply> faults;  // by 1-based request number
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Checked before the name is looked at, since each option takes a value: a trailing "--help"
    // is reported as a missing value.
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
      // The width 127 leaves room in code for the terminating null. "3:503:SlowDown" gives the
      // third request a 503 with code SlowDown; a later fault for the same number replaces it.
      if (std::sscanf(value.c_str(), "%lu:%lu:%127s", &request, &status, code) != 3) {
        usage("--fail takes REQUEST:STATUS:CODE");
      }
      faults[request] = Reply::s3_error(static_cast<unsigned>(status), code, "Injected failure");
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
    // Object 48 is 48 * 1800 = 86400 seconds old, exactly 24 hours.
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
      // Faulted requests take a number too, but one refused for its signature does not, as the
      // server answers it without calling the handler.
      number = ++seen;
    }
    if (const auto fault = faults.find(number); fault != faults.end()) return fault->second;
    return bucket_handler(request);
  });

  // endl flushes, so that a script reading through a pipe gets the port while the server still
  // runs.
  std::cout << server.port() << std::endl;
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  std::cerr << "fake_s3: " << server.requests().size() << " requests, " << server.connections()
            << " connections, " << server.signature_failures().size() << " signature failures\n";
  return 0;
}
