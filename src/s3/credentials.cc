// SPDX-License-Identifier: Apache-2.0
#include "s3/credentials.h"

namespace s3 {

SharedCredentials make_static_credentials(
    std::string access_key_id, std::string secret_access_key,
    std::optional<std::string> session_token,
    std::optional<std::chrono::system_clock::time_point> expiry, std::string provider_name) {
  return std::make_shared<const Credentials>(
      Credentials{std::move(access_key_id), std::move(secret_access_key), std::move(session_token),
                  expiry, std::move(provider_name)});
}

}  // namespace s3
