// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace corvane_test {

/// A TCP service on loopback with its own thread, under the fixture servers: it listens on
/// 127.0.0.1 (or ::1) at a port the system picks, numbers the connections from 1 and runs a
/// session for each on its io_context. Destroyed, it stops and joins its thread and then drops
/// the suspended sessions, so an owner keeps it as its last member: the sessions refer to the
/// members before it.
class LoopbackService {
 public:
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket,
                                                             std::size_t connection)>;

  explicit LoopbackService(bool ipv6 = false);
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  /// Accepts connections from now on, each served by `session`.
  void start(Session session);

  boost::asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  Session session_;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace corvane_test
