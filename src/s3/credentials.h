// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

/// Why an access key id cannot be sent: it holds a control character other than tab, which
/// cannot go into the Authorization header (CR and LF would split it). Names the character and
/// its position, never the value. nullopt when the id can be sent.
std::optional<std::string> access_key_id_problem(std::string_view access_key_id);

}  // namespace s3
