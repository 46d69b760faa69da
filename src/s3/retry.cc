// SPDX-License-Identifier: Apache-2.0
#include "s3/retry.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <utility>

#include "s3/settings.h"
#include "text/ascii.h"

// The classic standard retry mode that the AWS SDKs share. A failed attempt is retried when its
// class allows it, while attempts remain and the client's quota can pay for the retry; each
// retry first waits a full-jitter exponential backoff. The quota keeps a client whose service is
// down from multiplying the load on it: retries cost tokens and only successes return them.
// Everything here is pure; the client's retry loop supplies the randomness and does the waiting.

namespace s3 {
namespace {

constexpr std::string_view kMaxAttemptsVar = "AWS_MAX_ATTEMPTS";
constexpr std::string_view kRetryModeVar = "AWS_RETRY_MODE";
constexpr std::string_view kMaxAttemptsKey = "max_attempts";
constexpr std::string_view kRetryModeKey = "retry_mode";

// The list is the same in botocore, the Go SDK and the Rust SDK. PriorRequestNotComplete is
// throttling there too, although botocore also lists it among the transient codes.
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 2> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
};

constexpr std::chrono::nanoseconds kBackoffBase = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(20);
// 2^5 s already exceeds kMaxBackoff, so larger indexes need no shift (and cannot overflow one).
constexpr int kMaxBackoffShift = 5;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// The status list is retried whatever the body says: load balancers and proxies answer these
// with HTML or nothing at all.
bool is_transient_status(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<int> parse_max_attempts(std::string_view text) {
  const std::string_view digits = text::ascii::trim(text);
  int attempts = 0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, attempts);
  if (ec != std::errc() || stop != end || attempts < 1) return std::nullopt;
  return attempts;
}

std::optional<RetryMode> parse_retry_mode(std::string_view text) {
  const std::string mode = text::ascii::to_lower(text::ascii::trim(text));
  if (mode == "standard") return RetryMode::kStandard;
  if (mode == "adaptive") return RetryMode::kAdaptive;
  // Legacy mode differs from SDK to SDK (botocore: 5 attempts; C++: 11 with a 25 ms base) and
  // is on its way out; profiles written for those SDKs still name it, so it runs as standard
  // instead of stopping the program.
  if (mode == "legacy") return RetryMode::kStandard;
  return std::nullopt;
}

}  // namespace

Checked<RetrySettings> resolve_retry_settings(const EnvLookup& env, const ProfileSet& profiles,
                                              std::string_view profile) {
  RetrySettings settings;
  if (const auto found = find_setting(env, kMaxAttemptsVar, profiles, profile, kMaxAttemptsKey)) {
    const std::optional<int> attempts = parse_max_attempts(found->value);
    if (!attempts) {
      return "invalid retry configuration: " + found->source.describe(found->value) +
             "; it must be a whole number of attempts, 1 or more";
    }
    settings.max_attempts = *attempts;
  }
  if (const auto found = find_setting(env, kRetryModeVar, profiles, profile, kRetryModeKey)) {
    const std::optional<RetryMode> mode = parse_retry_mode(found->value);
    if (!mode) {
      return "invalid retry configuration: " + found->source.describe(found->value) +
             "; expected standard, adaptive or legacy (in any letter case)";
    }
    settings.mode = *mode;
  }
  return settings;
}

RetryClass classify(const Error& error) {
  switch (error.category) {
    case ErrorCategory::kConstructionFailure:
      return RetryClass::kNotRetryable;
    case ErrorCategory::kTimeout:
      return RetryClass::kTimeout;
    case ErrorCategory::kDispatchFailure:
      // A refusal would come again; a broken connection may mend.
      return error.cause == Cause::kNone || error.cause == Cause::kConnectionBroken
                 ? RetryClass::kTransient
                 : RetryClass::kNotRetryable;
    case ErrorCategory::kResponseError:
      // A complete body that fails to parse would fail the same way again; a body cut off by a
      // broken connection says nothing about the request.
      return error.cause == Cause::kConnectionBroken || is_transient_status(error.http_status)
                 ? RetryClass::kTransient
                 : RetryClass::kNotRetryable;
    case ErrorCategory::kServiceError:
      if (contains(kThrottlingCodes, error.code)) return RetryClass::kThrottling;
      if (contains(kTransientCodes, error.code) || is_transient_status(error.http_status)) {
        return RetryClass::kTransient;
      }
      // 429 counts only through its code, as in the SDKs' standard mode.
      return RetryClass::kNotRetryable;
  }
  assert(false && "ErrorCategory out of range");
  return RetryClass::kNotRetryable;
}

std::chrono::nanoseconds backoff_delay(int retry_index, double random01) {
  const int shift = std::clamp(retry_index, 0, kMaxBackoffShift);
  const std::chrono::nanoseconds ceiling =
      std::min(kBackoffBase * (std::int64_t{1} << shift), kMaxBackoff);
  if (!(random01 > 0.0)) return std::chrono::nanoseconds(0);  // also NaN
  const double fraction = std::min(random01, std::nextafter(1.0, 0.0));
  const auto delay = std::chrono::nanoseconds(
      static_cast<std::int64_t>(fraction * static_cast<double>(ceiling.count())));
  // Rounding of fraction * ceiling must not reach the ceiling itself.
  return std::min(delay, ceiling - std::chrono::nanoseconds(1));
}

std::optional<int> RetryQuota::acquire(RetryClass cls) {
  if (cls == RetryClass::kNotRetryable) return std::nullopt;
  const int cost = cls == RetryClass::kTimeout ? kTimeoutRetryCost : kRetryCost;
  if (available_ < cost) return std::nullopt;
  available_ -= cost;
  return cost;
}

void RetryQuota::on_success(std::optional<int> last_cost) {
  const int refund = last_cost ? *last_cost : kNoRetryRefund;
  assert(refund >= 0);
  available_ = std::min(kCapacity, available_ + refund);
}

int RetryQuota::available() const { return available_; }

}  // namespace s3
