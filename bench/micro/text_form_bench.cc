// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include <string>

#include "s3object.h"

namespace {

// Writes into a reused buffer, as the line-buffered standard output does.
class BufferSink final : public corvane::TextSink {
 public:
  bool write(std::string_view text) override {
    buffer.append(text);
    return true;
  }
  std::string buffer;
};

void run(benchmark::State& state, const std::string& key) {
  const corvane::S3object record{key, s3::DateTime{1'714'566'896, 789'000'000}, 434'234};
  BufferSink sink;
  for (auto _ : state) {
    sink.buffer.clear();
    benchmark::DoNotOptimize(record.write_text_form(sink));
    benchmark::DoNotOptimize(sink.buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(key.size()));
}

// A long key mixing accented Latin, CJK, an emoji and a combining mark: about 1 KiB.
void BM_TextFormLongNonAsciiKey(benchmark::State& state) {
  std::string key = "non_qor_rules/high-fraud-merchant/";
  while (key.size() < 1000) key += "données/日本語の報告書/résumé-é\xcc\x81-😀/";
  run(state, key);
}
BENCHMARK(BM_TextFormLongNonAsciiKey);

void BM_TextFormTypicalKey(benchmark::State& state) {
  run(state, "non_qor_rules/high-fraud-merchant/2024/05/01/batch-100042.csv");
}
BENCHMARK(BM_TextFormTypicalKey);

}  // namespace
