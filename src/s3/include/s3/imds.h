// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "s3/settings.h"

namespace s3 {

struct ImdsTimeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(1);
  // Per exchange (token, then region); with the connect budget this bounds a lookup to ~2 s.
  std::chrono::nanoseconds exchange = std::chrono::milliseconds(500);
};

/// The instance's region from IMDSv2: a token PUT, then the region GET. nullopt when IMDS is
/// disabled, unreachable, slow, refuses, or answers something that is not a region.
boost::asio::awaitable<std::optional<std::string>> imds_region(ImdsSettings settings,
                                                               ImdsTimeouts timeouts = {});

}  // namespace s3
