// SPDX-License-Identifier: Apache-2.0
// timestamp_text on arbitrary seconds and nanos, including values that break the DateTime
// invariant. Beyond not crashing: text exists exactly for 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z with nanos below one second; it has the fixed RFC 3339 shape; and it
// parses back to the instant cut to microseconds.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "s3/timestamp.h"
#include "s3object.h"

namespace {

constexpr std::int64_t kMinSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DDTHH:MM:SS", then ".d" to ".dddddd" without a trailing zero, then "Z".
bool has_shape(const std::string& text) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kPattern.size() + 1 || text.back() != 'Z') return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] == 'd' ? !is_digit(text[i]) : text[i] != kPattern[i]) return false;
  }
  const std::string_view rest(text.data() + kPattern.size(), text.size() - kPattern.size() - 1);
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.size() > 7 || rest[0] != '.' || rest.back() == '0') return false;
  for (const char c : rest.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Mostly seconds near and inside the renderable range, where the interesting edges are;
  // sometimes any 64-bit value.
  const std::int64_t seconds = provider.ConsumeBool()
                                   ? provider.ConsumeIntegral<std::int64_t>()
                                   : provider.ConsumeIntegralInRange<std::int64_t>(
                                         kMinSeconds - 86'400, kMaxSeconds + 86'400);
  const std::uint32_t nanos =
      provider.ConsumeBool() ? provider.ConsumeIntegral<std::uint32_t>()
                             : provider.ConsumeIntegralInRange<std::uint32_t>(0, kNanosPerSecond);

  const auto text = corvane::timestamp_text({seconds, nanos});
  const bool renderable =
      seconds >= kMinSeconds && seconds <= kMaxSeconds && nanos < kNanosPerSecond;
  fuzz::check(text.has_value() == renderable,
              "text exists exactly for years 1 to 9999 with nanos below one second");
  if (!text) return 0;

  fuzz::check(has_shape(*text), "text has the RFC 3339 shape with a trimmed fraction");
  const auto back = s3::parse_rfc3339(*text);
  fuzz::check(back.has_value(), "text parses");
  fuzz::check(back->seconds == seconds && back->nanos == nanos / 1000 * 1000,
              "text names the instant cut to microseconds");
  return 0;
}
