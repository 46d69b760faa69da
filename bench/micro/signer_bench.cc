// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "s3/signer.h"

namespace {

// One ListObjectsV2 page request, signed as the client signs it.
void BM_SignListObjectsV2Request(benchmark::State& state) {
  s3::SigningParams params;
  params.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  params.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  params.region = "us-east-1";
  params.time = std::chrono::sys_seconds{std::chrono::seconds{1'714'566'896}};
  s3::Signer signer;  // one per client, as the client keeps it
  for (auto _ : state) {
    s3::SigningRequest request;
    request.method = "GET";
    request.path = "/";
    request.query = {{"list-type", "2"},
                     {"prefix", "non_qor_rules/high-fraud-merchant/"},
                     {"max-keys", "50"},
                     {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}};
    request.headers = {{"host", "orbit-locker.s3.us-east-1.amazonaws.com"}};
    request.payload_hash = std::string(s3::kEmptyPayloadSha256);
    signer.sign(request, params);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_SignListObjectsV2Request);

}  // namespace
