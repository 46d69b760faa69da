// SPDX-License-Identifier: Apache-2.0
#include "s3/page.h"

#include <cstring>

namespace s3 {

void PageEntries::push_back_other(const EntryView& entry, bool in_text) {
  const std::string_view text = text_.view();
  const unsigned char fields = (entry.key ? (in_text ? kKeyInText : kKey) : 0) |
                               (entry.last_modified ? kLastModified : 0) | (entry.size ? kSize : 0);
  // The entry's room is made once and filled in place.
  const std::size_t key_room = in_text     ? 2 * sizeof(std::size_t)
                               : entry.key ? sizeof(std::size_t) + entry.key->size()
                                           : 0;
  char* out = packed_.extend(
      1 + key_room + (entry.last_modified ? sizeof(std::int64_t) + sizeof(std::uint32_t) : 0) +
      (entry.size ? sizeof(std::int64_t) : 0));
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
}

void PageEntries::Bytes::reserve(std::size_t room) {
  if (room <= room_) return;
  auto bytes = std::make_unique_for_overwrite<char[]>(room);
  if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  room_ = room;
}

}  // namespace s3
