// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "s3/env.h"
#include "s3/error.h"
#include "s3/profile.h"

namespace s3 {

// Adaptive mode is accepted and kept, but retries run exactly as in standard mode: its
// client-side rate limiter only pays off for a long-lived client hammering one resource, and
// a one-shot listing would merely wait longer.
enum class RetryMode { kStandard, kAdaptive };

struct RetrySettings {
  int max_attempts = 3;  // total attempts, the first included
  RetryMode mode = RetryMode::kStandard;
};

/// AWS_MAX_ATTEMPTS / AWS_RETRY_MODE, else the profile's max_attempts / retry_mode, else the
/// defaults. An invalid value is an error whose text names the setting, its source and the value.
[[nodiscard]] Checked<RetrySettings> resolve_retry_settings(const EnvLookup& env,
                                                            const ProfileSet& profiles,
                                                            std::string_view profile);

/// Why a failed attempt may be retried.
enum class RetryClass {
  kNotRetryable,
  kTransient,   // connection failures, broken connections, transient error codes, 5xx
  kTimeout,     // a timeout fired; costs more of the quota
  kThrottling,  // throttling error codes
};

RetryClass classify(const Error& error);

/// Full-jitter exponential backoff: random01 * min(1 s * 2^retry_index, 20 s), where retry_index
/// is 0 before the first retry and random01 lies in [0, 1).
std::chrono::nanoseconds backoff_delay(int retry_index, double random01);

/// The per-client retry quota (token bucket): 500 tokens; a retry costs 5, or 10 after a timeout;
/// a success without retries refunds 1, a success after retries refunds the last retry's cost.
class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutRetryCost = 10;
  static constexpr int kNoRetryRefund = 1;

  /// Takes the cost of a retry for `cls`; nullopt (nothing taken) when the quota is too low or
  /// `cls` is kNotRetryable.
  std::optional<int> acquire(RetryClass cls);
  /// Records a successful call; `last_cost` is the cost taken for its last retry, if any.
  void on_success(std::optional<int> last_cost);
  int available() const;

 private:
  int available_ = kCapacity;
};

}  // namespace s3
