// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bench {

inline constexpr std::string_view kBucket = "orbit-locker";
inline constexpr std::string_view kPrefix = "non_qor_rules/high-fraud-merchant/";
inline constexpr int kPageSize = 50;

/// What to generate: how many objects, the instant their ages count from, and the random seed.
/// With `empty_contents` set, the listing is instead a single page of that many empty
/// `<Contents/>` elements and `objects` is ignored.
struct ListingOptions {
  std::int64_t objects = 0;
  std::int64_t now_ms = 0;
  std::uint64_t seed = 1;
  std::int64_t empty_contents = 0;
};

/// One generated object as the listing serves it.
struct BenchObject {
  std::string key;
  std::int64_t last_modified_ms = 0;
  std::int64_t size = 0;
  std::string etag;
};

/// One pre-rendered ListObjectsV2 body, cut where the optional EncodingType element goes, so a
/// request for url-encoded keys costs no rendering (the keys need no escaping either way).
struct Page {
  std::string head;  // XML declaration up to and including </MaxKeys>
  std::string body;  // <IsTruncated> to the end of the document
};

/// All pages of one generated prefix, rendered once at start-up and then only read.
class Listing {
 public:
  /// Generates `options.objects` objects and renders every page of 50 keys, or the one page of
  /// `options.empty_contents` empty entries.
  static Listing generate(const ListingOptions& options);

  /// The page a request carrying `token` asks for (empty token: the first page), if any.
  std::optional<std::size_t> page_for_token(std::string_view token) const;

  const Page& page(std::size_t index) const { return pages_[index]; }
  std::size_t page_count() const { return pages_.size(); }
  std::size_t object_count() const { return object_count_; }
  std::size_t empty_contents_count() const { return empty_contents_; }

  /// The three report lines a correct client prints for this listing, valid for
  /// kStableForMs after the generation instant (no object's age crosses 24 h or 48 h sooner).
  const std::string& expected_report() const { return expected_; }

  static constexpr std::int64_t kStableForMs = 4LL * 3600 * 1000;

 private:
  std::vector<Page> pages_;
  std::unordered_map<std::string, std::size_t> page_by_token_;
  std::string expected_;
  std::size_t object_count_ = 0;
  std::size_t empty_contents_ = 0;
};

/// "2024-05-01T12:34:56.789Z": the form S3 writes LastModified in (always three digits).
std::string wire_timestamp(std::int64_t epoch_ms);

/// The report's timestamp text: like the wire form with the fraction's trailing zeros dropped.
std::string report_timestamp(std::int64_t epoch_ms);

}  // namespace bench
