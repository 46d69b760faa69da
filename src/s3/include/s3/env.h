// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace s3 {

/// Reads one environment variable; nullopt when it is not set. Injected so that configuration
/// code is tested with a map instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
EnvLookup process_env();

/// A fixed environment, for tests and for callers that build one.
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars);

/// A variable's value, with an empty value treated as unset (the defensive SDK rule).
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name);

/// "true" / "false" in any letter case; nullopt for anything else.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace s3
