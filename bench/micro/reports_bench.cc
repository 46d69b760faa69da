// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib.h"
#include "s3/list_objects_v2.h"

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

// The records as a listing pass hands them to the reports.
std::vector<s3::EntryView> views(const std::vector<corvane::S3object>& records) {
  std::vector<s3::EntryView> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back({*r.key, r.last_modified, r.size});
  return out;
}

void BM_PickMostRecent100k(benchmark::State& state) {
  const auto source = records(100'000);
  const auto entries = views(source);
  for (auto _ : state) {
    corvane::NewestPick pick;
    for (const auto& entry : entries) pick.offer(entry);
    benchmark::DoNotOptimize(pick.take());
  }
}
BENCHMARK(BM_PickMostRecent100k)->Unit(benchmark::kMicrosecond);

void BM_CountLast24Hours100k(benchmark::State& state) {
  const auto source = records(100'000);
  corvane::ModifiedTimes times;
  for (const auto& r : source) times.push(r.last_modified);
  corvane::S3 handle("orbit-locker", "non_qor_rules/high-fraud-merchant/");
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle.count_recent(times, corvane::kDayWindowLimit));
  }
}
BENCHMARK(BM_CountLast24Hours100k)->Unit(benchmark::kMicrosecond);

}  // namespace
