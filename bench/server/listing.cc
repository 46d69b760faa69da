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

// `ns` is an element-name prefix with its colon ("p7:"), or empty.
std::string render_contents(const BenchObject& object, std::string_view ns = {},
                            std::string_view attributes = {}) {
  std::string out;
  out.reserve(320 + object.key.size() + attributes.size() + 12 * ns.size());
  const auto open = [&](std::string_view name) {
    out += '<';
    out += ns;
    out += name;
    out += '>';
  };
  const auto close = [&](std::string_view name) {
    out += "</";
    out += ns;
    out += name;
    out += '>';
  };
  out += '<';
  out += ns;
  out += "Contents";
  out += attributes;
  out += '>';
  open("Key");
  out += object.key;
  close("Key");
  open("LastModified");
  out += wire_timestamp(object.last_modified_ms);
  close("LastModified");
  open("ETag");
  out += "&quot;";
  out += object.etag;
  out += "&quot;";
  close("ETag");
  open("ChecksumAlgorithm");
  out += "CRC64NVME";
  close("ChecksumAlgorithm");
  open("ChecksumType");
  out += "FULL_OBJECT";
  close("ChecksumType");
  open("Size");
  out += std::to_string(object.size);
  close("Size");
  open("StorageClass");
  out += "STANDARD";
  close("StorageClass");
  close("Contents");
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
  // line; undated records count in neither window and never displace a dated pick, so the
  // hostile pages expect the lines of their one dated entry, or these.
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

// A page up to the end of its Prefix element; `root_attributes` go into the root's start tag.
std::string page_start(std::string_view root_attributes = {}) {
  std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  head += root_attributes;
  head += "><Name>";
  head += kBucket;
  head += "</Name><Prefix>";
  head += kPrefix;
  return head;
}

// The hostile page's one dated entry: an hour old, so inside both windows for kStableForMs.
BenchObject dated_entry(std::string_view name, std::int64_t now_ms) {
  BenchObject object;
  object.key = std::string(kPrefix) + std::string(name);
  object.last_modified_ms = now_ms - kHourMs;
  object.size = 4096;
  object.etag = "0123456789abcdef0123456789abcdef";
  return object;
}

// One untruncated page of the shape in `options`: what a reader does with a page far from the
// usual shape shows in its wall time and peak RSS. Rendered once.
Page hostile_page(const ListingOptions& options, std::vector<BenchObject>& entries,
                  std::size_t& key_count) {
  const auto count = static_cast<std::size_t>(options.hostile_count);
  std::string root_attributes;
  std::string items;
  key_count = 1;
  switch (options.hostile) {
    case Hostile::kNone:
      break;
    case Hostile::kNamespaceFlood: {
      // Every prefix declared once on the root and used once, all bound to the same name: a
      // reader that looks prefixes up in a list, or copies the scope per element, goes
      // quadratic. corvane knows elements by local name, so each <pN:Contents/> is an (empty)
      // entry, and the last prefix's dated entry is the one the lines report.
      root_attributes.reserve(count * 19);
      items.reserve(count * 20 + 512);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        root_attributes += " xmlns:p" + n + "=\"u\"";
        items += "<p" + n + ":Contents/>";
      }
      entries.push_back(dated_entry("namespace-flood/last-entry.csv", options.now_ms));
      items += render_contents(entries.back(), "p" + std::to_string(count - 1) + ":");
      key_count = count + 1;
      break;
    }
    case Hostile::kEmptyContents: {
      // About 11 bytes an entry: what a client keeps per entry shows in its peak RSS.
      constexpr std::string_view kEntry = "<Contents/>";
      items.reserve(count * kEntry.size());
      for (std::size_t i = 0; i < count; ++i) items += kEntry;
      key_count = count;
      break;
    }
    case Hostile::kLongKey: {
      // Plain ASCII, so the printed line is the key as sent and only its length is hostile.
      constexpr std::string_view kHead = "long-key/";
      constexpr std::string_view kTail = ".csv";
      constexpr std::string_view kFill = "merchant-rules-0123456789/";
      BenchObject object = dated_entry("", options.now_ms);
      const std::size_t fixed = object.key.size() + kHead.size() + kTail.size();
      const std::size_t fill = count > fixed ? count - fixed : 0;
      object.key.reserve(count);
      object.key += kHead;
      for (std::size_t i = 0; i < fill; ++i) object.key += kFill[i % kFill.size()];
      object.key += kTail;
      entries.push_back(std::move(object));
      items = render_contents(entries.back());
      break;
    }
    case Hostile::kAttributes: {
      // Distinct names, so a reader that checks uniqueness pairwise goes quadratic.
      std::string attributes;
      attributes.reserve(count * 16);
      for (std::size_t i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"vvvvv\"";
      entries.push_back(dated_entry("attributes/one-entry.csv", options.now_ms));
      items = render_contents(entries.back(), {}, attributes);
      break;
    }
    case Hostile::kComments: {
      // Half before the one entry, half after it.
      constexpr std::string_view kComment = "<!-- -->";
      entries.push_back(dated_entry("comments/one-entry.csv", options.now_ms));
      const std::string entry = render_contents(entries.back());
      items.reserve(count * kComment.size() + entry.size());
      for (std::size_t i = 0; i < count / 2; ++i) items += kComment;
      items += entry;
      for (std::size_t i = count / 2; i < count; ++i) items += kComment;
      break;
    }
  }
  Page page;
  page.head = page_start(root_attributes);
  page.head += "</Prefix><KeyCount>" + std::to_string(key_count) + "</KeyCount><MaxKeys>" +
               std::to_string(kPageSize) + "</MaxKeys>";
  page.body.reserve(items.size() + 64);
  page.body = "<IsTruncated>false</IsTruncated>";
  page.body += items;
  page.body += "</ListBucketResult>";
  return page;
}

}  // namespace

std::string_view hostile_name(Hostile shape) {
  switch (shape) {
    case Hostile::kNone:
      return "";
    case Hostile::kNamespaceFlood:
      return "namespace-flood";
    case Hostile::kEmptyContents:
      return "empty-contents";
    case Hostile::kLongKey:
      return "long-key";
    case Hostile::kAttributes:
      return "attributes";
    case Hostile::kComments:
      return "comments";
  }
  return "";
}

Listing Listing::generate(const ListingOptions& options) {
  Listing listing;
  if (options.hostile != Hostile::kNone) {
    std::vector<BenchObject> entries;
    std::size_t key_count = 0;
    listing.pages_.push_back(hostile_page(options, entries, key_count));
    listing.hostile_ = options.hostile;
    listing.hostile_count_ = options.hostile_count;
    listing.object_count_ = key_count;
    listing.expected_ = report_for(entries, options.now_ms);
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
