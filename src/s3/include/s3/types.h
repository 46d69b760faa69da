// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace s3 {

/// A point in time as S3 reports it: whole seconds since the Unix epoch plus a nanosecond part
/// (always below 1'000'000'000) counted forward from that second. Orders as an instant.
inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

struct DateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
};

/// One query parameter, neither name nor value percent-encoded.
struct QueryParam {
  std::string name;
  std::string value;

  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

/// One HTTP header as sent or received.
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

/// Text together with the memory it lies in: a string of its own, or a part of bytes read in one
/// piece, as a response's body lies after its head in the bytes it was read into. Moving it
/// keeps the text where it is, except a short string's.
class OwnedText {
 public:
  OwnedText() = default;
  OwnedText(std::string text) : string_(std::move(text)) {}
  /// The `size` bytes at `at` in `bytes`.
  OwnedText(std::unique_ptr<char[]> bytes, std::size_t at, std::size_t size)
      : bytes_(std::move(bytes)), at_(at), size_(size) {}

  std::string_view view() const {
    return bytes_ ? std::string_view(bytes_.get() + at_, size_) : std::string_view(string_);
  }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const OwnedText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string string_;
  std::unique_ptr<char[]> bytes_;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

}  // namespace s3
