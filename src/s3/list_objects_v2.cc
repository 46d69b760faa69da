// SPDX-License-Identifier: Apache-2.0
#include "s3/list_objects_v2.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "s3/timestamp.h"
#include "s3/xml.h"
#include "text/ascii.h"
#include "text/escape.h"

namespace s3 {

void list_objects_v2_query(const ListObjectsV2Request& request, std::vector<QueryParam>& query) {
  std::size_t count = 0;
  // Into the strings already there, whose room they keep.
  const auto add = [&](std::string_view name, std::string_view value) {
    if (count == query.size()) query.emplace_back();
    query[count].name.assign(name);
    query[count].value.assign(value);
    ++count;
  };
  add("list-type", "2");
  if (request.prefix) add("prefix", *request.prefix);
  if (request.max_keys) {
    std::array<char, 12> digits{};  // an int32 with its sign
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *request.max_keys);
    add("max-keys",
        std::string_view(digits.data(), static_cast<std::size_t>(end.ptr - digits.data())));
  }
  if (request.continuation_token) add("continuation-token", *request.continuation_token);
  query.resize(count);
}

namespace {

using xml::shown;

constexpr std::size_t kNone = std::string_view::npos;

// The three fields of an entry that are read.
enum class Field { kKey, kLastModified, kSize };

// The children of a Contents that S3 writes, in its order, and where each field is among them.
constexpr auto kEntryChildren = xml::Reader::in_order<7>(
    {"Key", "LastModified", "ETag", "ChecksumAlgorithm", "ChecksumType", "Size", "StorageClass"});
constexpr xml::Reader::LeafName kEntry = "Contents";
constexpr std::array<std::size_t, 3> kFieldChild = {0, 1, 5};  // by Field
static_assert(kEntryChildren[kFieldChild[0]].name == "Key" &&
              kEntryChildren[kFieldChild[1]].name == "LastModified" &&
              kEntryChildren[kFieldChild[2]].name == "Size");

// The other children of a page that S3 writes, in its order; only the token is read.
constexpr auto kPageChildren = xml::Reader::in_order<10>(
    {"Name", "Prefix", "ContinuationToken", "NextContinuationToken", "KeyCount", "MaxKeys",
     "Delimiter", "EncodingType", "IsTruncated", "StartAfter"});
constexpr std::size_t kTokenChild = 3;
static_assert(kPageChildren[kTokenChild].name == "NextContinuationToken");

// Whether `name` is `known`: the length first, then a comparison of known size that the
// compiler writes inline.
template <std::size_t N>
bool is(std::string_view name, const char (&known)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), known, N - 1) == 0;
}

// A size of 1 to 18 digits, as S3 writes them, which cannot overflow: added up directly.
bool short_size(std::string_view text, std::int64_t& size) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t value = 0;
  for (const char c : text) {
    // Any other byte wraps past 9; a full-width value adds without widening.
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  size = value;
  return true;
}

// A size of 1 to 8 digits, the common ones, read with one load of the 8 bytes at its start,
// which the caller knows to be readable: a leaf's text is followed by its "</Size>". XORed with
// '0', a digit's byte becomes its value, and adding 6 keeps it below 16 exactly then (as in the
// date's shape check). Moved to the top of the word, the text's digits leave zeros below, which
// add nothing; pairs, then fours, then eights are added up in one multiply-add each. Others are
// short_size()'s.
bool leaf_size(std::string_view text, std::int64_t& size) {
  if (text.empty() || text.size() > 8) return short_size(text, size);
  const std::uint64_t word = text::ascii::little_endian_word(text.data());
  const std::uint64_t digits = (word ^ 0x3030'3030'3030'3030) << (8 * (8 - text.size()));
  if (((digits | (digits + 0x0606'0606'0606'0606)) & 0xF0F0'F0F0'F0F0'F0F0) != 0) return false;
  // The first digit in the lowest byte: each step's number is ten, a hundred or ten thousand
  // times the lower lane, plus the higher. No lane outgrows its width.
  const std::uint64_t pairs = (digits * 10 + (digits >> 8)) & 0x00FF'00FF'00FF'00FF;
  const std::uint64_t fours = (pairs * 100 + (pairs >> 16)) & 0x0000'FFFF'0000'FFFF;
  size = static_cast<std::int64_t>((fours * 10000 + (fours >> 32)) & 0xFFFF'FFFF);
  return true;
}

// A size as from_chars reads it, the whole text.
std::optional<std::int64_t> parse_size(std::string_view text) {
  std::int64_t size = 0;
  if (short_size(text, size)) return size;
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, size);
  if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
  return size;
}

bool is_blank(std::string_view body) {
  return std::all_of(body.begin(), body.end(), text::ascii::is_space);
}

// The text of a leaf element: its character data with references decoded and its CDATA
// sections, joined; comments and processing instructions inside are left out, and so is the
// text of any element inside it, whose name goes to `nested`.
struct FieldText {
  std::string_view text;  // into the document when one run needs no decoding, else the buffer
  std::string_view nested;
};

// Reads from a field's kStart through its end tag; false where the document stops being
// well-formed.
bool read_field(xml::Reader& reader, std::string& buffer, FieldText& field) {
  field = {};
  const std::size_t depth = reader.depth();
  bool buffered = false;
  while (reader.next()) {
    switch (reader.event()) {
      case xml::Reader::Event::kText:
        if (reader.depth() != depth) break;
        if (!buffered && field.text.empty() && !reader.has_references()) {
          field.text = reader.text();
          break;
        }
        if (!buffered) {
          buffer.assign(field.text);
          buffered = true;
        }
        if (reader.has_references()) {
          xml::Reader::decode(reader.text(), buffer);
        } else {
          buffer.append(reader.text());
        }
        field.text = buffer;
        break;
      case xml::Reader::Event::kStart:
        if (field.nested.empty()) field.nested = reader.name();
        break;
      case xml::Reader::Event::kEnd:
        if (reader.depth() < depth) return true;
        break;
      case xml::Reader::Event::kDone:
        return true;
    }
  }
  return false;
}

// Reads past the element whose kStart the reader is at.
bool skip_element(xml::Reader& reader) {
  const std::size_t depth = reader.depth();
  while (reader.next()) {
    if (reader.event() == xml::Reader::Event::kEnd && reader.depth() < depth) return true;
  }
  return false;
}

// A page as S3 sends it (on one line). Only NextContinuationToken and each Contents' Key,
// LastModified and Size are read; everything else, IsTruncated included, is skipped. When an
// element repeats, the first one counts. Elements are known by their local name, whatever
// namespace they are in or whether their prefix is declared, as the AWS SDKs know them.
//
// <?xml version="1.0" encoding="UTF-8"?>
// <ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
//   <Name>bucket</Name><Prefix>logs/</Prefix><KeyCount>2</KeyCount><MaxKeys>50</MaxKeys>
//   <IsTruncated>true</IsTruncated>
//   <NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>
//   <Contents>
//     <Key>logs/a&amp;b&#x1b;.txt</Key>
//     <LastModified>2009-10-12T17:50:30.000Z</LastModified>
//     <ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag>
//     <Size>434234</Size>
//     <StorageClass>STANDARD</StorageClass>
//   </Contents>
//   <Contents>...</Contents>
// </ListBucketResult>
//
// The document is read once, front to back; entries go to the page as they close. The first
// problem of a field (or of the root) is kept while the rest of the document is still checked,
// so that a document that is not well-formed says so before anything else, as it should.
class PageReader {
 public:
  // The page keeps the body, and the reader reads it there.
  explicit PageReader(OwnedText body)
      : page_{PageEntries(std::move(body)), std::nullopt}, reader_(page_.contents.text()) {}

  Result<Page> read() {
    bool ok = reader_.next();
    if (ok && !is(reader_.local_name(), "ListBucketResult")) {
      record(make_error(ErrorCategory::kResponseError,
                        "expected a ListBucketResult, got <" + shown(reader_.name()) + ">"));
    }
    bool token_seen = false;
    const std::size_t entry_depth = reader_.depth() + 1;
    // A page is mostly entries, whose start tags S3 writes plainly, each alike, and its other
    // children are leaves: once an entry, or a child that is not one, is written otherwise,
    // the rest are not tried that way.
    bool plain = true;
    bool leaves = true;
    while (ok && !problem_) {
      // An entry written plainly, with the leaves of its run, and its end when that follows;
      // entries as S3 writes them are read here, one after another.
      std::size_t taken = kNone;
      if (plain) {
        do {
          taken = reader_.next_element(kEntry, kEntryChildren, leaves_.data());
        } while (whole(taken, entry_depth));
      }
      if (taken == kNone) {
        // The page's own leaves, a run at a time; the first token counts.
        if (const std::size_t run =
                leaves ? reader_.next_leaves(kPageChildren, leaves_.data()) : 0) {
          if ((run >> kTokenChild & 1) != 0 && !token_seen) {
            const xml::Reader::Leaf& leaf = leaves_[kTokenChild];
            token_seen = true;
            std::string& token = page_.next_continuation_token.emplace();
            if (leaf.references) {
              xml::Reader::decode(leaf.text, token);
            } else {
              token = leaf.text;
            }
          }
          continue;
        }
        if (!reader_.next() || reader_.event() == xml::Reader::Event::kDone) break;
        // The root's own text and end.
        if (reader_.event() != xml::Reader::Event::kStart) continue;
        leaves = false;
        const std::string_view name = reader_.local_name();
        if (!is(name, "Contents")) {
          if (is(name, "NextContinuationToken") && !token_seen) {
            token_seen = true;
            ok = token();
          } else {
            ok = skip_element(reader_);
          }
          continue;
        }
        plain = false;
        taken = 0;
      }
      ok = entry(taken, entry_depth);
    }
    // Once something is wrong, the rest of the page is only checked.
    while (ok && reader_.event() != xml::Reader::Event::kDone) ok = reader_.next();
    if (!ok || !reader_.error().empty()) {
      return make_error(
          ErrorCategory::kResponseError,
          (reader_.refused() ? "refused XML: " : "malformed XML: ") + reader_.error());
    }
    if (problem_) return *problem_;
    return std::move(page_);
  }

 private:
  // Which of the three fields an element of an entry is, when it is the first of its name.
  std::optional<Field> field_of(std::string_view name, const EntryView& entry) const {
    if (is(name, "Key")) return first(Field::kKey, entry);
    if (is(name, "LastModified")) return first(Field::kLastModified, entry);
    if (is(name, "Size")) return first(Field::kSize, entry);
    return std::nullopt;
  }

  // `which`, unless the entry has that field already.
  static std::optional<Field> first(Field which, const EntryView& entry) {
    const bool has = which == Field::kKey            ? entry.key.has_value()
                     : which == Field::kLastModified ? entry.last_modified.has_value()
                                                     : entry.size.has_value();
    return has ? std::nullopt : std::optional<Field>(which);
  }

  // Takes a field's text into the entry; false, with the entry's problem recorded, when it does
  // not parse.
  bool take(Field which, std::string_view text, EntryView& entry) {
    if (which == Field::kKey) {
      entry.key = text;
    } else if (which == Field::kLastModified) {
      entry.last_modified = parse_rfc3339(text);
      if (!entry.last_modified) {
        entry_problem("LastModified is not an RFC 3339 timestamp: " + text::quoted(text));
        return false;
      }
    } else {
      const std::optional<std::int64_t> size = parse_size(text);
      if (!size) {
        entry_problem("Size is not a 64-bit integer: " + text::quoted(text));
        return false;
      }
      entry.size = size;
    }
    return true;
  }

  // One Contents at `depth`, after its start tag and the first `taken` of its leaves, through its
  // end tag, which the reader may have taken with them. An empty element, as a hostile page may
  // hold millions of, is an entry without fields, and costs no more than that.
  bool entry(std::size_t taken, std::size_t depth) {
    const bool empty = reader_.empty_element();
    if (!empty && (taken != 0 || reader_.depth() == depth)) return fields(taken, depth);
    page_.contents.push_back({});
    return !empty || reader_.next();
  }

  // The rest of an entry that is not empty.
  bool fields(std::size_t taken, std::size_t depth) {
    EntryView entry;
    // Most children are leaves that S3 names, read whole a run at a time.
    for (;; taken = reader_.next_leaves(kEntryChildren, leaves_.data())) {
      for (const Field which : {Field::kKey, Field::kLastModified, Field::kSize}) {
        const std::size_t child = kFieldChild[static_cast<std::size_t>(which)];
        if ((taken >> child & 1) == 0 || !first(which, entry)) continue;
        std::string_view text = leaves_[child].text;
        if (leaves_[child].references) {
          std::string& buffer = which == Field::kKey ? key_buffer_ : buffer_;
          buffer.clear();
          xml::Reader::decode(text, buffer);
          text = buffer;
        }
        if (!take(which, text, entry)) return true;
      }
      if (reader_.depth() < depth) break;
      // Anything else, a name written twice too, is next()'s.
      if (reader_.next_end()) break;
      if (!reader_.next()) return false;
      const xml::Reader::Event event = reader_.event();
      if (event == xml::Reader::Event::kEnd && reader_.depth() < depth) break;
      if (event != xml::Reader::Event::kStart) continue;
      // The first of each field counts; anything else is skipped.
      const std::optional<Field> which = field_of(reader_.local_name(), entry);
      if (!which) {
        if (!skip_element(reader_)) return false;
        continue;
      }
      FieldText field;
      if (!read_field(reader_, *which == Field::kKey ? key_buffer_ : buffer_, field)) return false;
      if (!field.nested.empty()) return entry_problem(holds_element(field));
      if (!take(*which, field.text, entry)) return true;
    }
    page_.contents.push_back(entry);
    return true;
  }

  // An entry as S3 writes it, read whole by next_element(), whose answer is `taken` (npos where
  // it took nothing): its three fields among the leaves it took, without references, and its end
  // tag. Anything else, or a field that does not parse, is left to entry(), which says what is
  // wrong. An empty entry is known by the first compare.
  bool whole(std::size_t taken, std::size_t depth) {
    constexpr std::size_t kAll = std::size_t{1} << kFieldChild[0] |
                                 std::size_t{1} << kFieldChild[1] |
                                 std::size_t{1} << kFieldChild[2];
    const xml::Reader::Leaf& key = leaves_[kFieldChild[0]];
    const xml::Reader::Leaf& last_modified = leaves_[kFieldChild[1]];
    const xml::Reader::Leaf& size = leaves_[kFieldChild[2]];
    // kNone has every bit set, the highest too, which names no child: one compare tells both.
    constexpr std::size_t kHighest = kNone ^ kNone >> 1;
    static_assert(kEntryChildren.size() < std::numeric_limits<std::size_t>::digits);
    if ((taken & (kAll | kHighest)) != kAll || reader_.depth() >= depth || key.references) {
      return false;
    }
    // A date or size with references holds a '&', which neither parses, so it goes the general
    // way too, as do longer sizes, which may overflow.
    EntryView entry{key.text, parse_rfc3339(last_modified.text), 0};
    if (!entry.last_modified || !leaf_size(size.text, *entry.size)) return false;
    page_.contents.push_back(entry);
    return true;
  }

  bool token() {
    FieldText field;
    if (!read_field(reader_, buffer_, field)) return false;
    if (!field.nested.empty()) {
      record(make_error(ErrorCategory::kResponseError, holds_element(field)));
    } else {
      page_.next_continuation_token.emplace(field.text);
    }
    return true;
  }

  // Called at the field's end tag, which names the field.
  std::string holds_element(const FieldText& field) const {
    return "<" + shown(reader_.name()) + "> holds an element <" + shown(field.nested) +
           ">, not text";
  }

  // An entry's problem is named with its place, after those taken, as the first problem stops
  // the taking; the page is read on only to be checked.
  bool entry_problem(std::string description) {
    record(
        make_error(ErrorCategory::kResponseError,
                   "Contents #" + std::to_string(page_.contents.size() + 1) + ": " + description));
    return true;
  }

  void record(Error error) {
    if (!problem_) problem_ = std::move(error);
  }

  Page page_;
  xml::Reader reader_;
  std::optional<Error> problem_;
  // A run of an entry's children (or of the page's), by their place among the names.
  std::array<xml::Reader::Leaf, std::max(kEntryChildren.size(), kPageChildren.size())> leaves_;
  std::string key_buffer_;  // the key must outlive the fields read after it
  std::string buffer_;
};

}  // namespace

Result<Page> parse_list_objects_v2(OwnedText body) {
  if (is_blank(body)) return make_error(ErrorCategory::kResponseError, "empty body");
  return PageReader(std::move(body)).read();
}

std::optional<ErrorBody> parse_error_body(std::string_view body) {
  if (is_blank(body)) return std::nullopt;
  xml::Reader reader(body);
  if (!reader.next() || reader.local_name() != "Error") return std::nullopt;
  ErrorBody error;
  std::string* const fields[] = {&error.code, &error.message, &error.request_id};
  constexpr std::string_view kNames[] = {"Code", "Message", "RequestId"};
  bool seen[std::size(kNames)] = {};
  std::string buffer;
  // The first of each field counts. A field that holds an element keeps its own text: an
  // error report with part of a message still says more than one without it.
  while (reader.next()) {
    if (reader.event() == xml::Reader::Event::kDone) return error;
    if (reader.event() != xml::Reader::Event::kStart) continue;
    std::size_t i = 0;
    while (i < std::size(kNames) && (seen[i] || reader.local_name() != kNames[i])) ++i;
    if (i == std::size(kNames)) {
      if (!skip_element(reader)) return std::nullopt;
      continue;
    }
    seen[i] = true;
    FieldText field;
    if (!read_field(reader, buffer, field)) return std::nullopt;
    fields[i]->assign(field.text);
  }
  return std::nullopt;
}

}  // namespace s3
