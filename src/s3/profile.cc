// SPDX-License-Identifier: Apache-2.0
// Shared config and credentials files, parsed by the rules of the cross-SDK parser test suite
// (the Java and Rust SDKs): a malformed line spoils the whole file, while a section or key with
// an unusable name is dropped on its own. Parsing never reports why a file was refused: a file
// the SDKs would not read simply counts as absent.

#include "s3/profile.h"

#include <utility>

#include "s3/file.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace s3 {

namespace {

// Far beyond any real config file; a larger one is more likely a wrong path than a profile.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

constexpr std::string_view kProfilePrefix = "profile";
constexpr std::string_view kServicesPrefix = "services";
constexpr std::string_view kDefaultProfile = "default";

// The shared-file format counts only space and tab as whitespace.

// Profile names and property keys: [A-Za-z0-9_\-/.%@:+]+
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '/' || c == '.' || c == '%' || c == '@' || c == ':' ||
              c == '+';
    if (!ok) return false;
  }
  return true;
}

// Cuts a trailing comment and trims. A property line needs whitespace before `#`/`;`, so
// values such as `pa#ss` survive; a section header does not (`[profile foo]#c`).
std::string_view strip_comment(std::string_view line, bool needs_whitespace) {
  line = text::ascii::trim(line, text::ascii::kSpaceAndTab);
  bool prev_space = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if ((c == '#' || c == ';') && (prev_space || !needs_whitespace)) {
      return text::ascii::trim(line.substr(0, i), text::ascii::kSpaceAndTab);
    }
    prev_space = text::ascii::is_blank(c);
  }
  return line;
}

struct KeyValue {
  std::string key;  // lower case
  std::string_view value;
};

// `key = value`; nullopt when there is no `=` or no key, which makes the file malformed.
std::optional<KeyValue> split_property(std::string_view line) {
  line = strip_comment(line, true);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = text::ascii::trim(line.substr(0, eq), text::ascii::kSpaceAndTab);
  if (key.empty()) return std::nullopt;
  return KeyValue{text::ascii::to_lower(key),
                  text::ascii::trim(line.substr(eq + 1), text::ascii::kSpaceAndTab)};
}

class Parser {
 public:
  explicit Parser(ProfileFileKind kind) : kind_(kind) {}

  /// Takes one physical line (without its line ending); false when the line makes the file
  /// malformed.
  bool feed(std::string_view line) {
    if (text::ascii::trim(line, text::ascii::kSpaceAndTab).empty() || line.front() == '#' ||
        line.front() == ';')
      return true;
    if (line.front() == '[') return header(line);
    if (text::ascii::is_blank(line.front())) return continuation(line);
    return property(line);
  }

  ProfileFile finish() && {
    // `[profile default]` anywhere in the config file replaces every bare `[default]`.
    if (saw_bare_default_ && !saw_prefixed_default_) {
      file_.profiles[std::string(kDefaultProfile)] = std::move(bare_default_);
    }
    return std::move(file_);
  }

 private:
  bool header(std::string_view line) {
    std::string_view text = strip_comment(line, false);
    if (text.size() < 2 || text.back() != ']') return false;
    std::string_view inner =
        text::ascii::trim(text.substr(1, text.size() - 2), text::ascii::kSpaceAndTab);

    std::string_view prefix;
    std::string_view name = inner;
    std::size_t gap = inner.find_first_of(" \t");
    if (gap != std::string_view::npos) {
      prefix = inner.substr(0, gap);
      name = text::ascii::trim(inner.substr(gap + 1), text::ascii::kSpaceAndTab);
    }
    section_ = target_section(prefix, name);
    value_ = nullptr;
    return true;
  }

  // Where the properties of a section go; `ignored_` for sections this file may not hold.
  ProfileSection* target_section(std::string_view prefix, std::string_view name) {
    if (!is_identifier(name)) return &ignored_;
    if (kind_ == ProfileFileKind::kCredentials) {
      if (!prefix.empty()) return &ignored_;
      return &file_.profiles[std::string(name)];
    }
    if (prefix.empty()) {
      if (name != kDefaultProfile) return &ignored_;
      saw_bare_default_ = true;
      return &bare_default_;
    }
    if (prefix == kProfilePrefix) {
      if (name == kDefaultProfile) saw_prefixed_default_ = true;
      return &file_.profiles[std::string(name)];
    }
    if (prefix == kServicesPrefix) return &file_.services[std::string(name)];
    return &ignored_;  // sso-session and anything else we have no use for
  }

  bool property(std::string_view line) {
    if (section_ == nullptr) return false;
    std::optional<KeyValue> kv = split_property(line);
    if (!kv) return false;
    // A key with an unusable name is dropped, but its continuation lines still follow the rules.
    ProfileSection* target = is_identifier(kv->key) ? section_ : &ignored_;
    value_ = &target->properties[kv->key];
    *value_ = std::string(kv->value);
    sub_properties_ = kv->value.empty();
    return true;
  }

  bool continuation(std::string_view line) {
    if (section_ == nullptr || value_ == nullptr) return false;
    // Sub-property lines must look like properties, but are kept as text for later lookup.
    if (sub_properties_ && !split_property(line)) return false;
    value_->push_back('\n');
    value_->append(text::ascii::trim(line, text::ascii::kSpaceAndTab));
    return true;
  }

  ProfileFileKind kind_;
  ProfileFile file_;
  ProfileSection bare_default_;
  ProfileSection ignored_;
  bool saw_bare_default_ = false;
  bool saw_prefixed_default_ = false;
  ProfileSection* section_ = nullptr;  // null before the first section header
  std::string* value_ = nullptr;       // the property continuation lines extend
  bool sub_properties_ = false;        // value_ started empty: indented lines are sub-properties
};

std::optional<std::string> file_path(const EnvLookup& env, std::string_view variable,
                                     std::string_view default_name) {
  std::optional<std::string> home = env_value(env, "HOME");
  if (std::optional<std::string> path = env_value(env, variable)) {
    // Only a leading "~/" means the home directory; "~user" and a bare "~" stay as written.
    if (path->starts_with("~/")) {
      if (!home) return std::nullopt;
      return *home + path->substr(1);
    }
    return path;
  }
  if (!home) return std::nullopt;
  return *home + "/.aws/" + std::string(default_name);
}

std::optional<ProfileFile> load_file(const EnvLookup& env, std::string_view variable,
                                     std::string_view default_name, ProfileFileKind kind) {
  std::optional<std::string> path = file_path(env, variable, default_name);
  if (!path) return std::nullopt;
  auto text = read_regular_file(*path, kMaxFileBytes);
  if (!text) return std::nullopt;
  return parse_profile_file(*text, kind);
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProfileFile> parse_profile_file(std::string_view text, ProfileFileKind kind) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  Parser parser(kind);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parser.feed(line)) return std::nullopt;
  }
  return std::move(parser).finish();
}

std::map<std::string, std::string, std::less<>> parse_sub_properties(std::string_view value) {
  std::map<std::string, std::string, std::less<>> out;
  // Only a value that started empty holds sub-properties; `s3 = x` with continuations does not.
  if (!value.starts_with('\n')) return out;
  while (!value.empty()) {
    std::size_t nl = value.find('\n');
    std::string_view line = text::ascii::trim(value.substr(0, nl), text::ascii::kSpaceAndTab);
    value = nl == std::string_view::npos ? std::string_view() : value.substr(nl + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::ascii::trim(line.substr(0, eq), text::ascii::kSpaceAndTab);
    if (key.empty()) continue;
    out[text::ascii::to_lower(key)] =
        std::string(text::ascii::trim(line.substr(eq + 1), text::ascii::kSpaceAndTab));
  }
  return out;
}

std::optional<std::string> ProfileSet::get(std::string_view profile, std::string_view key) const {
  auto section = profiles.find(profile);
  if (section == profiles.end()) return std::nullopt;
  auto it = section->second.properties.find(text::ascii::to_lower(key));
  if (it == section->second.properties.end()) return std::nullopt;
  return non_empty(it->second);
}

std::optional<std::string> ProfileSet::service_setting(std::string_view profile,
                                                       std::string_view service,
                                                       std::string_view key) const {
  std::optional<std::string> name = get(profile, "services");
  if (!name) return std::nullopt;
  auto section = services.find(*name);
  if (section == services.end()) return std::nullopt;
  auto block = section->second.properties.find(text::ascii::to_lower(service));
  if (block == section->second.properties.end()) return std::nullopt;
  auto sub = parse_sub_properties(block->second);
  auto it = sub.find(text::ascii::to_lower(key));
  if (it == sub.end()) return std::nullopt;
  return non_empty(it->second);
}

std::optional<std::string> ProfileSet::profile_sub_setting(std::string_view profile,
                                                           std::string_view service,
                                                           std::string_view key) const {
  std::optional<std::string> block = get(profile, service);
  if (!block) return std::nullopt;
  auto sub = parse_sub_properties(*block);
  auto it = sub.find(text::ascii::to_lower(key));
  if (it == sub.end()) return std::nullopt;
  return non_empty(it->second);
}

std::string_view ProfileSet::file_of(std::string_view profile, std::string_view key) const {
  const auto keys = credentials_keys.find(profile);
  if (keys != credentials_keys.end() && keys->second.contains(text::ascii::to_lower(key))) {
    return "shared credentials file";
  }
  return "shared config";
}

ProfileSet merge_profiles(std::optional<ProfileFile> config,
                          std::optional<ProfileFile> credentials) {
  ProfileSet set;
  if (config) {
    set.profiles = std::move(config->profiles);
    set.services = std::move(config->services);
  }
  if (credentials) {
    for (auto& [name, section] : credentials->profiles) {
      auto& merged = set.profiles[name].properties;
      auto& keys = set.credentials_keys[name];
      for (auto& [key, value] : section.properties) {
        keys.insert(key);
        merged[key] = std::move(value);
      }
    }
  }
  return set;
}

std::string active_profile_name(const EnvLookup& env) {
  return env_value(env, "AWS_PROFILE").value_or(std::string(kDefaultProfile));
}

ProfileSet load_profiles(const EnvLookup& env) {
  return merge_profiles(
      load_file(env, "AWS_CONFIG_FILE", "config", ProfileFileKind::kConfig),
      load_file(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials", ProfileFileKind::kCredentials));
}

}  // namespace s3
