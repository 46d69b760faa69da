// SPDX-License-Identifier: Apache-2.0
#include "s3/env.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "text/ascii.h"

namespace s3 {

// Provides environment lookups as interchangeable functions, backed by the process or by a fixed
// map, and helpers that interpret what they return.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in NUL, which getenv requires, hence the temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars) {
  // Shared so that copies of the lookup (std::function copies its target) stay cheap.
  auto shared =
      std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(vars));
  return [shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

// Treats an empty variable as unset, so an empty AWS_REGION lets AWS_DEFAULT_REGION or the profile
// decide.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Accepts just the two words, in either case; "1" or "yes" gives nullopt, which callers can tell
// from false.
std::optional<bool> parse_bool(std::string_view text) {
  if (text::ascii::iequals(text, "true")) return true;
  if (text::ascii::iequals(text, "false")) return false;
  return std::nullopt;
}

}  // namespace s3
