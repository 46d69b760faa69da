// SPDX-License-Identifier: Apache-2.0
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <string>
#include <thread>

#include "fatal.h"
#include "lib.h"
#include "output.h"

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

}  // namespace

int main() {
  corvane::prepare_standard_streams();
  // Each pass builds its record list anew; keeping freed memory in the heap instead of handing
  // it back to the system spares the next pass the page faults of fresh pages.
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
