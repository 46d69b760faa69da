// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "s3/env.h"
#include "s3/profile.h"

namespace s3 {

enum class AddressingStyle { kAuto, kVirtual, kPath };

/// The IMDS settings of the environment and the active profile.
struct ImdsSettings {
  bool disabled = false;  // AWS_EC2_METADATA_DISABLED=true in any letter case
  // AWS_EC2_METADATA_SERVICE_ENDPOINT / ec2_metadata_service_endpoint, else the mode's address.
  std::string endpoint = "http://169.254.169.254";
};

/// Every setting the client takes from the environment and the active profile, other than the
/// region and the retry settings. Values that need validation are kept as text; the client
/// checks them when it is created.
struct ClientSettings {
  std::optional<std::string> endpoint_url;  // configured endpoint, by its precedence order
  bool use_fips = false;
  bool use_dualstack = false;
  std::optional<std::string> ca_bundle;  // AWS_CA_BUNDLE, else the profile's ca_bundle
  AddressingStyle addressing_style = AddressingStyle::kAuto;
  std::optional<std::string> connect_timeout;  // CORVANE_CONNECT_TIMEOUT, seconds as text
  std::optional<std::string> read_timeout;     // CORVANE_READ_TIMEOUT, seconds as text
};

ClientSettings resolve_client_settings(const EnvLookup& env, const ProfileSet& profiles,
                                       std::string_view profile);

/// IMDS settings; an endpoint mode that is neither IPv4 nor IPv6 (any case) yields the error text.
boost::system::result<ImdsSettings, std::string> resolve_imds_settings(const EnvLookup& env,
                                                                       const ProfileSet& profiles,
                                                                       std::string_view profile);

/// A timeout in seconds, decimal ("3.1", "30", "0.25"); positive and finite, at most one day.
/// The error text says what is wrong with the value.
boost::system::result<std::chrono::nanoseconds, std::string> parse_timeout_seconds(
    std::string_view text);

}  // namespace s3
