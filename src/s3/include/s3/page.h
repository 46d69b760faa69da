// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "s3/types.h"

namespace s3 {

/// One entry of a page's Contents: the key is valid UTF-8 and lives as long as what holds it.
struct EntryView {
  std::optional<std::string_view> key;
  std::optional<DateTime> last_modified;
  std::optional<std::int64_t> size;
};

/// The entries of one page, owned, in document order, with the text they were read from. A key
/// that lies in that text is kept as its place there, any other (one that needed decoding) is
/// copied; the rest of each entry is packed into one buffer, a byte that says which fields it has
/// followed by those fields. So a page never takes much more memory than its body, however many
/// entries a hostile body crowds in, and a key is not copied at all on the way.
class PageEntries {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EntryView;
    using difference_type = std::ptrdiff_t;
    using pointer = const EntryView*;
    using reference = const EntryView&;

    Iterator() = default;
    const EntryView& operator*() const { return entry_; }
    const EntryView* operator->() const { return &entry_; }
    Iterator& operator++() {
      read();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      read();
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    friend class PageEntries;
    // At `at`, the start of an entry or the end of the packed bytes.
    Iterator(std::string_view text, std::string_view packed, std::size_t at)
        : text_(text), packed_(packed), next_(at) {
      read();
    }
    void read();

    std::string_view text_;
    std::string_view packed_;
    std::size_t at_ = 0;    // where entry_ begins
    std::size_t next_ = 0;  // where the entry after it begins
    EntryView entry_;
  };

  PageEntries() = default;
  /// Entries read from `text`, which they keep.
  explicit PageEntries(OwnedText text) : text_(std::move(text)) {
    // A page as S3 writes it packs into about a seventh of its text: one allocation, not one
    // for each doubling.
    packed_.reserve(text_.size() / 4);
  }

  /// The text the entries were read from.
  std::string_view text() const { return text_.view(); }

  /// Appends an entry; a key outside text() is copied.
  void push_back(const EntryView& entry);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const { return Iterator(text_, packed_.view(), 0); }
  Iterator end() const { return Iterator(text_, packed_.view(), packed_.size()); }

 private:
  // Which fields an entry has: the byte in front of each packed entry. An entry as S3 writes
  // it, with all three and its key in the text, is a record of one size.
  enum Field : unsigned char { kKey = 1, kKeyInText = 2, kLastModified = 4, kSize = 8 };
  static constexpr unsigned char kWhole = kKeyInText | kLastModified | kSize;
  static constexpr std::size_t kWholeSize = 1 + 2 * sizeof(std::size_t) + sizeof(std::int64_t) +
                                            sizeof(std::uint32_t) + sizeof(std::int64_t);

  // Writes `value` at `out`; returns where the next value goes.
  template <typename T>
  static char* put(char* out, const T& value) {
    std::memcpy(out, &value, sizeof value);
    return out + sizeof value;
  }

  // The value at `in`, which moves past it.
  template <typename T>
  static T take(const char*& in) {
    T value;
    std::memcpy(&value, in, sizeof value);
    in += sizeof value;
    return value;
  }

  // push_back of any entry but the common one, out of line.
  void push_back_other(const EntryView& entry, bool in_text);

  // Bytes written in place at their end, which a string would fill with zeros first. Moved
  // from, it is empty.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(Bytes&& other) noexcept { *this = std::move(other); }
    Bytes& operator=(Bytes&& other) noexcept {
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
      room_ = std::exchange(other.room_, 0);
      return *this;
    }

    void reserve(std::size_t room);
    /// `count` more bytes at the end, to be written.
    char* extend(std::size_t count) {
      if (room_ - size_ < count) reserve(std::max(2 * room_, size_ + count));
      char* at = bytes_.get() + size_;
      size_ += count;
      return at;
    }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {bytes_.get(), size_}; }

   private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
  };

  OwnedText text_;
  Bytes packed_;
  std::size_t count_ = 0;
};

// Inline: the page reader writes every entry.
inline void PageEntries::push_back(const EntryView& entry) {
  // Compared as std::less does: the key may point anywhere.
  const std::less<const char*> before;
  const std::string_view text = text_.view();
  const bool in_text = entry.key && !before(entry.key->data(), text.data()) &&
                       !before(text.data() + text.size(), entry.key->data() + entry.key->size());
  ++count_;
  if (in_text && entry.last_modified && entry.size) {
    // An entry as S3 writes it, the most common by far: a record of one size.
    char* out = packed_.extend(kWholeSize);
    *out++ = static_cast<char>(kWhole);
    out = put(out, static_cast<std::size_t>(entry.key->data() - text.data()));
    out = put(out, entry.key->size());
    out = put(out, entry.last_modified->seconds);
    out = put(out, entry.last_modified->nanos);
    put(out, *entry.size);
    return;
  }
  push_back_other(entry, in_text);
}

// Inline: the folds read every entry of every page.
inline void PageEntries::Iterator::read() {
  at_ = next_;
  if (at_ == packed_.size()) return;
  const char* in = packed_.data() + at_;
  const auto fields = static_cast<unsigned char>(*in++);
  // Every field is set, there or not, so that nothing of the entry before stays; emplaced, a
  // field there is not first asked whether it was there before.
  if (fields & kKeyInText) {
    const auto offset = take<std::size_t>(in);
    entry_.key.emplace(text_.data() + offset, take<std::size_t>(in));
  } else if (fields & kKey) {
    const auto length = take<std::size_t>(in);
    entry_.key.emplace(in, length);
    in += length;
  } else {
    entry_.key.reset();
  }
  if (fields & kLastModified) {
    const auto seconds = take<std::int64_t>(in);
    entry_.last_modified.emplace(DateTime{seconds, take<std::uint32_t>(in)});
  } else {
    entry_.last_modified.reset();
  }
  if (fields & kSize) {
    entry_.size.emplace(take<std::int64_t>(in));
  } else {
    entry_.size.reset();
  }
  next_ = static_cast<std::size_t>(in - packed_.data());
}

/// One ListObjectsV2 page as a value: its entries and the token it gives for the next request.
struct Page {
  PageEntries contents;
  std::optional<std::string> next_continuation_token;
};

}  // namespace s3
