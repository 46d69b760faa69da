// SPDX-License-Identifier: Apache-2.0
#include "s3/settings.h"

#include <charconv>
#include <cmath>

#include "text/ascii.h"
#include "text/escape.h"

namespace s3 {

namespace {

// Resolves the client's configuration from environment variables and the shared-config profile,
// and parses timeout text. Where a setting has both sources, the environment is tried first and
// the profile second. Most results carry a SettingSource beside the value, so that a later
// complaint can name the variable or the profile key it came from. Client settings never fail to
// resolve: a missing or unrecognised value leaves the default. The IMDS resolver and the timeout
// parser can instead return an error text.
constexpr double kMaxTimeoutSeconds = 86400.0;

// The empty second part means describe() ends after the value: a variable's name is enough to
// locate it.
SettingSource from_env(std::string_view variable) { return {std::string(variable), ""}; }

// The location is worked out by profile_key_where, so messages built here and by its other callers
// read alike.
SettingSource from_profile(const ProfileSet& profiles, std::string_view profile,
                           std::string_view key) {
  return {std::string(key), profile_key_where(profiles, profile, key)};
}

// An environment boolean, else the profile's; a value that is neither true nor false is
// skipped as if unset, as the Rust SDK does, rather than failing the whole configuration.
std::optional<Sourced<bool>> bool_setting(const EnvLookup& env, std::string_view variable,
                                          const ProfileSet& profiles, std::string_view profile,
                                          std::string_view key) {
  // An unparsable variable falls through to the profile, but a valid false does not: it returns
  // here and overrides a true in the profile.
  if (std::optional<std::string> text = env_value(env, variable)) {
    if (std::optional<bool> value = parse_bool(*text)) {
      return Sourced<bool>{*value, from_env(variable)};
    }
  }
  if (std::optional<std::string> text = profiles.get(profile, key)) {
    if (std::optional<bool> value = parse_bool(*text)) {
      return Sourced<bool>{*value, from_profile(profiles, profile, key)};
    }
  }
  return std::nullopt;
}

std::optional<Sourced<std::string>> configured_endpoint(const EnvLookup& env,
                                                        const ProfileSet& profiles,
                                                        std::string_view profile) {
  // The switch covers the environment variables below as well as the profile entries, so it has to
  // be read before any of them.
  const auto ignore = bool_setting(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", profiles, profile,
                                   "ignore_configured_endpoint_urls");
  if (ignore && ignore->value) return std::nullopt;
  // The generic variable beats the S3 entry of the services section: environment before files.
  for (const std::string_view variable : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    // The S3-specific name comes first in the list, so it wins when both variables are set.
    if (auto url = env_value(env, variable)) {
      return Sourced<std::string>{std::move(*url), from_env(variable)};
    }
  }
  if (auto url = profiles.service_setting(profile, "s3", "endpoint_url")) {
    // The section name is looked up only for the message; the URL itself has already been found.
    const std::string services = profiles.get(profile, "services").value_or("");
    return Sourced<std::string>{
        std::move(*url),
        {"endpoint_url", " in the s3 block of [services " + services + "] of the shared config"}};
  }
  // The profile's general endpoint comes last, so an s3 block in its services section overrides
  // it.
  if (auto url = profiles.get(profile, "endpoint_url")) {
    return Sourced<std::string>{std::move(*url), from_profile(profiles, profile, "endpoint_url")};
  }
  return std::nullopt;
}

// The lower-case name first, as curl and botocore read proxy variables.
std::optional<Sourced<std::string>> proxy_variable(const EnvLookup& env,
                                                   std::string_view lower_case,
                                                   std::string_view upper_case) {
  for (const std::string_view variable : {lower_case, upper_case}) {
    if (auto value = env_value(env, variable)) {
      return Sourced<std::string>{std::move(*value), from_env(variable)};
    }
  }
  return std::nullopt;
}

// There is no environment variable for this one. The match ignores case, and an unknown word gives
// kAuto, the same as no setting at all.
AddressingStyle addressing_style(const ProfileSet& profiles, std::string_view profile) {
  std::optional<std::string> style =
      profiles.profile_sub_setting(profile, "s3", "addressing_style");
  if (!style) return AddressingStyle::kAuto;
  if (text::ascii::iequals(*style, "path")) return AddressingStyle::kPath;
  if (text::ascii::iequals(*style, "virtual")) return AddressingStyle::kVirtual;
  return AddressingStyle::kAuto;
}

std::string strip_trailing_slash(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::string SettingSource::describe(std::string_view value) const {
  // Room for a long path; a stray file's worth of text still gets cut.
  constexpr std::size_t kMaxShownBytes = 256;
  // The value is quoted between the two halves of the source, giving name, value, then location.
  // The location brings its own leading space, as in " in profile ...".
  return name + " " + text::quoted(value, kMaxShownBytes) + where;
}

std::string profile_key_where(const ProfileSet& profiles, std::string_view profile,
                              std::string_view key) {
  return " in profile " + text::quoted(profile) + " of the " +
         std::string(profiles.file_of(profile, key));
}

// Same precedence as bool_setting, but the text is taken as found, so a malformed variable still
// hides the profile's value.
std::optional<Sourced<std::string>> find_setting(const EnvLookup& env, std::string_view variable,
                                                 const ProfileSet& profiles,
                                                 std::string_view profile, std::string_view key) {
  if (auto value = env_value(env, variable)) {
    return Sourced<std::string>{std::move(*value), from_env(variable)};
  }
  if (auto value = profiles.get(profile, key)) {
    return Sourced<std::string>{std::move(*value), from_profile(profiles, profile, key)};
  }
  return std::nullopt;
}

ClientSettings resolve_client_settings(const EnvLookup& env, const ProfileSet& profiles,
                                       std::string_view profile) {
  ClientSettings settings;
  settings.endpoint_url = configured_endpoint(env, profiles, profile);
  // An absent or unparsable value leaves the member at its default.
  if (auto fips =
          bool_setting(env, "AWS_USE_FIPS_ENDPOINT", profiles, profile, "use_fips_endpoint")) {
    settings.use_fips = std::move(*fips);
  }
  if (auto dualstack = bool_setting(env, "AWS_USE_DUALSTACK_ENDPOINT", profiles, profile,
                                    "use_dualstack_endpoint")) {
    settings.use_dualstack = std::move(*dualstack);
  }
  settings.ca_bundle = find_setting(env, "AWS_CA_BUNDLE", profiles, profile, "ca_bundle");
  settings.addressing_style = addressing_style(profiles, profile);
  settings.https_proxy = proxy_variable(env, "https_proxy", "HTTPS_PROXY");
  settings.http_proxy = proxy_variable(env, "http_proxy", "HTTP_PROXY");
  // Only the text is kept here; unlike the two proxy URLs, the exception list loses its source.
  if (auto exceptions = proxy_variable(env, "no_proxy", "NO_PROXY")) {
    settings.no_proxy = std::move(exceptions->value);
  }
  // These two are read from the environment alone, with no profile fallback.
  settings.ssl_cert_file = env_value(env, "SSL_CERT_FILE");
  settings.ssl_cert_dir = env_value(env, "SSL_CERT_DIR");
  return settings;
}

Checked<ImdsSettings> resolve_imds_settings(const EnvLookup& env, const ProfileSet& profiles,
                                            std::string_view profile) {
  ImdsSettings settings;
  // Only "true" turns IMDS off; "1" or "yes" leave it on, as in every SDK.
  std::optional<std::string> disabled = env_value(env, "AWS_EC2_METADATA_DISABLED");
  if (disabled && text::ascii::iequals(*disabled, "true")) {
    // Nothing else matters when IMDS is never asked, not even a bad endpoint mode.
    settings.disabled = true;
    return settings;
  }

  // An explicit endpoint from either source beats the mode, even a mode set in the environment.
  // The mode is then not read, so an invalid one goes unreported.
  std::optional<std::string> endpoint = env_value(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (!endpoint) endpoint = profiles.get(profile, "ec2_metadata_service_endpoint");
  if (endpoint) {
    settings.endpoint = strip_trailing_slash(std::move(*endpoint));
    return settings;
  }

  // Tracks which source supplied the mode, because the error below has to name it.
  std::string_view source = "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE";
  std::optional<std::string> mode = env_value(env, source);
  if (!mode) {
    source = "the profile's ec2_metadata_service_endpoint_mode";
    mode = profiles.get(profile, "ec2_metadata_service_endpoint_mode");
  }
  if (!mode || text::ascii::iequals(*mode, "IPv4")) {
    settings.endpoint = "http://169.254.169.254";
  } else if (text::ascii::iequals(*mode, "IPv6")) {
    settings.endpoint = "http://[fd00:ec2::254]";
  } else {
    return "invalid IMDS endpoint mode `" + *mode + "` in " + std::string(source) +
           ": expected IPv4 or IPv6";
  }
  return settings;
}

// Accepts plain decimal text that fills the whole string. "1e3" fails because fixed format stops
// at the "e", and " 5" or "+5" fails because from_chars skips neither spaces nor a plus sign.
Checked<std::chrono::nanoseconds> parse_timeout_seconds(std::string_view text) {
  auto describe = [&](std::string_view problem) {
    return "timeout `" + std::string(text) + "` " + std::string(problem);
  };
  double seconds = 0;
  // from_chars, not strtod: the C locale's decimal point must not depend on the environment.
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return describe("is not a decimal number of seconds");
  }
  // from_chars also accepts "inf" and "nan", so they reach this check instead of the syntax error.
  if (!std::isfinite(seconds)) return describe("is not finite");
  if (!(seconds > 0)) return describe("must be greater than zero");
  // The limit is inclusive: 86400 passes. Checking it before the conversion also keeps the count
  // far inside 64 bits, at most 86,400,000,000,000 nanoseconds.
  if (seconds > kMaxTimeoutSeconds) return describe("is more than one day (86400 seconds)");
  auto duration =
      std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  // A positive value can still round to zero: 0.0000000001 seconds is a tenth of a nanosecond.
  if (duration.count() <= 0) return describe("is shorter than one nanosecond");
  return duration;
}

}  // namespace s3
