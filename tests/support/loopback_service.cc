// SPDX-License-Identifier: Apache-2.0
#include "support/loopback_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace corvane_test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

LoopbackService::LoopbackService(bool ipv6) {
  const auto address = net::ip::make_address(ipv6 ? "::1" : "127.0.0.1");
  acceptor_.emplace(io_, tcp::endpoint(address, 0));
  port_ = acceptor_->local_endpoint().port();
}

LoopbackService::~LoopbackService() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  acceptor_.reset();
}

void LoopbackService::start(Session session) {
  session_ = std::move(session);
  net::co_spawn(io_, accept_loop(), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

net::awaitable<void> LoopbackService::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    const std::size_t number = connections_.fetch_add(1) + 1;
    net::co_spawn(io_, session_(std::move(socket), number), net::detached);
  }
}

}  // namespace corvane_test
