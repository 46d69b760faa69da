// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "reports.h"
#include "s3/page.h"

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

// The records as one page of a listing pass.
s3::Page page_of(const std::vector<corvane::S3object>& records) {
  s3::Page page;
  for (const auto& r : records) page.contents.push_back({*r.key, r.last_modified, r.size});
  return page;
}

void BM_PickMostRecent100k(benchmark::State& state) {
  const s3::Page page = page_of(records(100'000));
  for (auto _ : state) {
    corvane::NewestRecord newest;
    newest.add(page);
    benchmark::DoNotOptimize(std::move(newest).result());
  }
}
BENCHMARK(BM_PickMostRecent100k)->Unit(benchmark::kMicrosecond);

void BM_CountLast24Hours100k(benchmark::State& state) {
  const s3::Page page = page_of(records(100'000));
  corvane::RecentCount pass(corvane::system_wall_clock, corvane::kDayWindowLimit);
  pass.add(page);
  for (auto _ : state) {
    state.PauseTiming();
    corvane::RecentCount count = pass;  // the count consumes what it kept of the pass
    state.ResumeTiming();
    benchmark::DoNotOptimize(std::move(count).result());
  }
}
BENCHMARK(BM_CountLast24Hours100k)->Unit(benchmark::kMicrosecond);

}  // namespace
