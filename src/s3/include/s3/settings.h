// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "s3/env.h"
#include "s3/error.h"
#include "s3/profile.h"

namespace s3 {

enum class AddressingStyle { kAuto, kVirtual, kPath };

/// Where a configured value came from, so that a message about it can name the setting.
struct SettingSource {
  std::string name;   // the variable or key: "AWS_CA_BUNDLE", "ca_bundle"
  std::string where;  // "" for the environment, else e.g. ` in profile "ops" of the shared config`

  /// The setting with `value` quoted and escaped: `AWS_REGION "eu west 1"`, or
  /// `region "eu west 1" in profile "ops" of the shared config`.
  std::string describe(std::string_view value) const;
};

/// ` in profile "NAME" of the shared config` (or of the shared credentials file, if `key` came
/// from there): the `where` of a profile key.
std::string profile_key_where(const ProfileSet& profiles, std::string_view profile,
                              std::string_view key);

/// A configured value and where it came from.
template <class T>
struct Sourced {
  T value;
  SettingSource source;

  /// The setting with its value, for messages: `AWS_CA_BUNDLE "/etc/ca.pem"`.
  std::string describe() const requires std::convertible_to<const T&, std::string_view> {
    return source.describe(value);
  }
};

/// The environment variable if it is set and not empty, else the active profile's key (also when
/// not empty): the order in which the environment wins over the shared files.
std::optional<Sourced<std::string>> find_setting(const EnvLookup& env, std::string_view variable,
                                                 const ProfileSet& profiles,
                                                 std::string_view profile, std::string_view key);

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
  std::optional<Sourced<std::string>> endpoint_url;  // configured endpoint, by precedence
  Sourced<bool> use_fips{false, {"use_fips_endpoint", ""}};
  Sourced<bool> use_dualstack{false, {"use_dualstack_endpoint", ""}};
  std::optional<Sourced<std::string>> ca_bundle;  // AWS_CA_BUNDLE, else the profile's ca_bundle
  AddressingStyle addressing_style = AddressingStyle::kAuto;
  // Proxies as curl and botocore read them; of each pair of names the lower-case one wins.
  std::optional<Sourced<std::string>> https_proxy;  // https_proxy, else HTTPS_PROXY
  std::optional<Sourced<std::string>> http_proxy;   // http_proxy, else HTTP_PROXY
  std::optional<std::string> no_proxy;              // no_proxy, else NO_PROXY
  // OpenSSL's names for the system trust store's bundle file and hashed directory.
  std::optional<std::string> ssl_cert_file;  // SSL_CERT_FILE
  std::optional<std::string> ssl_cert_dir;   // SSL_CERT_DIR
};

ClientSettings resolve_client_settings(const EnvLookup& env, const ProfileSet& profiles,
                                       std::string_view profile);

/// IMDS settings; an endpoint mode that is neither IPv4 nor IPv6 (any case) yields the error text.
Checked<ImdsSettings> resolve_imds_settings(const EnvLookup& env, const ProfileSet& profiles,
                                            std::string_view profile);

/// A timeout in seconds, decimal ("3.1", "30", "0.25"); positive and finite, at most one day.
/// The error text says what is wrong with the value.
Checked<std::chrono::nanoseconds> parse_timeout_seconds(std::string_view text);

}  // namespace s3
