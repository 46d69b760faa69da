// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include <string>

#include "s3/list_objects_v2.h"
#include "support/collect.h"

namespace {

// A page as S3 sends it for 50 keys: every field of each entry, most of them ignored.
std::string fifty_entry_page() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>orbit-locker</Name><Prefix>"
      "non_qor_rules/high-fraud-merchant/</Prefix><NextContinuationToken>"
      "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken><KeyCount>50"
      "</KeyCount><MaxKeys>50</MaxKeys><IsTruncated>true</IsTruncated>";
  for (int i = 0; i < 50; ++i) {
    xml += "<Contents><Key>non_qor_rules/high-fraud-merchant/2024/05/01/batch-" +
           std::to_string(100000 + i) +
           ".csv</Key><LastModified>2024-05-01T12:34:56.789Z</LastModified><ETag>"
           "&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><ChecksumAlgorithm>CRC32"
           "</ChecksumAlgorithm><Size>434234</Size><StorageClass>STANDARD</StorageClass>"
           "</Contents>";
  }
  return xml + "</ListBucketResult>";
}

void BM_ParseFiftyEntryPage(benchmark::State& state) {
  const std::string body = fifty_entry_page();
  for (auto _ : state) {
    auto page = corvane_test::collect_page(body);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseFiftyEntryPage);

// The same page read into its packed entries only: the reader's own cost, without the copies
// into values of BM_ParseFiftyEntryPage.
void BM_ReadFiftyEntryPage(benchmark::State& state) {
  const std::string body = fifty_entry_page();
  for (auto _ : state) {
    auto page = s3::parse_list_objects_v2(body);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadFiftyEntryPage);

}  // namespace
