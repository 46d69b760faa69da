// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace s3 {

/// An immutable key pair. It has no text form on purpose: nothing may print a secret.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::string provider_name;
};

/// Credentials shared by the loader, the loaded configuration and the client.
using SharedCredentials = std::shared_ptr<const Credentials>;

/// A credentials provider that always yields the same credentials.
SharedCredentials make_static_credentials(
    std::string access_key_id, std::string secret_access_key,
    std::optional<std::string> session_token,
    std::optional<std::chrono::system_clock::time_point> expiry, std::string provider_name);

}  // namespace s3
