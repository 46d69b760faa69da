// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "s3/error.h"

namespace s3 {

/// An immutable key pair. It has no text form on purpose: nothing may print a secret.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  /// How messages name the key id: the variable or key it came from.
  std::string access_key_id_name = "the access key id";
};

/// Credentials as the client holds them: immutable and shared, for as long as the client lives.
using SharedCredentials = std::shared_ptr<const Credentials>;

/// Why an access key id cannot be sent: it holds a control character other than tab, which
/// cannot go into the Authorization header (CR and LF would split it). Names the character and
/// its position, never the value.
Checked<> check_access_key_id(std::string_view access_key_id);

}  // namespace s3
