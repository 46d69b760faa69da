// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane_test {

/// Runs the coroutine that `make` returns on a fresh io_context until it finishes, or fails the
/// test after `timeout` so that a hang is a failure, not a stuck test run. `make` stays alive
/// while the coroutine runs, so the coroutine may refer to what it captures.
template <class Make>
auto run_coroutine(Make&& make, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  using Awaitable = std::invoke_result_t<Make&>;
  using T = typename Awaitable::value_type;
  boost::asio::io_context io;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
      error = e;
      done = true;
      io.stop();  // timers the coroutine left behind do not hold the test
    });
    io.run_for(timeout);
    EXPECT_TRUE(done) << "the coroutine did not finish within " << timeout.count() << " ms";
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, make(), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
      io.stop();
    });
    io.run_for(timeout);
    if (!done) {
      ADD_FAILURE() << "the coroutine did not finish within " << timeout.count() << " ms";
      throw std::runtime_error("coroutine timed out");
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace corvane_test
