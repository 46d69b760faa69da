// SPDX-License-Identifier: Apache-2.0
#include "s3/page.h"

#include <cstring>
#include <functional>

namespace s3 {
namespace {

// Which fields an entry has: the byte in front of each packed entry.
enum Field : unsigned char { kKey = 1, kKeyInText = 2, kLastModified = 4, kSize = 8 };

template <typename T>
char* put(char* out, const T& value) {
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

template <typename T>
T take(std::string_view packed, std::size_t& at) {
  T value;
  std::memcpy(&value, packed.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

}  // namespace

void PageEntries::push_back(const EntryView& entry) {
  // Compared as std::less does: the key may point anywhere.
  const std::less<const char*> before;
  const std::string_view text = text_.view();
  const bool in_text = entry.key && !before(entry.key->data(), text.data()) &&
                       !before(text.data() + text.size(), entry.key->data() + entry.key->size());
  const unsigned char fields = (entry.key ? (in_text ? kKeyInText : kKey) : 0) |
                               (entry.last_modified ? kLastModified : 0) | (entry.size ? kSize : 0);
  // The entry's room is made once and filled in place.
  const std::size_t key_room = in_text     ? 2 * sizeof(std::size_t)
                               : entry.key ? sizeof(std::size_t) + entry.key->size()
                                           : 0;
  const std::size_t at = packed_.size();
  packed_.resize(at + 1 + key_room +
                 (entry.last_modified ? sizeof(std::int64_t) + sizeof(std::uint32_t) : 0) +
                 (entry.size ? sizeof(std::int64_t) : 0));
  char* out = packed_.data() + at;
  *out++ = static_cast<char>(fields);
  if (in_text) {
    out = put(out, static_cast<std::size_t>(entry.key->data() - text.data()));
    out = put(out, entry.key->size());
  } else if (entry.key) {
    out = put(out, entry.key->size());
    // An empty key's view may hold no pointer at all, which memcpy must not be given.
    if (!entry.key->empty()) std::memcpy(out, entry.key->data(), entry.key->size());
    out += entry.key->size();
  }
  if (entry.last_modified) {
    out = put(out, entry.last_modified->seconds);
    out = put(out, entry.last_modified->nanos);
  }
  if (entry.size) put(out, *entry.size);
  ++count_;
}

void PageEntries::Iterator::read() {
  at_ = next_;
  if (at_ == packed_.size()) return;
  std::size_t at = at_;
  const auto fields = static_cast<unsigned char>(packed_[at++]);
  entry_ = {};
  if (fields & kKeyInText) {
    const auto offset = take<std::size_t>(packed_, at);
    entry_.key = text_.substr(offset, take<std::size_t>(packed_, at));
  } else if (fields & kKey) {
    const auto length = take<std::size_t>(packed_, at);
    entry_.key = packed_.substr(at, length);
    at += length;
  }
  if (fields & kLastModified) {
    const auto seconds = take<std::int64_t>(packed_, at);
    entry_.last_modified = DateTime{seconds, take<std::uint32_t>(packed_, at)};
  }
  if (fields & kSize) entry_.size = take<std::int64_t>(packed_, at);
  next_ = at;
}

}  // namespace s3
