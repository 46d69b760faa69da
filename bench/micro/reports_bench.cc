// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib.h"

namespace {

std::vector<corvane::S3object> records(std::size_t count) {
  std::vector<corvane::S3object> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"non_qor_rules/high-fraud-merchant/batch-" + std::to_string(i) + ".csv",
                   s3::DateTime{1'714'566'896 - static_cast<std::int64_t>((i * 7919) % 259'200),
                                static_cast<std::uint32_t>(i % 1000) * 1'000'000},
                   static_cast<std::int64_t>(i)});
  }
  return out;
}

void BM_PickMostRecent100k(benchmark::State& state) {
  const auto source = records(100'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = source;
    state.ResumeTiming();
    benchmark::DoNotOptimize(corvane::pick_most_recent(std::move(copy)));
  }
}
BENCHMARK(BM_PickMostRecent100k)->Unit(benchmark::kMicrosecond);

void BM_CountLast24Hours100k(benchmark::State& state) {
  const auto source = records(100'000);
  corvane::S3 handle("orbit-locker", "non_qor_rules/high-fraud-merchant/");
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle.count_recent(source, corvane::kDayWindowLimit));
  }
}
BENCHMARK(BM_CountLast24Hours100k)->Unit(benchmark::kMicrosecond);

}  // namespace
