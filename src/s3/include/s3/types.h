// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <compare>
#include <cstdint>
#include <string>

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

}  // namespace s3
