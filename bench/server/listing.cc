// SPDX-License-Identifier: Apache-2.0
#include "listing.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace bench {
namespace {

constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::int64_t kYoungestAgeMs = 60LL * 1000;
constexpr std::int64_t kOldestAgeMs = 72 * kHourMs;

// Ages are drawn from [1 min, 72 h) minus the four hours below each window edge, so that for
// kStableForMs after start-up no object drifts across 24 h or 48 h and every tool must agree.
constexpr std::int64_t kGapMs = Listing::kStableForMs;
constexpr std::int64_t kDrawSpanMs = kOldestAgeMs - kYoungestAgeMs - 2 * kGapMs;

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

std::int64_t draw_age_ms(SplitMix64& rng) {
  auto age = kYoungestAgeMs + static_cast<std::int64_t>(rng.below(kDrawSpanMs));
  if (age >= 24 * kHourMs - kGapMs) age += kGapMs;
  if (age >= 48 * kHourMs - kGapMs) age += kGapMs;
  return age;
}

std::string make_token(SplitMix64& rng) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string token;
  // 32 random bytes in base64: 43 characters and one '=' of padding, like S3's own tokens.
  for (int i = 0; i < 43; ++i) token.push_back(kAlphabet[rng.below(64)]);
  // The last character carries only 4 bits, so its low 2 bits are zero in real base64.
  token.back() = kAlphabet[rng.below(16) * 4];
  // Every token exercises the characters a client must percent-encode in a query.
  token[3] = '+';
  token[11] = '/';
  token.push_back('=');
  return token;
}

std::string make_etag(SplitMix64& rng) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(rng.next()),
                static_cast<unsigned long long>(rng.next()));
  return hex;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Howard Hinnant's days-to-civil algorithm (proleptic Gregorian).
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string render_contents(const BenchObject& object) {
  std::string out;
  out.reserve(320);
  out += "<Contents><Key>";
  out += object.key;
  out += "</Key><LastModified>";
  out += wire_timestamp(object.last_modified_ms);
  out += "</LastModified><ETag>&quot;";
  out += object.etag;
  out += "&quot;</ETag><ChecksumAlgorithm>CRC64NVME</ChecksumAlgorithm>";
  out += "<ChecksumType>FULL_OBJECT</ChecksumType><Size>";
  out += std::to_string(object.size);
  out += "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  return out;
}

// The three lines a correct client prints for `objects`, ages counted from `now_ms`.
std::string report_for(const std::vector<BenchObject>& objects, std::int64_t now_ms) {
  std::string out;
  const BenchObject* newest = nullptr;
  long long in_24h = 0;
  long long in_48h = 0;
  for (const auto& object : objects) {
    if (newest == nullptr || object.last_modified_ms > newest->last_modified_ms) newest = &object;
    const std::int64_t age = now_ms - object.last_modified_ms;
    if (age < 24 * kHourMs) ++in_24h;
    if (age < 48 * kHourMs) ++in_48h;
  }
  // An empty <Contents/> is a record with no key, date or size, and its text form is this same
  // line; undated records count in neither window, so the empty-entry page expects it too.
  if (newest == nullptr) {
    out += "S3object { key: None, last_modified: None, size: None }\n";
  } else {
    out += "S3object { key: Some(\"" + newest->key + "\"), last_modified: Some(" +
           report_timestamp(newest->last_modified_ms) + "), size: Some(" +
           std::to_string(newest->size) + ") }\n";
  }
  out += "files in the last 24 hours: " + std::to_string(in_24h) + "\n";
  out += "files in the last 48 hours: " + std::to_string(in_48h) + "\n";
  return out;
}

}  // namespace

std::string wire_timestamp(std::int64_t epoch_ms) {
  const std::int64_t seconds = epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000;
  const std::int64_t millis = epoch_ms - seconds * 1000;
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t second_of_day = seconds - days * 86400;
  const Civil civil = civil_from_days(days);
  char text[80];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(civil.year), civil.month, civil.day,
                static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60), static_cast<long long>(millis));
  return text;
}

std::string report_timestamp(std::int64_t epoch_ms) {
  std::string text = wire_timestamp(epoch_ms);
  text.pop_back();  // 'Z'
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  text.push_back('Z');
  return text;
}

namespace {

// A page up to the end of its Prefix element.
std::string page_start() {
  std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>";
  head += kBucket;
  head += "</Name><Prefix>";
  head += kPrefix;
  return head;
}

}  // namespace

Listing Listing::generate(const ListingOptions& options) {
  Listing listing;
  if (options.empty_contents > 0) {
    // One well-formed, untruncated page far beyond max-keys: what a client keeps per entry shows
    // in its peak RSS. Rendered once; about 11 bytes an entry.
    constexpr std::string_view kEntry = "<Contents/>";
    listing.empty_contents_ = static_cast<std::size_t>(options.empty_contents);
    Page page;
    page.head = page_start();
    page.head += "</Prefix><KeyCount>" + std::to_string(listing.empty_contents_) +
                 "</KeyCount><MaxKeys>" + std::to_string(kPageSize) + "</MaxKeys>";
    page.body = "<IsTruncated>false</IsTruncated>";
    page.body.reserve(page.body.size() + listing.empty_contents_ * kEntry.size() + 32);
    for (std::size_t i = 0; i < listing.empty_contents_; ++i) page.body += kEntry;
    page.body += "</ListBucketResult>";
    listing.pages_.push_back(std::move(page));
    listing.expected_ = report_for({}, options.now_ms);
    return listing;
  }
  SplitMix64 rng(options.seed);

  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(options.objects, 0));
  // Only the rendered pages and the expected report outlive generation: at a million objects
  // the records would double the server's memory.
  std::vector<BenchObject> objects;
  objects.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    BenchObject object;
    char key[128];
    // Zero-padded numbers keep generation order equal to S3's lexicographic key order.
    std::snprintf(key, sizeof key, "%.*sbatch-%04zu/merchant-%07zu-rules.csv",
                  static_cast<int>(kPrefix.size()), kPrefix.data(), i / 1000, i);
    object.key = key;
    object.last_modified_ms = options.now_ms - draw_age_ms(rng);
    // Mostly small rule files, now and then a large one, some empty.
    const std::uint64_t roll = rng.below(100);
    object.size = roll < 3    ? 0
                  : roll < 95 ? static_cast<std::int64_t>(rng.below(64 * 1024))
                              : static_cast<std::int64_t>(rng.below(512ULL * 1024 * 1024));
    object.etag = make_etag(rng);
    objects.push_back(std::move(object));
  }
  // One newest object, so "first of equals" rules cannot make correct tools disagree.
  if (!objects.empty()) {
    auto newest = std::max_element(
        objects.begin(), objects.end(),
        [](const auto& a, const auto& b) { return a.last_modified_ms < b.last_modified_ms; });
    for (auto& object : objects) {
      if (&object != &*newest && object.last_modified_ms == newest->last_modified_ms) {
        object.last_modified_ms -= 1;
      }
    }
  }

  const std::size_t page_count = std::max<std::size_t>(1, (count + kPageSize - 1) / kPageSize);
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i + 1 < page_count; ++i) tokens.push_back(make_token(rng));

  listing.pages_.reserve(page_count);
  for (std::size_t p = 0; p < page_count; ++p) {
    const std::size_t first = p * kPageSize;
    const std::size_t last = std::min(count, first + kPageSize);
    const bool truncated = p + 1 < page_count;
    Page page;
    page.head = page_start();
    page.head += "</Prefix>";
    if (p > 0) page.head += "<ContinuationToken>" + tokens[p - 1] + "</ContinuationToken>";
    if (truncated) page.head += "<NextContinuationToken>" + tokens[p] + "</NextContinuationToken>";
    page.head += "<KeyCount>" + std::to_string(last - first) + "</KeyCount><MaxKeys>" +
                 std::to_string(kPageSize) + "</MaxKeys>";
    page.body = truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
    page.body.reserve(page.body.size() + (last - first) * 320 + 32);
    for (std::size_t i = first; i < last; ++i) page.body += render_contents(objects[i]);
    page.body += "</ListBucketResult>";
    page.body.shrink_to_fit();  // a body that outgrew its reservation holds twice its size
    listing.pages_.push_back(std::move(page));
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) listing.page_by_token_.emplace(tokens[i], i + 1);
  listing.object_count_ = count;
  listing.expected_ = report_for(objects, options.now_ms);
  return listing;
}

std::optional<std::size_t> Listing::page_for_token(std::string_view token) const {
  if (token.empty()) return 0;
  const auto found = page_by_token_.find(std::string(token));
  if (found == page_by_token_.end()) return std::nullopt;
  return found->second;
}

}  // namespace bench
