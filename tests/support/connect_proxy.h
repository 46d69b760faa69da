// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_test {

/// A request head as the proxy received it.
struct ProxyRequest {
  std::string method;                        // "CONNECT", "GET", ...
  std::string target;                        // "host:port" for CONNECT, else the absolute URL
  std::optional<std::string> authorization;  // Proxy-Authorization, if sent
  std::optional<std::string> host;           // Host, if sent
};

/// A scripted answer to CONNECT.
struct ConnectAnswer {
  std::string bytes;   // written as they are, then the connection is closed
  bool stall = false;  // hold the connection without answering

  static ConnectAnswer raw(std::string bytes) { return {std::move(bytes), false}; }
  /// A status line and an empty head, e.g. status("403 Forbidden").
  static ConnectAnswer status(const std::string& status_and_reason) {
    return raw("HTTP/1.1 " + status_and_reason +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  static ConnectAnswer stall_forever() { return {"", true}; }
  static ConnectAnswer close() { return {"", false}; }
};

struct ProxyOptions {
  // Where the proxy sends a destination, by "host:port" as the client names it (an IPv6
  // literal in brackets): a port on 127.0.0.1. Anything else is answered 502, so the proxy never
  // connects anywhere but loopback and never resolves a name.
  std::map<std::string, std::uint16_t> routes;
  // When set, a request without `Proxy-Authorization: Basic base64(user:password)` is answered
  // 407 with a Proxy-Authenticate challenge, and the connection closed.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Scripts the answer to a CONNECT instead of tunnelling; nullopt: tunnel as usual.
  std::function<std::optional<ConnectAnswer>(const ProxyRequest&)> connect_answer;
};

/// An HTTP proxy on 127.0.0.1 with its own thread, as a corporate egress proxy is: CONNECT
/// tunnels for https, absolute-form requests relayed for http, optional Basic authentication.
/// Counts what it does and records every request head.
class ConnectProxy {
 public:
  explicit ConnectProxy(ProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT", or with `user:password@` when both are given (as they are,
  /// without escaping).
  std::string url(const std::string& user = {}, const std::string& password = {}) const;
  /// "127.0.0.1:PORT", as corvane names the proxy in its messages.
  std::string address() const;

  std::vector<ProxyRequest> requests() const;
  /// CONNECT requests answered 200 and tunnelled.
  std::size_t tunnels() const;
  /// Absolute-form requests relayed to their destination.
  std::size_t forwarded() const;
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane_test
