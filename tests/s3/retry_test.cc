// SPDX-License-Identifier: Apache-2.0
#include "s3/retry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace s3 {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

// The lambda owns the moved map, so the lookup stays valid after the caller's temporaries are
// gone. A variable set to "" is returned as "", not nullopt, which leaves it to the resolver to
// treat empty as unset.
EnvLookup env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's transparent comparator, std::less<>, lets find take the string_view without
    // building a std::string.
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Gives a set with a single profile. Indexing creates the entry, so a profile with no properties
// still exists in the set, unlike one that was never named.
ProfileSet profiles_of(std::string name, Vars properties) {
  ProfileSet set;
  set.profiles[std::move(name)].properties = std::move(properties);
  return set;
}

// Expected messages are put together as this prefix, then the source with its quoted value, then
// one of the two endings below. Tests compare the whole text, so a change of wording in the
// resolver must be repeated here.
const std::string kInvalid = "invalid retry configuration: ";
const std::string kBadAttempts = "; it must be a whole number of attempts, 1 or more";
const std::string kBadMode = "; expected standard, adaptive or legacy (in any letter case)";

// One row of the resolution table: what the environment and the profile hold, and both settings
// that must result. Attempts and mode are both checked even when a row sets only one, which pins
// the other's default of 3 or standard.
struct SettingsCase {
  std::string_view name;
  Vars env;
  Vars profile;  // the properties of the active profile, "default"
  int attempts;
  RetryMode mode;
};

// Attempts and mode are resolved independently, each from the environment, then the profile, then
// the default. A source that loses isn't parsed into an error: with AWS_MAX_ATTEMPTS=2, a profile
// value of "potato" does no harm. "010" is read as decimal 10, not octal 8, and legacy gives the
// standard mode.
TEST(RetrySettings, ResolvesEnvironmentProfileAndDefaults) {
  constexpr RetryMode kStd = RetryMode::kStandard;
  constexpr RetryMode kAdaptive = RetryMode::kAdaptive;
  // clang-format off
  const SettingsCase cases[] = {
      {"nothing set", {}, {}, 3, kStd},
      {"env attempts", {{"AWS_MAX_ATTEMPTS", "5"}}, {}, 5, kStd},
      {"profile attempts", {}, {{"max_attempts", "7"}}, 7, kStd},
      {"env attempts beat profile", {{"AWS_MAX_ATTEMPTS", "2"}}, {{"max_attempts", "9"}}, 2, kStd},
      {"env attempts hide an invalid profile value",
       {{"AWS_MAX_ATTEMPTS", "2"}}, {{"max_attempts", "potato"}}, 2, kStd},
      {"empty env attempts fall through to the profile",
       {{"AWS_MAX_ATTEMPTS", ""}}, {{"max_attempts", "4"}}, 4, kStd},
      {"empty profile attempts count as unset", {}, {{"max_attempts", ""}}, 3, kStd},
      {"one attempt disables retries", {{"AWS_MAX_ATTEMPTS", "1"}}, {}, 1, kStd},
      {"surrounding spaces trimmed", {{"AWS_MAX_ATTEMPTS", " 6\t"}}, {}, 6, kStd},
      {"leading zeros", {{"AWS_MAX_ATTEMPTS", "010"}}, {}, 10, kStd},
      {"largest int", {{"AWS_MAX_ATTEMPTS", "2147483647"}}, {}, INT_MAX, kStd},
      {"env adaptive", {{"AWS_RETRY_MODE", "adaptive"}}, {}, 3, kAdaptive},
      {"mode in any case, trimmed", {{"AWS_RETRY_MODE", " ADAPTIVE "}}, {}, 3, kAdaptive},
      {"Standard capitalised", {{"AWS_RETRY_MODE", "Standard"}}, {}, 3, kStd},
      {"legacy runs as standard", {{"AWS_RETRY_MODE", "legacy"}}, {}, 3, kStd},
      {"Legacy in the profile", {}, {{"retry_mode", "Legacy"}}, 3, kStd},
      {"profile adaptive", {}, {{"retry_mode", "adaptive"}}, 3, kAdaptive},
      {"env mode beats profile",
       {{"AWS_RETRY_MODE", "standard"}}, {{"retry_mode", "adaptive"}}, 3, kStd},
      {"env mode hides an invalid profile value",
       {{"AWS_RETRY_MODE", "adaptive"}}, {{"retry_mode", "fast"}}, 3, kAdaptive},
      {"empty env mode falls through to the profile",
       {{"AWS_RETRY_MODE", ""}}, {{"retry_mode", "adaptive"}}, 3, kAdaptive},
      {"attempts and mode from different sources",
       {{"AWS_MAX_ATTEMPTS", "4"}}, {{"retry_mode", "adaptive"}}, 4, kAdaptive},
  };
  // clang-format on
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings =
        resolve_retry_settings(env_of(c.env), profiles_of("default", c.profile), "default");
    // Stops at a failed result and prints its error, since the next lines dereference the
    // settings.
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->max_attempts, c.attempts);
    EXPECT_EQ(settings->mode, c.mode);
  }
}

// A bad value is an error, not a reason to fall back to the default of 3. The message echoes the
// value as it was given, before any trimming.
TEST(RetrySettings, RejectsAttemptsThatAreNotAPositiveWholeNumber) {
  // 2147483648 is one more than the largest accepted value, 2147483647. Two spaces are not an
  // empty string, so they don't count as unset; nothing is left after trimming and the value is
  // refused.
  const std::string_view values[] = {"0",    "-1",  "potato", "3.0",        "+3",
                                     "0x10", "3 4", "1e3",    "2147483648", "  "};
  for (const std::string_view value : values) {
    SCOPED_TRACE(value);
    const auto settings =
        resolve_retry_settings(env_of({{"AWS_MAX_ATTEMPTS", std::string(value)}}), {}, "default");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(),
              kInvalid + "AWS_MAX_ATTEMPTS \"" + std::string(value) + "\"" + kBadAttempts);
  }
}

// The whole trimmed value has to match a mode: neither a known prefix, as in "standard2", nor two
// valid names in one string will do. A single space is refused too, where an empty value would be
// skipped.
TEST(RetrySettings, RejectsUnknownModes) {
  const std::string_view values[] = {"fast", "standard2", "standard adaptive", " ", "legacy-ish"};
  for (const std::string_view value : values) {
    SCOPED_TRACE(value);
    const auto settings =
        resolve_retry_settings(env_of({{"AWS_RETRY_MODE", std::string(value)}}), {}, "default");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(),
              kInvalid + "AWS_RETRY_MODE \"" + std::string(value) + "\"" + kBadMode);
  }
}

// An error from a profile must name the key and the profile, because the same key can stand in
// several profiles. The second case has a valid mode beside attempts of -5, and the valid half
// doesn't hide the error.
TEST(RetrySettings, ProfileErrorNamesKeyAndProfile) {
  const struct {
    Vars properties;
    std::string error;
  } cases[] = {
      {{{"max_attempts", "0"}},
       kInvalid + R"(max_attempts "0" in profile "ci" of the shared config)" + kBadAttempts},
      {{{"max_attempts", "-5"}, {"retry_mode", "adaptive"}},
       kInvalid + R"(max_attempts "-5" in profile "ci" of the shared config)" + kBadAttempts},
      {{{"retry_mode", "fast"}},
       kInvalid + R"(retry_mode "fast" in profile "ci" of the shared config)" + kBadMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The environment is empty so that the profile's values are reached; a variable of the same
    // meaning would hide them.
    const auto settings = resolve_retry_settings(env_of({}), profiles_of("ci", c.properties), "ci");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), c.error);
  }
}

// A valid attempt count doesn't let a bad mode pass: the result is an error as a whole, with no
// partly filled settings.
TEST(RetrySettings, InvalidModeIsReportedWithValidAttempts) {
  const auto settings = resolve_retry_settings(
      env_of({{"AWS_MAX_ATTEMPTS", "5"}, {"AWS_RETRY_MODE", "turbo"}}), {}, "default");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), kInvalid + R"(AWS_RETRY_MODE "turbo")" + kBadMode);
}

// Profiles don't inherit from default: dev gets the built-in 3 attempts, not the 9 that default
// holds, and keeps its own adaptive mode.
TEST(RetrySettings, ReadsOnlyTheActiveProfile) {
  ProfileSet set;
  set.profiles["default"].properties = {{"max_attempts", "9"}};
  set.profiles["dev"].properties = {{"retry_mode", "adaptive"}};
  const auto dev = resolve_retry_settings(env_of({}), set, "dev");
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->max_attempts, 3);
  EXPECT_EQ(dev->mode, RetryMode::kAdaptive);

  // A profile that doesn't exist is no error here; it acts like one without retry keys and gives
  // the defaults.
  const auto missing = resolve_retry_settings(env_of({}), set, "nowhere");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->max_attempts, 3);
  EXPECT_EQ(missing->mode, RetryMode::kStandard);
}

TEST(RetrySettings, EchoedValueIsEscapedToOneLine) {
  const struct {
    std::string_view name;
    // Held as a std::string because one value contains a NUL. That row passes the length 3
    // explicitly; built from the bare literal, the string would end before the NUL.
    std::string value;
    std::string echoed;
  } cases[] = {
      {"line feed and escape sequence", "3\n\x1b[2J", R"("3\n\u{1b}[2J")"},
      {"carriage return and NUL", std::string("4\r\0", 3), R"("4\r\0")"},
      {"double quote", "5\"", R"("5\"")"},
      {"invalid UTF-8", "7\xff", R"("7\xFF")"},
      {"line separator", "8\u2028", R"("8\u{2028}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings =
        resolve_retry_settings(env_of({{"AWS_MAX_ATTEMPTS", c.value}}), {}, "default");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), kInvalid + "AWS_MAX_ATTEMPTS " + c.echoed + kBadAttempts);
  }
}

TEST(RetrySettings, LongValueIsCutWithoutSplittingACharacter) {
  // 255 ASCII bytes, then a two-byte character across the 256-byte cut.
  const std::string value = std::string(255, 'x') + "\u00e9" + std::string(1000, 'y');
  // The value is 255 + 2 + 1000 = 1257 bytes long. A cut at exactly 256 bytes would keep half of
  // the two-byte character, so the echo has to step back to 255.
  const auto settings = resolve_retry_settings(env_of({{"AWS_RETRY_MODE", value}}), {}, "default");
  ASSERT_FALSE(settings);
  // The dots stand outside the closing quote, so they can't be mistaken for part of the value.
  EXPECT_EQ(settings.error(),
            kInvalid + "AWS_RETRY_MODE \"" + std::string(255, 'x') + "\"..." + kBadMode);
}

struct ClassCase {
  std::string_view name;
  Error error;
  RetryClass expected;
};

// Builds an error as if the service had answered with this status and code. An empty code stands
// for an answer that carried none, which leaves only the status to classify by.
Error service_error(int status, std::string code) {
  Error error = make_error(ErrorCategory::kServiceError, "service said no");
  error.http_status = status;
  error.code = std::move(code);
  return error;
}

// Builds an error for a response that couldn't be read. The cause is set only when the connection
// broke; otherwise it stays as make_error left it, and that difference decides the class for a
// 200.
Error response_error(int status, bool connection_broken) {
  Error error = make_error(ErrorCategory::kResponseError, "unreadable response");
  error.http_status = status;
  if (connection_broken) error.cause = Cause::kConnectionBroken;
  return error;
}

// Has the same category as a refused connection, which is transient. Only the cause tells the two
// apart, so classify can't decide on the category alone.
Error refused_certificate() {
  Error error = make_error(ErrorCategory::kDispatchFailure, "certificate verification failed");
  error.cause = Cause::kCertificateRefused;
  return error;
}

// For service errors the code comes before the status: 503 SlowDown is throttling, while a bare
// 503 is transient, and RequestTimeout is transient even on a 400. Not every 5xx may be retried,
// as 501 and 505 show. For unreadable responses a broken connection makes even a 200 transient; a
// complete 200 that doesn't parse is not retried.
TEST(RetryClassify, SortsFailuresByWhetherARetryCanHelp) {
  const ClassCase cases[] = {
      {"construction failure", make_error(ErrorCategory::kConstructionFailure, "no region"),
       RetryClass::kNotRetryable},
      {"timeout", make_error(ErrorCategory::kTimeout, "read timed out"), RetryClass::kTimeout},
      {"dispatch failure", make_error(ErrorCategory::kDispatchFailure, "connection refused"),
       RetryClass::kTransient},
      {"refused certificate", refused_certificate(), RetryClass::kNotRetryable},
      {"body cut off by the connection", response_error(200, true), RetryClass::kTransient},
      {"connection broken before the status", response_error(0, true), RetryClass::kTransient},
      {"complete body that does not parse", response_error(200, false), RetryClass::kNotRetryable},
      {"unparsable 503 body", response_error(503, false), RetryClass::kTransient},
      {"unparsable 403 body", response_error(403, false), RetryClass::kNotRetryable},
      {"503 SlowDown", service_error(503, "SlowDown"), RetryClass::kThrottling},
      {"500 InternalError", service_error(500, "InternalError"), RetryClass::kTransient},
      {"502 without code", service_error(502, ""), RetryClass::kTransient},
      {"503 without code", service_error(503, ""), RetryClass::kTransient},
      {"504 GatewayTimeout", service_error(504, "GatewayTimeout"), RetryClass::kTransient},
      {"501 NotImplemented", service_error(501, "NotImplemented"), RetryClass::kNotRetryable},
      {"505 without code", service_error(505, ""), RetryClass::kNotRetryable},
      {"400 RequestTimeout", service_error(400, "RequestTimeout"), RetryClass::kTransient},
      {"408 RequestTimeoutException", service_error(408, "RequestTimeoutException"),
       RetryClass::kTransient},
      {"PriorRequestNotComplete is throttling", service_error(400, "PriorRequestNotComplete"),
       RetryClass::kThrottling},
      {"429 with a throttling code", service_error(429, "TooManyRequestsException"),
       RetryClass::kThrottling},
      {"429 without code", service_error(429, ""), RetryClass::kNotRetryable},
      {"429 with another code", service_error(429, "TooManyRequests"), RetryClass::kNotRetryable},
      {"throttling code on a 400", service_error(400, "Throttling"), RetryClass::kThrottling},
      {"codes match exactly", service_error(400, "slowdown"), RetryClass::kNotRetryable},
      {"403 AccessDenied", service_error(403, "AccessDenied"), RetryClass::kNotRetryable},
      {"403 SignatureDoesNotMatch", service_error(403, "SignatureDoesNotMatch"),
       RetryClass::kNotRetryable},
      {"403 RequestTimeTooSkewed", service_error(403, "RequestTimeTooSkewed"),
       RetryClass::kNotRetryable},
      {"404 NoSuchBucket", service_error(404, "NoSuchBucket"), RetryClass::kNotRetryable},
      {"301 PermanentRedirect", service_error(301, "PermanentRedirect"), RetryClass::kNotRetryable},
      {"400 AuthorizationHeaderMalformed", service_error(400, "AuthorizationHeaderMalformed"),
       RetryClass::kNotRetryable},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.error), c.expected);
  }
}

// Runs 14 codes against 3 statuses, 42 combinations in all. A code dropped from the classifier's
// list would fail here by name.
TEST(RetryClassify, EveryThrottlingCodeIsThrottlingWhateverTheStatus) {
  const std::string_view codes[] = {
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
  for (const std::string_view code : codes) {
    // None of these statuses gives throttling by itself: a bare 429 is not retryable and a bare
    // 503 is transient. The expected class can therefore come only from the code.
    for (const int status : {400, 429, 503}) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(status));
      EXPECT_EQ(classify(service_error(status, std::string(code))), RetryClass::kThrottling);
    }
  }
}

// The ceiling doubles from 1 s for retry 0 and stops at 20 s: retry 4 has 16 s, retry 5 would have
// 32 s and gets 20 s.
TEST(RetryBackoff, StaysWithinTheCappedExponentialCeiling) {
  for (int i = 0; i <= 40; ++i) {
    SCOPED_TRACE(i);
    // The minimum is taken in double, before the cast. For i = 40 the uncapped value is about
    // 1.1e21 ns, far more than a 64-bit integer can hold.
    const auto ceiling = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min(1e9 * std::ldexp(1.0, i), 20e9)));
    EXPECT_EQ(backoff_delay(i, 0.0), 0ns);
    const auto high = backoff_delay(i, 0.999999);
    // The fraction 0.999999 lands just below the ceiling, so a gap of one thousandth is allowed.
    // For retry 0 that means at least 999,000,000 ns and less than 1,000,000,000 ns.
    EXPECT_GE(high, ceiling - ceiling / 1000);
    EXPECT_LT(high, ceiling);
  }
}

// The delay is the ceiling times the fraction: retry 3 has a ceiling of 8 s, and half of it is 4
// s. Negative indexes act like retry 0, giving 500 ms at 0.5, and INT_MAX must reach the 20 s cap
// without overflowing on the way.
TEST(RetryBackoff, ScalesTheCeilingByTheRandomFraction) {
  const struct {
    int retry_index;
    double random01;
    std::chrono::nanoseconds expected;
  } cases[] = {
      {0, 0.5, 500ms},  {1, 0.5, 1s},          {2, 0.25, 1s},  {3, 0.5, 4s},
      {4, 0.5, 8s},     {5, 0.5, 10s},         {40, 0.5, 10s}, {INT_MAX, 0.5, 10s},
      {-3, 0.5, 500ms}, {INT_MIN, 0.5, 500ms}, {4, 0.125, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.retry_index) + " " + std::to_string(c.random01));
    EXPECT_EQ(backoff_delay(c.retry_index, c.random01), c.expected);
  }
}

// Index 10 is past the cap, so the ceiling is 20 s throughout. Fractions of 1 or more must still
// give slightly less than that, which keeps the upper bound exclusive for any input.
TEST(RetryBackoff, ClampsTheRandomFractionBelowOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double r : {1.0, 7.0, inf}) {
    SCOPED_TRACE(r);
    const auto delay = backoff_delay(10, r);
    EXPECT_LT(delay, 20s);
    EXPECT_GT(delay, 19999ms);
  }
  // NaN needs a case of its own because every ordered comparison with it is false, so a clamp made
  // of comparisons can let it through. Here it must give no delay, like a negative fraction.
  for (const double r : {-0.5, -inf, nan}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(backoff_delay(10, r), 0ns);
  }
}

// A full quota of 500 at 5 per retry pays for exactly 100 retries. Transient and throttling
// retries alternate to show that they cost the same.
TEST(RetryQuota, StartsFullAndPaysForAHundredRetries) {
  RetryQuota quota;
  EXPECT_EQ(quota.available(), 500);
  for (int i = 0; i < 100; ++i) {
    const RetryClass cls = i % 2 == 0 ? RetryClass::kTransient : RetryClass::kThrottling;
    // acquire returns the amount it took, not just success; a caller can pass that amount to
    // on_success to get it back.
    ASSERT_EQ(quota.acquire(cls), 5) << "retry " << i;
  }
  EXPECT_EQ(quota.available(), 0);
  EXPECT_EQ(quota.acquire(RetryClass::kTransient), std::nullopt);
  EXPECT_EQ(quota.available(), 0);
}

// Timeouts cost twice as much as other retries, so the same 500 tokens pay for only 50 of them.
TEST(RetryQuota, TimeoutRetriesCostTen) {
  RetryQuota quota;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(quota.acquire(RetryClass::kTimeout), 10) << i;
  EXPECT_EQ(quota.available(), 0);
  EXPECT_EQ(quota.acquire(RetryClass::kTimeout), std::nullopt);
}

TEST(RetryQuota, RefusesWithoutTakingWhenLessThanTheCostRemains) {
  RetryQuota quota;
  // 99 retries at 5 take 495 and leave 5: too little for a timeout's 10, but just enough for one
  // more transient retry.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(quota.acquire(RetryClass::kTransient));
  ASSERT_EQ(quota.available(), 5);
  EXPECT_EQ(quota.acquire(RetryClass::kTimeout), std::nullopt);
  // The refusal must not take what was left; otherwise the cheaper retry below would fail as well.
  EXPECT_EQ(quota.available(), 5);
  EXPECT_EQ(quota.acquire(RetryClass::kTransient), 5);
  EXPECT_EQ(quota.available(), 0);
}

// A failure that may not be retried gets the same nullopt as an empty quota, so a caller can't
// tell the two apart from the result. The untouched balance of 500 shows that it wasn't charged.
TEST(RetryQuota, NotRetryableTakesNothing) {
  RetryQuota quota;
  EXPECT_EQ(quota.acquire(RetryClass::kNotRetryable), std::nullopt);
  EXPECT_EQ(quota.available(), 500);
}

// The balance goes 500 - 10 - 5 = 485. Refunding a retry's cost of 5 gives 490, and a success
// without a cost to refund adds 1, giving 491.
TEST(RetryQuota, SuccessRefundsOneOrTheLastRetryCost) {
  RetryQuota quota;
  ASSERT_EQ(quota.acquire(RetryClass::kTimeout), 10);
  ASSERT_EQ(quota.acquire(RetryClass::kTransient), 5);
  ASSERT_EQ(quota.available(), 485);
  quota.on_success(5);
  EXPECT_EQ(quota.available(), 490);
  quota.on_success(std::nullopt);
  EXPECT_EQ(quota.available(), 491);
  // 491 + 10 would be 501, so the cap takes effect and the balance stops at 500.
  quota.on_success(10);
  EXPECT_EQ(quota.available(), 500);
}

// Covers both ways past the limit: adding 1 to a full quota, and refunding 10 when only 5 are
// missing.
TEST(RetryQuota, RefundsNeverRaiseItAboveCapacity) {
  RetryQuota quota;
  quota.on_success(std::nullopt);
  EXPECT_EQ(quota.available(), 500);
  ASSERT_EQ(quota.acquire(RetryClass::kTransient), 5);
  quota.on_success(10);
  EXPECT_EQ(quota.available(), 500);
}

// One client's requests share its quota, interleaved on the client's executor: no token is lost
// or made, whatever the order of their calls.
TEST(RetryQuota, InterleavedCallersLoseNoTokens) {
  // Four callers ask 50 times each, 200 requests at 5 tokens, against 500 available. Half must be
  // refused. The calls take turns on one thread, so this covers interleaving, not parallel access.
  RetryQuota quota;
  constexpr int kCallers = 4;
  std::vector<int> granted(kCallers, 0);
  for (int i = 0; i < 50; ++i) {
    for (int caller = 0; caller < kCallers; ++caller) {
      if (quota.acquire(RetryClass::kTransient)) ++granted[static_cast<std::size_t>(caller)];
    }
  }
  int total = 0;
  for (const int g : granted) total += g;
  // Only the sum is checked, not each caller's share, since the order of calls decides who gets
  // the tokens.
  EXPECT_EQ(total, 100);
  EXPECT_EQ(quota.available(), 0);
  // 400 successes add 1 each to the empty quota. The total stays below the cap of 500, so the cap
  // can't hide a token that was counted twice.
  for (int i = 0; i < 100; ++i) {
    for (int caller = 0; caller < kCallers; ++caller) quota.on_success(std::nullopt);
  }
  EXPECT_EQ(quota.available(), 400);
}

}  // namespace
}  // namespace s3
