#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "fatal.h"
#include "lib.h"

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

  std::unique_ptr<net::io_context> io;
  std::vector<std::thread> workers;
  try {
    io = std::make_unique<net::io_context>();
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
        io->get_executor());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io->run(); });
    // The top-level task runs on a strand: the program's own steps never run concurrently.
    auto done = net::co_spawn(net::make_strand(*io), run(), net::use_future);
    guard.reset();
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
