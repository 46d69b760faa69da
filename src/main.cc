// SPDX-License-Identifier: Apache-2.0
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "fatal.h"
#include "lib.h"
#include "print.h"
#include "text/escape.h"

namespace net = boost::asio;

namespace {

net::awaitable<void> run() {
  corvane::S3 handle{std::string(corvane::kBucket), std::string(corvane::kPrefix)};
  co_await handle.build_config_and_client();

  const corvane::S3object newest = co_await handle.get_most_recent_file();
  corvane::print_record_line(newest);

  const auto day = co_await handle.files_in_last_24_hours();
  corvane::print_line(corvane::standard_output(),
                      "files in the last 24 hours: " + std::to_string(day));

  const auto two_days = co_await handle.files_in_last_48_hours();
  corvane::print_line(corvane::standard_output(),
                      "files in the last 48 hours: " + std::to_string(two_days));
}

constexpr std::string_view kUsage =
    "usage: corvane [--help | --version]\n"
    "Lists every object under s3://orbit-locker/non_qor_rules/high-fraud-merchant/ and prints\n"
    "three lines: the newest object's record, and how many objects were modified in the last\n"
    "24 and in the last 48 hours. It takes no other arguments.\n"
    "Environment: aws_access_key_id and aws_secret_access_key (required, lower-case names);\n"
    "the region from AWS_REGION, AWS_DEFAULT_REGION or the profile (else us-east-1);\n"
    "AWS_ENDPOINT_URL_S3, AWS_CA_BUNDLE, HTTPS_PROXY and the other settings of man corvane.\n"
    "Exit status: 0 after the three lines, also when listing passes failed (each failure is a\n"
    "line on standard error; corvane-check turns that into status 1); 101 on a fatal stop;\n"
    "2 on a usage error. See man corvane.\n";

// --help and --version answer and end the run; any other argument is a usage error, decided
// before the environment is read or anything is sent.
void handle_arguments(int argc, char** argv) {
  if (argc < 2) return;
  const std::string_view arg = argv[1];
  int status = 2;
  corvane::OutputStream* out = &corvane::standard_error();
  std::string text;
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    out = &corvane::standard_output();
    text = kUsage;
    status = 0;
  } else if (argc == 2 && arg == "--version") {
    out = &corvane::standard_output();
    text = "corvane " CORVANE_VERSION "\n";
    status = 0;
  } else {
    text = "corvane: unexpected argument " + text::quoted(arg) + "\n" + std::string(kUsage);
  }
  if (!out->write(text) || !out->flush()) {
    corvane::fatal(std::string("failed printing to ") + std::string(out->name()) + ": " +
                   out->error_text());
  }
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  corvane::prepare_standard_streams();
  handle_arguments(argc, argv);
  // A page's body (up to 16 MiB) and the reader's scratch are allocated and freed page after
  // page. Keeping freed memory in the heap, instead of handing it back to the system, spares each
  // page the faults of fresh memory: on the hostile pages of `make bench` that halves the time.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);

  // One worker thread serves the runtime: the program's own steps run one after another, and a
  // single thread keeps every completion on it instead of handing each page across threads.
  std::unique_ptr<net::io_context> io;
  std::thread worker;
  try {
    io = std::make_unique<net::io_context>(1);
    auto done = net::co_spawn(*io, run(), net::use_future);
    worker = std::thread([&io] {
      // Failures inside a request are values; an exception out of a completion handler would
      // leave its request waiting forever, so it ends the run instead of hanging it.
      try {
        io->run();
      } catch (const std::exception& e) {
        corvane::fatal(std::string("internal error: ") + e.what());
      }
    });
    try {
      done.get();
    } catch (const std::exception& e) {
      corvane::fatal(std::string("internal error: ") + e.what());
    }
  } catch (const std::system_error& e) {
    corvane::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  if (!corvane::standard_output().flush()) {
    corvane::fatal("failed printing to stdout: " + corvane::standard_output().error_text());
  }
  // The run is over; leave without waiting for worker threads or a DNS lookup still in flight.
  std::_Exit(0);
}
