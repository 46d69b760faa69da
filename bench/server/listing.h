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

/// The hostile pages: one well-formed, untruncated page of about 16 MB (under corvane's 16 MiB
/// body limit) whose shape makes a reader that is not linear in the page's length take seconds.
enum class Hostile {
  kNone,
  kNamespaceFlood,  // count prefixes declared on the root, then a <pN:Contents/> for each
  kEmptyContents,   // count empty <Contents/>
  kLongKey,         // one entry whose key is count bytes
  kAttributes,      // one entry whose start tag carries count distinct attributes
  kComments,        // count <!-- --> comments in the root around one entry
};

/// The server's option for a shape, without the dashes ("namespace-flood"); "" for kNone.
std::string_view hostile_name(Hostile shape);

/// What to generate: how many objects, the instant their ages count from, and the random seed.
/// With `hostile` set, the listing is instead the one page of that shape, sized by
/// `hostile_count`, and `objects` is ignored.
struct ListingOptions {
  std::int64_t objects = 0;
  std::int64_t now_ms = 0;
  std::uint64_t seed = 1;
  Hostile hostile = Hostile::kNone;
  std::int64_t hostile_count = 0;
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
  /// Generates `options.objects` objects and renders every page of 50 keys, or the one hostile
  /// page.
  static Listing generate(const ListingOptions& options);

  /// The page a request carrying `token` asks for (empty token: the first page), if any.
  std::optional<std::size_t> page_for_token(std::string_view token) const;

  const Page& page(std::size_t index) const { return pages_[index]; }
  std::size_t page_count() const { return pages_.size(); }
  std::size_t object_count() const { return object_count_; }
  Hostile hostile() const { return hostile_; }
  std::int64_t hostile_count() const { return hostile_count_; }

  /// The three report lines a correct client prints for this listing, valid for
  /// kStableForMs after the generation instant (no object's age crosses 24 h or 48 h sooner).
  const std::string& expected_report() const { return expected_; }

  static constexpr std::int64_t kStableForMs = 4LL * 3600 * 1000;

 private:
  std::vector<Page> pages_;
  std::unordered_map<std::string, std::size_t> page_by_token_;
  std::string expected_;
  std::size_t object_count_ = 0;
  Hostile hostile_ = Hostile::kNone;
  std::int64_t hostile_count_ = 0;
};

/// "2024-05-01T12:34:56.789Z": the form S3 writes LastModified in (always three digits).
std::string wire_timestamp(std::int64_t epoch_ms);

/// The report's timestamp text: like the wire form with the fraction's trailing zeros dropped.
std::string report_timestamp(std::int64_t epoch_ms);

}  // namespace bench
