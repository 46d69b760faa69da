// SPDX-License-Identifier: Apache-2.0
#include "s3/xml.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/ascii.h"
#include "text/escape.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace s3::xml {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Names: letters, '_' and ':' first, then also digits, '-' and '.'; a byte above 0x7F is a letter,
// so names in other scripts pass undecoded. The colon's own class tells a name's scan of a prefix.
enum : std::uint8_t { kNotName = 0, kNameRest = 1, kNameStart = 2, kColon = 4 };

constexpr std::array<std::uint8_t, 256> name_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    std::uint8_t cls = kNotName;
    if (letter) cls = kNameRest | kNameStart;
    if (c == ':') cls = kNameRest | kNameStart | kColon;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') cls = kNameRest;
    t[static_cast<std::size_t>(c)] = cls;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kNameClass = name_classes();

std::uint8_t name_class(char c) { return kNameClass[static_cast<unsigned char>(c)]; }
bool name_start(char c) { return (name_class(c) & kNameStart) != 0; }

// The end of the name that starts at `at` (`at` itself when none does); `colon`: it holds one.
std::size_t name_end(std::string_view doc, std::size_t at, bool& colon) {
  std::uint8_t seen = 0;
  if (at < doc.size() && name_start(doc[at])) {
    while (at < doc.size() && name_class(doc[at]) != kNotName) seen |= name_class(doc[at++]);
  }
  colon = (seen & kColon) != 0;
  return at;
}

// The first byte at or after `at` that is `a`, `b` or `c`, or the end; text is where a page spends
// its bytes. A loop may pass `blocks`, where the last whole block starts plus one, made once.
// This and the next are the reader's only vector code, each with a plain loop as well.
[[gnu::always_inline]] inline std::size_t find_any(std::string_view doc, std::size_t at, char a,
                                                   char b, char c, std::size_t blocks = kNone) {
  std::size_t i = at;
  if (blocks == kNone) blocks = doc.size() < 16 ? 0 : doc.size() - 15;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  for (; i < blocks; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(doc.data() + i));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                      _mm_cmpeq_epi8(v, vc));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
      return i + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i != doc.size() && doc[i] != a && doc[i] != b && doc[i] != c) ++i;
  return i;
}

// The first byte at or after `at` that is NUL or above 0x7F, or the end. In aligned blocks (256
// bytes, then 16; loads fold into instructions), a NUL is the minimum, 0x80 shows in the maximum.
std::size_t skip_plain_ascii(std::string_view doc, std::size_t at) {
  std::size_t i = at;
#if defined(__SSE2__)
  const auto plain = [&](int vectors) {
    __m128i low = _mm_set1_epi8(-1), high = _mm_setzero_si128();
    for (const auto* v = reinterpret_cast<const __m128i*>(doc.data() + i); vectors-- != 0; ++v) {
      low = _mm_min_epu8(low, _mm_load_si128(v));
      high = _mm_max_epu8(high, _mm_load_si128(v));
    }
    return _mm_movemask_epi8(_mm_or_si128(high, _mm_cmpeq_epi8(low, _mm_setzero_si128()))) == 0;
  };
  for (; (reinterpret_cast<std::uintptr_t>(doc.data() + i) & 15) != 0; ++i) {
    if (i == doc.size() || static_cast<signed char>(doc[i]) <= 0) return i;
  }
  while (doc.size() - i >= 256 && plain(16)) i += 256;
  while (doc.size() - i >= 16 && plain(1)) i += 16;
#endif
  while (i != doc.size() && static_cast<signed char>(doc[i]) > 0) ++i;
  return i;
}

// What follows the first colon of a name, or all of it.
std::string_view after_prefix(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == kNone ? name : name.substr(colon + 1);
}

// Whether the first `n` bytes at `a` and `b` are the same. Names are short: up to sixteen
// bytes are compared as two words that may overlap, both inside the n bytes.
template <class Word>
bool same_words(const char* a, const char* b, std::size_t n) {
  Word x[2], y[2];
  std::memcpy(&x[0], a, sizeof(Word));
  std::memcpy(&x[1], a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y[0], b, sizeof(Word));
  std::memcpy(&y[1], b + n - sizeof(Word), sizeof(Word));
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) return same_words<std::uint64_t>(a, b, n);
  if (n > 16 && n <= 32) {
    return same_words<std::uint64_t>(a, b, 16) &&
           same_words<std::uint64_t>(a + n - 16, b + n - 16, 16);
  }
  if (n >= 4 && n < 8) return same_words<std::uint32_t>(a, b, n);
  if (n < 4) return (n < 1 || a[0] == b[0]) && (n < 2 || a[1] == b[1]) && (n < 3 || a[2] == b[2]);
  return std::memcmp(a, b, n) == 0;
}

// Whether `tag` stands at `at`. Where fewer than its 24 bytes remain, byte by byte.
[[gnu::always_inline]] inline bool tag_at(std::string_view doc, std::size_t at,
                                          const Reader::PlainTag& tag) {
  if (at + tag.text.size() > doc.size()) return doc.substr(at).starts_with(tag.view());
  const auto differs = [&](std::size_t i) {
    std::uint64_t word;
    std::memcpy(&word, doc.data() + at + 8 * i, sizeof word);
    return (word ^ tag.word[i]) & tag.mask[i];
  };
  return (differs(0) | differs(1) | differs(2)) == 0;
}

// A reference as a message shows it: from '&' to its ';', or its first bytes.
std::string shown_reference(std::string_view doc, std::size_t at) {
  std::string_view text = doc.substr(at, 24);
  if (const std::size_t semicolon = text.find(';'); semicolon != kNone) {
    text = text.substr(0, semicolon + 1);
  }
  return shown(text);
}

// The five entities XML predefines, and the character each stands for.
constexpr std::pair<std::string_view, char> kPredefined[] = {
    {"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}};

// The length of the reference at `at` if it is one of the five (S3 writes them in ETags), or 0.
[[gnu::always_inline]] inline std::size_t predefined_length(std::string_view doc, std::size_t at) {
  const char* const rest = doc.data() + at + 1;
  const std::size_t left = doc.size() - at - 1;
  for (const auto& [name, character] : kPredefined) {
    if (left > name.size() && rest[name.size()] == ';' &&
        std::memcmp(rest, name.data(), name.size()) == 0) {
      return name.size() + 2;
    }
  }
  return 0;
}

// A checked character reference's body ("#65", "#x1b") as a code point; U+FFFD if unchecked.
char32_t code_point(std::string_view body) {
  const bool hex = body.size() > 1 && body[1] == 'x';
  char32_t cp = 0;
  for (const char c : body.substr(hex ? 2 : 1)) {
    const int digit = hex ? text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return 0xFFFD;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    if (cp > 0x10FFFF) return 0xFFFD;
  }
  return cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp;
}

}  // namespace

Reader::Reader(std::string_view document) : doc_(document) {
  if (doc_.starts_with("\xEF\xBB\xBF")) {
    start_ = 3;
  } else if (doc_.starts_with("\xFE\xFF") || doc_.starts_with("\xFF\xFE")) {
    refuse("a UTF-16 byte-order mark; only UTF-8 is read", 0);
    return;
  }
  // The declaration S3 writes needs no more reading than this; any other is xml_declaration()'s.
  constexpr std::string_view kUsual = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  pos_ = start_ + (doc_.substr(start_).starts_with(kUsual) ? kUsual.size() : 0);
  check_characters();
}

// The reader then stands at the end, where no leaf can start.
bool Reader::fail(std::string_view reason, std::size_t at) {
  error_ = std::string(reason) + " at offset " + std::to_string(at);
  pos_ = doc_.size();
  return false;
}

bool Reader::refuse(std::string_view reason, std::size_t at) {
  refused_ = true;
  return fail(reason, at);
}

// Once, up front: well-formed UTF-8, no NUL, no U+FFFE or U+FFFF; then any byte is a character.
bool Reader::check_characters() {
  first_non_ascii_ = kNone;
  std::size_t i = start_;
  for (;;) {
    i = skip_plain_ascii(doc_, i);
    if (i >= doc_.size()) return true;
    if (doc_[i] == '\0') return fail("NUL byte", i);
    if (first_non_ascii_ == kNone) first_non_ascii_ = i;
    const text::Utf8Step step = text::decode_utf8_inline(doc_.substr(i));
    if (!step.valid) return fail("invalid UTF-8 " + shown(doc_.substr(i, step.length)), i);
    if (step.cp == 0xFFFE || step.cp == 0xFFFF) return fail("U+FFFE or U+FFFF", i);
    i += step.length;
  }
}

void Reader::skip_space() {
  while (pos_ < doc_.size() && text::ascii::is_space(doc_[pos_])) ++pos_;
}

bool Reader::read_name(std::string_view& name) {
  bool colon = false;
  const std::size_t end = name_end(doc_, pos_, colon);
  if (end == pos_) return false;
  name = doc_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

std::string_view Reader::end_local_name() const { return after_prefix(name_); }

bool Reader::next() {
  if (!error_.empty()) return false;
  if (done_) {
    event_ = Event::kDone;
    return true;
  }
  if (pending_end_) {
    pending_end_ = false;
    return close_element();
  }
  for (;;) {
    if (open_.empty()) return misc_or_root();
    if (pos_ >= doc_.size()) {
      return fail("the document ends inside <" + shown(open_.back()) + ">", pos_);
    }
    if (doc_[pos_] != '<') {
      std::size_t end = 0;
      if (!scan_text(doc_, pos_, end, references_)) return false;
      text_ = doc_.substr(pos_, end - pos_);
      pos_ = end;
      event_ = Event::kText;
      return true;
    }
    // Dispatch on the byte after '<': tags are by far the most common.
    const char after = pos_ + 1 < doc_.size() ? doc_[pos_ + 1] : '\0';
    if (name_start(after)) return start_tag();
    if (after == '/') return end_tag();
    const std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<!--") || rest.starts_with("<?")) {
      if (!(rest[1] == '!' ? skip_comment() : skip_pi())) return false;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = doc_.find("]]>", pos_ + 9);
      if (end == kNone) return fail("unterminated CDATA section", pos_);
      text_ = doc_.substr(pos_ + 9, end - pos_ - 9);
      references_ = false;
      pos_ = end + 3;
      event_ = Event::kText;
      return true;
    }
    if (rest.starts_with("<!")) return fail("markup declaration inside an element", pos_);
    return fail("bad start tag", pos_);
  }
}

bool Reader::misc_or_root() {
  for (;;) {
    skip_space();
    if (pos_ >= doc_.size()) {
      if (!root_seen_) return fail("no root element", pos_);
      done_ = true;
      event_ = Event::kDone;
      return true;
    }
    const std::string_view rest = doc_.substr(pos_);
    if (rest[0] != '<' || rest.starts_with("<![CDATA[")) {
      return fail("text outside the root element", pos_);
    }
    if (rest.starts_with("<!--") || rest.starts_with("<?")) {
      if (!(rest[1] == '!' ? skip_comment() : skip_pi())) return false;
    } else if (rest.starts_with("<!DOCTYPE")) {
      if (root_seen_) return fail("DOCTYPE after the root element", pos_);
      return refuse("a document type declaration, which S3 never sends,", pos_);
    } else if (rest.starts_with("<!")) {
      return fail("bad markup declaration", pos_);
    } else if (rest.starts_with("</")) {
      return fail("end tag without a start tag", pos_);
    } else if (root_seen_) {
      return fail("more than one root element", pos_);
    } else {
      root_seen_ = true;
      return start_tag();
    }
  }
}

bool Reader::start_tag() {
  const std::size_t at = pos_;
  bool colon = false;
  const std::size_t end = name_end(doc_, at + 1, colon);
  if (end == at + 1) return fail("bad start tag", at);
  const std::string_view name(doc_.data() + at + 1, end - at - 1);
  pos_ = end;
  bool empty = false;
  // Most tags close right after their name.
  if (pos_ < doc_.size() && doc_[pos_] == '>') {
    ++pos_;
  } else {
    attributes_.clear();
    for (;;) {
      const std::size_t before_space = pos_;
      skip_space();
      if (pos_ >= doc_.size()) return fail("the document ends in a start tag", at);
      const char c = doc_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/') {
        if (pos_ + 1 >= doc_.size() || doc_[pos_ + 1] != '>') return fail("bad start tag", at);
        pos_ += 2;
        empty = true;
        break;
      }
      // Each attribute follows white space: name, '=', and a quoted value.
      std::string_view attribute;
      if (pos_ == before_space || !read_name(attribute)) return fail("bad attribute", pos_);
      skip_space();
      if (pos_ >= doc_.size() || doc_[pos_] != '=') return fail("bad attribute", pos_);
      ++pos_;
      skip_space();
      if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
        return fail("bad attribute value", pos_);
      }
      const char quote = doc_[pos_];
      std::size_t i = pos_ + 1;
      for (;;) {
        i = find_any(doc_, i, quote, '<', '&');
        if (i >= doc_.size()) return fail("unterminated attribute value", pos_);
        if (doc_[i] == quote) break;
        if (doc_[i] == '<') return fail("'<' in an attribute value", i);
        if ((i = check_reference(i)) == kNone) return false;
      }
      pos_ = i + 1;
      attributes_.push_back(attribute);
    }
    if (attributes_.size() > 1 && !check_unique(at)) return false;
  }
  if (open_.size() >= kMaxDepth) {
    return fail("elements nested deeper than " + std::to_string(kMaxDepth), at);
  }
  open_.push_back(name);
  name_ = name;
  local_ = colon ? after_prefix(name) : name;
  pending_end_ = empty;
  event_ = Event::kStart;
  return true;
}

// A few attributes are compared pairwise; many are sorted (n log n, not n squared) by their first
// eight bytes and length, integers to compare, and only names that agree on both compared whole.
bool Reader::check_unique(std::size_t at) {
  const std::vector<std::string_view>& names = attributes_;
  const auto twice = [&](std::string_view name) {
    return fail("attribute " + shown(name) + " given twice", at);
  };
  if (names.size() <= 16) {
    for (std::size_t i = 1; i < names.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (names[i] == names[j]) return twice(names[i]);
      }
    }
    return true;
  }
  std::vector<AttributeKey>& keys = attribute_keys_;
  keys.clear();
  keys.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    AttributeKey key{0, names[i].size(), i};
    std::memcpy(&key.head, names[i].data(), std::min<std::size_t>(names[i].size(), 8));
    keys.push_back(key);
  }
  const auto by_head = [](const AttributeKey& x, const AttributeKey& y) {
    return x.head != y.head ? x.head < y.head : x.size < y.size;
  };
  std::sort(keys.begin(), keys.end(), by_head);
  std::vector<std::string_view> same;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && !by_head(keys[i], keys[j])) ++j;
    if (j - i > 1) {
      if (keys[i].size <= 8) return twice(names[keys[i].index]);
      same.clear();
      for (std::size_t k = i; k < j; ++k) same.push_back(names[keys[k].index]);
      std::sort(same.begin(), same.end());
      if (const auto dup = std::adjacent_find(same.begin(), same.end()); dup != same.end()) {
        return twice(*dup);
      }
    }
    i = j;
  }
  return true;
}

bool Reader::end_tag() {
  if (next_end()) return true;  // the usual case
  const std::size_t at = pos_;
  const std::string_view expected = open_.back();
  pos_ += 2;  // "</"
  std::string_view name;
  if (!read_name(name)) return fail("bad end tag", at);
  skip_space();
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail("bad end tag", at);
  ++pos_;
  if (name != expected) {
    return fail("end tag </" + shown(name) + "> does not close <" + shown(expected) + ">", at);
  }
  return close_element();
}

[[gnu::always_inline]] inline bool Reader::close_element() {
  name_ = open_.back();
  open_.pop_back();
  leaf_ = false;
  event_ = Event::kEnd;
  return true;
}

[[gnu::always_inline]] inline bool Reader::scan_text(std::string_view doc, std::size_t from,
                                                     std::size_t& end, bool& references) {
  references = false;
  std::size_t i = from;
  for (;;) {
    i = find_any(doc, i, '<', '&', ']');
    if (i >= doc.size() || doc[i] == '<') {
      end = i;
      return true;
    }
    if (doc[i] == '&') {
      references = true;
      if ((i = check_reference(i)) == kNone) return false;
    } else if (doc.compare(i, 3, "]]>") == 0) {
      return fail("\"]]>\" in text", i);
    } else {
      ++i;
    }
  }
}

// Only the five predefined entities exist without a DTD; character references may name any
// scalar value (see the header). The scan stops at the first byte that cannot belong to the
// reference, so a run of '&' costs one step each.
std::size_t Reader::check_reference(std::size_t at) {
  if (const std::size_t length = predefined_length(doc_, at)) return at + length;
  const auto bad = [&](const std::string& reason) { return fail(reason, at) ? at : kNone; };
  std::size_t i = at + 1;
  if (i < doc_.size() && doc_[i] == '#') {
    const bool hex = ++i < doc_.size() && doc_[i] == 'x';
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint32_t cp = 0;
    for (; i < doc_.size() && doc_[i] != ';'; ++i) {
      const char c = doc_[i];
      const int digit = hex ? text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (digit < 0) return bad("malformed character reference " + shown_reference(doc_, at));
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (cp > 0x10FFFF) {
        return bad("character reference " + shown_reference(doc_, at) + " is beyond U+10FFFF");
      }
    }
    if (i >= doc_.size()) return bad("unterminated reference " + shown_reference(doc_, at));
    if (i == digits) return bad("empty character reference");
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      return bad("character reference " + shown_reference(doc_, at) + " names a surrogate");
    }
    return i + 1;
  }
  bool colon = false;
  const std::size_t name_stop = name_end(doc_, i, colon);
  if (name_stop == i) return bad("'&' that starts no reference (write &amp;)");
  if (name_stop >= doc_.size() || doc_[name_stop] != ';') {
    return bad("unterminated reference " + shown_reference(doc_, at));
  }
  // A predefined entity was taken above: any other name is declared nowhere.
  return bad("unknown entity " + shown_reference(doc_, at));
}

std::size_t Reader::next_leaves(std::span<const LeafName> names, Leaf* out) {
  // Children (depth 2 to kMaxDepth) of 1 to 64 names; after kDone or an error pos_ is at the end.
  if (pending_end_ || open_.size() - 1 >= kMaxDepth - 1 || names.size() - 1 >= 64) return 0;
  return take_leaves(names, out, nullptr);
}

std::size_t Reader::take_leaves(std::span<const LeafName> names, Leaf* out,
                                const LeafName* element) {
  // The document in locals: stores through `out` could otherwise alias the members.
  const std::string_view doc = doc_;
  const std::size_t blocks = doc.size() < 16 ? 0 : doc.size() - 15;  // for find_any()
  std::size_t taken = 0, i = 0, last = 0, at = pos_;
  for (bool known = false;;) {
    // Unless known already: the name after the last one, then those after it, unless an end tag.
    if (!known && !tag_at(doc, at, names[i].open)) {
      if (doc.size() - at < 2 || doc[at + 1] == '/') break;
      const std::size_t tried = i;
      do {
        if (++i == names.size()) i = 0;
      } while (i != tried && !tag_at(doc, at, names[i].open));
      if (i == tried) break;
    }
    const std::size_t bit = std::size_t{1} << i;
    if ((taken & bit) != 0) break;
    // The text, with the five entities on the way; other references and ']' are next()'s.
    const std::size_t from = at + names[i].open.size;
    std::size_t end = from;
    bool references = false;
    for (std::size_t length = 1; length != 0; end += length) {
      end = find_any(doc, end, '<', '&', ']', blocks);
      length = end < doc.size() && doc[end] == '&' ? predefined_length(doc, end) : 0;
      references |= length != 0;
    }
    known = tag_at(doc, end, names[i].then);
    if (!known && !tag_at(doc, end, names[i].close)) break;
    known &= names[i].paired;
    out[i] = {std::string_view(doc.data() + from, end - from), references};
    taken |= bit;
    last = i;
    at = end + names[i].close.size;
    if (++i == names.size()) i = 0;
  }
  pos_ = at;
  if (element != nullptr && tag_at(doc, at, element->close)) {  // the element ends after them
    pos_ += element->close.size;
    event_ = Event::kEnd;
    return taken;
  }
  if (element != nullptr) open_.push_back(name_);  // it stays open, and name_ is still its name
  if (taken == 0) return 0;
  name_ = local_ = doc.substr(at - names[last].close.size + 2, names[last].name.size());
  text_ = out[last].text;
  references_ = out[last].references;
  leaf_ = true;
  event_ = Event::kEnd;
  return taken;
}

std::size_t Reader::next_element(const LeafName& element, std::span<const LeafName> names,
                                 Leaf* out) {
  // Where next() would read a start tag inside the root, with room below it for its leaves.
  if (pending_end_ || open_.size() - 1 >= kMaxDepth - 2 || names.size() - 1 >= 64) return kNone;
  const bool whole = tag_at(doc_, pos_, element.open);
  if (!whole && !tag_at(doc_, pos_, element.empty)) return kNone;
  name_ = local_ = std::string_view(doc_.data() + pos_ + 1, element.name.size());
  pos_ += whole ? element.open.size : element.empty.size;
  leaf_ = false;
  if (!whole) {  // an empty element, read to its end at once
    event_ = Event::kEnd;
    return 0;
  }
  event_ = Event::kStart;  // it is opened only if its leaves leave it open
  return take_leaves(names, out, &element);
}

bool Reader::next_end() {
  if (pending_end_ || open_.empty()) return false;
  const std::size_t at = pos_, n = open_.back().size();
  if (doc_.size() - at < n + 3 || doc_[at] != '<' || doc_[at + 1] != '/' ||
      doc_[at + 2 + n] != '>' || !same_bytes(doc_.data() + at + 2, open_.back().data(), n)) {
    return false;
  }
  pos_ = at + n + 3;
  return close_element();
}

// A comment ends at the first "--", which must be followed by '>'.
bool Reader::skip_comment() {
  const std::size_t dashes = doc_.find("--", pos_ + 4);
  if (dashes == kNone || dashes + 2 >= doc_.size()) return fail("unterminated comment", pos_);
  if (doc_[dashes + 2] != '>') return fail("\"--\" inside a comment", dashes);
  pos_ = dashes + 3;
  return true;
}

bool Reader::skip_pi() {
  const std::size_t at = pos_;
  pos_ += 2;  // "<?"
  std::string_view target;
  if (!read_name(target)) return fail("bad processing instruction", at);
  if (text::ascii::iequals(target, "xml")) {
    if (target == "xml" && at == start_) return xml_declaration();
    return fail(target == "xml" ? "XML declaration not at the start of the document"
                                : "reserved processing instruction target",
                at);
  }
  if (doc_.compare(pos_, 2, "?>") != 0) {
    if (pos_ >= doc_.size() || !text::ascii::is_space(doc_[pos_])) {
      return fail("bad processing instruction", at);
    }
    const std::size_t end = doc_.find("?>", pos_);
    if (end == kNone) return fail("unterminated processing instruction", at);
    pos_ = end;
  }
  pos_ += 2;
  return true;
}

// <?xml version="1.x" encoding="..." standalone="yes|no"?>, the last two optional, in this
// order. An encoding other than UTF-8 (or its subset US-ASCII) would mean other characters
// than the bytes say, so it is refused rather than read as UTF-8.
bool Reader::xml_declaration() {
  const std::size_t at = start_;
  constexpr std::array<std::string_view, 3> kNames = {"version", "encoding", "standalone"};
  std::array<std::string_view, 3> values;  // a value given points into the document
  const auto given = [&](std::size_t k) { return values[k].data() != nullptr; };
  std::size_t next_name = 0;
  for (;;) {
    const std::size_t before_space = pos_;
    skip_space();
    if (doc_.compare(pos_, 2, "?>") == 0) {
      pos_ += 2;
      break;
    }
    std::string_view name;
    if (pos_ == before_space || !read_name(name)) return fail("bad XML declaration", at);
    while (next_name < kNames.size() && kNames[next_name] != name) ++next_name;
    if (next_name == kNames.size()) return fail("bad XML declaration", at);
    skip_space();
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return fail("bad XML declaration", at);
    ++pos_;
    skip_space();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
      return fail("bad XML declaration", at);
    }
    const std::size_t close = doc_.find(doc_[pos_], pos_ + 1);
    if (close == kNone) return fail("bad XML declaration", at);
    values[next_name++] = doc_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const std::string_view version = values[0];
  if (version.size() < 3 || !version.starts_with("1.") ||
      !std::ranges::all_of(version.substr(2), digit)) {
    return fail("bad XML declaration", at);
  }
  if (given(2) && values[2] != "yes" && values[2] != "no") return fail("bad XML declaration", at);
  if (given(1)) {
    const std::string_view encoding = values[1];
    if (encoding.empty() || !letter(encoding[0]) || !std::ranges::all_of(encoding, [&](char c) {
          return letter(c) || digit(c) || c == '.' || c == '_' || c == '-';
        })) {
      return fail("bad XML declaration", at);
    }
    const bool us_ascii = text::ascii::iequals(encoding, "us-ascii");
    if (!us_ascii && !text::ascii::iequals(encoding, "utf-8")) {
      return refuse("the encoding \"" + std::string(encoding) + "\", not UTF-8,", at);
    }
    if (us_ascii && first_non_ascii_ != kNone) {
      return fail("a byte above 0x7F in a document declared US-ASCII", first_non_ascii_);
    }
  }
  return true;
}

void Reader::decode(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t amp = text.find('&', pos);
    const std::size_t semicolon = amp == kNone ? kNone : text.find(';', amp);
    if (semicolon == kNone) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, amp - pos));
    const std::string_view body = text.substr(amp + 1, semicolon - amp - 1);
    if (body.starts_with('#')) {
      text::append_utf8(out, code_point(body));
    } else {
      for (const auto& [name, character] : kPredefined)
        if (body == name) out += character;
    }
    pos = semicolon + 1;
  }
}

std::string shown(std::string_view text) { return text::escaped(text, text::Form::kDebug, 64); }

}  // namespace s3::xml
