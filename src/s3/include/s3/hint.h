// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "s3/error.h"

namespace s3 {

/// What a failure's advice may look at besides the failure itself.
struct HintContext {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  // The setting that named the CA bundle, as messages name it (`AWS_CA_BUNDLE "/etc/ca.pem"`);
  // empty when the system's trust store is used.
  std::string_view ca_bundle;
  // The bucket, and the host the request went to: a host-named (virtual-hosted) endpoint holds
  // the bucket's name in its host name.
  std::string_view bucket;
  std::string_view host;
};

/// Advice for a failure that a common mistake causes, as text to append to its description
/// ("; ..."), or empty. It names the kind and place of a problem, never a secret's value.
std::string failure_hint(const Error& error, const HintContext& context);

/// What is wrong with a secret access key that a file or a copy and paste commonly leaves:
/// white space (ASCII, or a no-break space) or a byte order mark at either end, or a control
/// character anywhere, e.g. "ends with a carriage return, as a file with CRLF line endings
/// leaves". Never shows the value.
std::optional<std::string> secret_problem(std::string_view secret);

}  // namespace s3
