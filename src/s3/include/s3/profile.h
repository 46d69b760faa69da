// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "s3/env.h"

namespace s3 {

enum class ProfileFileKind { kConfig, kCredentials };

/// The properties of one section; keys are lower-cased, values trimmed. A property whose value
/// holds sub-properties keeps them as raw text starting with "\n" (see parse_sub_properties).
struct ProfileSection {
  std::map<std::string, std::string, std::less<>> properties;
};

/// The sections of one shared config or credentials file.
struct ProfileFile {
  std::map<std::string, ProfileSection, std::less<>> profiles;  // by profile name
  std::map<std::string, ProfileSection, std::less<>> services;  // [services NAME], config only
};

/// Parses one file by the cross-SDK shared-file rules; nullopt when the text is malformed, in
/// which case the whole file counts as absent.
std::optional<ProfileFile> parse_profile_file(std::string_view text, ProfileFileKind kind);

/// The sub-properties of a value such as "\nendpoint_url = http://127.0.0.1:9000"; keys
/// lower-cased. A value that does not start with "\n" has none.
std::map<std::string, std::string, std::less<>> parse_sub_properties(std::string_view value);

/// The merged view of the config and credentials files (the credentials file wins per key).
struct ProfileSet {
  std::map<std::string, ProfileSection, std::less<>> profiles;
  std::map<std::string, ProfileSection, std::less<>> services;
  // Per profile, the keys whose value came from the credentials file.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> credentials_keys;

  /// A key of a profile; `key` is matched case-insensitively. An empty value counts as unset,
  /// as an empty environment variable does.
  std::optional<std::string> get(std::string_view profile, std::string_view key) const;
  /// A sub-property of `service` (e.g. "s3") in the [services NAME] section that the profile's
  /// `services` key names.
  std::optional<std::string> service_setting(std::string_view profile, std::string_view service,
                                             std::string_view key) const;
  /// A sub-property of the profile's own `service` key, e.g. `s3 =\n  addressing_style = path`.
  std::optional<std::string> profile_sub_setting(std::string_view profile, std::string_view service,
                                                 std::string_view key) const;
  /// Which file a key of a profile came from, as messages name it: "shared credentials file"
  /// or "shared config".
  std::string_view file_of(std::string_view profile, std::string_view key) const;
};

ProfileSet merge_profiles(std::optional<ProfileFile> config,
                          std::optional<ProfileFile> credentials);

/// The active profile: AWS_PROFILE, else "default".
std::string active_profile_name(const EnvLookup& env);

/// Reads the files named by AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE, else
/// $HOME/.aws/config and $HOME/.aws/credentials. A missing, unreadable, non-UTF-8 or malformed
/// file counts as absent; this never fails.
ProfileSet load_profiles(const EnvLookup& env);

}  // namespace s3
