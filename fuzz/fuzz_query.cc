// SPDX-License-Identifier: Apache-2.0
// Query strings: parse_query, canonical_query_string and the percent-encoding under them, on
// arbitrary text. Beyond not crashing: uri_decode undoes uri_encode for any bytes; the
// canonical string holds only unreserved characters, upper-case %XX escapes, "=" and "&"; it
// parses back to the same parameters (in sorted order); and it is a fixed point. A kept signer,
// which reuses what it encoded and sorted for the request before, signs each query as a fresh
// one does.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "s3/endpoint.h"
#include "s3/signer.h"
#include "support/query.h"

namespace {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only what canonical encoding may produce.
bool is_canonical_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3 || !is_upper_hex(text[i + 1]) || !is_upper_hex(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!is_unreserved(c) && c != '=' && c != '&') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input(data, size);

  for (const bool encode_slash : {false, true}) {
    const std::string encoded = s3::uri_encode(text, encode_slash);
    fuzz::check(corvane_test::uri_decode(encoded) == text, "uri_decode undoes uri_encode");
    fuzz::check(encode_slash ? encoded.find('/') == std::string::npos : true,
                "an encoded segment has no slash");
  }

  std::vector<s3::QueryParam> params = corvane_test::parse_query(text);
  const std::string canonical = s3::canonical_query_string(params);

  s3::SigningParams signing;
  signing.access_key_id = "AKIDFUZZEXAMPLE";
  signing.secret_access_key = "fuzz/secret";
  signing.region = "us-east-1";
  signing.time = std::chrono::sys_seconds{std::chrono::seconds{1'714'566'896}};
  s3::Signer kept;
  s3::SigningRequest request;
  request.method = "GET";
  request.path = "/";
  request.headers = {{"host", "h"}};
  request.payload_hash = s3::kEmptyPayloadSha256;
  // The parameters in their order, reversed, then with the first value changed.
  std::vector<std::vector<s3::QueryParam>> queries = {params, {params.rbegin(), params.rend()}};
  queries.push_back(params);
  if (!params.empty()) queries.back().front().value += "~";
  for (std::vector<s3::QueryParam>& query : queries) {
    request.query = std::move(query);
    s3::SigningRequest fresh = request;
    kept.sign(request, signing);
    s3::sign_request(fresh, signing);
    fuzz::check(request.signed_query == fresh.signed_query && request.headers == fresh.headers,
                "a kept signer signs as a fresh one");
  }
  fuzz::check(is_canonical_text(canonical), "the canonical query holds only canonical characters");

  std::vector<s3::QueryParam> again = corvane_test::parse_query(canonical);
  const auto by_name_value = [](const s3::QueryParam& a, const s3::QueryParam& b) {
    return a.name != b.name ? a.name < b.name : a.value < b.value;
  };
  std::sort(params.begin(), params.end(), by_name_value);
  std::sort(again.begin(), again.end(), by_name_value);
  fuzz::check(again == params, "the canonical query parses back to the same parameters");
  fuzz::check(s3::canonical_query_string(again) == canonical, "canonical form is a fixed point");
  return 0;
}
