// SPDX-License-Identifier: Apache-2.0
// The page parser against expat on the same bytes. Expat (no namespace processing) reads the
// page with the page parser's own rules: root, entries, first fields, field text. Where both
// accept, the entries and the token are equal; where only one does, the bytes carry one of the
// differences from XML 1.0 that s3/xml.h lists, found here from the bytes alone (and, when only
// the page parser accepts, found where expat stopped).

#include <expat.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "s3/list_objects_v2.h"
#include "s3/timestamp.h"
#include "s3/xml.h"
#include "support/collect.h"
#include "text/escape.h"

namespace {

// --- The oracle: expat, with the page parser's rules on top. ---

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct Oracle {
  enum class Field { kNone, kKey, kLastModified, kSize, kToken };

  XML_Parser parser = nullptr;
  std::string_view doc;
  std::size_t depth = 0;
  bool problem = false;  // the first field-level problem ends the reading, not the checking
  bool token_seen = false;
  bool in_entry = false;
  corvane_test::ObjectEntry entry;
  Field field = Field::kNone;
  std::size_t field_depth = 0;
  bool nested = false;
  std::string text;
  std::vector<corvane_test::ObjectEntry> entries;
  std::optional<std::string> token;

  void begin(Field which) {
    field = which;
    field_depth = depth;
    nested = false;
    text.clear();
  }

  void finish() {
    const Field which = field;
    field = Field::kNone;
    if (nested) {
      problem = true;
      return;
    }
    switch (which) {
      case Field::kKey:
        entry.key = text;
        break;
      case Field::kLastModified:
        entry.last_modified = s3::parse_rfc3339(text);
        if (!entry.last_modified) problem = true;
        break;
      case Field::kSize: {
        std::int64_t size = 0;
        const char* const end = text.data() + text.size();
        const auto [stop, ec] = std::from_chars(text.data(), end, size);
        if (ec != std::errc() || stop != end || text.empty()) {
          problem = true;
        } else {
          entry.size = size;
        }
        break;
      }
      case Field::kToken:
        token = text;
        break;
      case Field::kNone:
        break;
    }
  }

  static void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** /*atts*/) {
    Oracle& o = *static_cast<Oracle*>(user);
    ++o.depth;
    if (o.problem) return;
    if (o.field != Field::kNone) {
      o.nested = true;
      return;
    }
    const std::string_view local = local_name(name);
    if (o.depth == 1) {
      if (local != "ListBucketResult") o.problem = true;
    } else if (o.depth == 2) {
      if (local == "Contents") {
        o.in_entry = true;
        o.entry = {};
      } else if (local == "NextContinuationToken" && !o.token_seen) {
        o.token_seen = true;
        o.begin(Field::kToken);
      }
    } else if (o.depth == 3 && o.in_entry) {
      if (local == "Key" && !o.entry.key) {
        o.begin(Field::kKey);
      } else if (local == "LastModified" && !o.entry.last_modified) {
        o.begin(Field::kLastModified);
      } else if (local == "Size" && !o.entry.size) {
        o.begin(Field::kSize);
      }
    }
  }

  static void XMLCALL on_end(void* user, const XML_Char* /*name*/) {
    Oracle& o = *static_cast<Oracle*>(user);
    if (!o.problem) {
      if (o.field != Field::kNone && o.depth == o.field_depth) {
        o.finish();
      } else if (o.in_entry && o.depth == 2) {
        o.entries.push_back(o.entry);
        o.in_entry = false;
      }
    }
    --o.depth;
  }

  static void XMLCALL on_text(void* user, const XML_Char* s, int len) {
    Oracle& o = *static_cast<Oracle*>(user);
    if (o.problem || o.field == Field::kNone || o.depth != o.field_depth) return;
    // Expat hands a raw CR or CR LF over as one LF; the page parser keeps what was sent, so
    // the bytes the event came from are taken instead. A reference (&#10;) starts with '&'.
    if (len == 1 && s[0] == '\n') {
      const XML_Index at = XML_GetCurrentByteIndex(o.parser);
      const int count = XML_GetCurrentByteCount(o.parser);
      if (at >= 0 && count > 0 &&
          static_cast<std::size_t>(at) + static_cast<std::size_t>(count) <= o.doc.size() &&
          o.doc[static_cast<std::size_t>(at)] == '\r') {
        o.text.append(o.doc.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count)));
        return;
      }
    }
    o.text.append(s, static_cast<std::size_t>(len));
  }
};

struct Verdict {
  bool accepted = false;
  std::string reason;       // why not, for the report of a disagreement
  XML_Index error_at = -1;  // where expat stopped, when it found the bytes not well-formed
  std::vector<corvane_test::ObjectEntry> entries;
  std::optional<std::string> token;
};

Verdict read_with_expat(std::string_view doc) {
  Oracle o;
  o.doc = doc;
  o.parser = XML_ParserCreate(nullptr);
  fuzz::check(o.parser != nullptr, "expat makes a parser");
  XML_SetUserData(o.parser, &o);
  XML_SetElementHandler(o.parser, Oracle::on_start, Oracle::on_end);
  XML_SetCharacterDataHandler(o.parser, Oracle::on_text);
  const XML_Status status = XML_Parse(o.parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  Verdict v;
  if (status != XML_STATUS_OK) {
    v.error_at = XML_GetCurrentByteIndex(o.parser);
    v.reason = std::string(XML_ErrorString(XML_GetErrorCode(o.parser))) + " at offset " +
               std::to_string(v.error_at);
  } else if (o.problem) {
    v.reason = "well-formed, but the page's fields are not";
  } else {
    v.accepted = true;
    v.entries = std::move(o.entries);
    v.token = std::move(o.token);
  }
  XML_ParserFree(o.parser);
  return v;
}

// --- The documented differences, found from the bytes. ---

struct Deviations {
  // The page parser accepts these where XML 1.0 (and expat) does not.
  bool control_reference =
      false;                    // a reference to a character XML excludes: &#x1b;, &#0;, &#xFFFE;
  bool raw_control = false;     // a raw byte 0x01-0x1F other than tab, LF and CR
  bool non_ascii_name = false;  // names are not checked above U+007F
  // The page parser refuses these where XML 1.0 (and expat) reads on.
  bool doctype = false;
  bool other_encoding = false;  // declared, or UTF-16 by its byte-order mark or its NUL bytes
  bool too_deep = false;        // deeper than s3::xml::kMaxDepth

  // Where each of the first three is, first to last byte: expat stops at the first thing it
  // cannot read, so a page that only the page parser accepts has one where expat stopped.
  std::vector<std::pair<std::size_t, std::size_t>> sites;

  bool lets_corvane_accept(XML_Index expat_stopped) const {
    if (expat_stopped < 0) return false;
    const auto at = static_cast<std::size_t>(expat_stopped);
    for (const auto& [first, last] : sites) {
      if (first <= at && at <= last) return true;
    }
    return false;
  }
  bool lets_corvane_refuse() const { return doctype || other_encoding || too_deep; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The page parser's name bytes, every byte above 0x7F included.
bool is_name_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || b >= 0x80;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// The value of a pseudo-attribute of the document's XML declaration, if it has one.
std::optional<std::string_view> declared(std::string_view doc, std::string_view pseudo) {
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  if (!doc.starts_with("<?xml") || doc.size() < 6 || !is_space(doc[5])) return std::nullopt;
  doc = doc.substr(0, doc.find("?>"));
  const std::size_t name = doc.find(pseudo);
  if (name == std::string_view::npos) return std::nullopt;
  std::size_t i = skip_space(doc, name + pseudo.size());
  if (i >= doc.size() || doc[i] != '=') return std::nullopt;
  i = skip_space(doc, i + 1);
  if (i >= doc.size() || (doc[i] != '"' && doc[i] != '\'')) return std::nullopt;
  const std::size_t close = doc.find(doc[i], i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return doc.substr(i + 1, close - i - 1);
}

class DeviationScan {
 public:
  explicit DeviationScan(std::string_view s) : s_(s) {}

  Deviations run() {
    encoding();
    for (std::size_t i = 0; i < s_.size(); ++i) {
      const char c = s_[i];
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x01 && b < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        d_.raw_control = true;
        d_.sites.emplace_back(i, i);
      }
    }
    markup();
    return d_;
  }

 private:
  void encoding() {
    if (s_.starts_with("\xFE\xFF") || s_.starts_with("\xFF\xFE")) d_.other_encoding = true;
    // Without a byte-order mark expat takes a NUL in the first two bytes for UTF-16.
    if (s_.size() >= 2 && (s_[0] == '\0' || s_[1] == '\0')) d_.other_encoding = true;
    const auto value = declared(s_, "encoding");
    if (value && !equals_ignoring_case(*value, "utf-8") &&
        !equals_ignoring_case(*value, "us-ascii")) {
      d_.other_encoding = true;
    }
  }

  // The end of the run of name bytes at `i`; notes a byte above 0x7F in it.
  std::size_t name(std::size_t i) {
    const std::size_t first = i;
    bool non_ascii = false;
    for (; i < s_.size() && is_name_byte(s_[i]); ++i) {
      if (static_cast<unsigned char>(s_[i]) >= 0x80) non_ascii = true;
    }
    if (non_ascii) {
      d_.non_ascii_name = true;
      d_.sites.emplace_back(first, i - 1);
    }
    return i;
  }

  // A reference at `at` (an '&'): a character reference to a non-character, or an entity
  // name with a byte above 0x7F.
  void reference(std::size_t at) {
    std::size_t i = at + 1;
    if (i >= s_.size() || s_[i] != '#') {
      name(i);
      return;
    }
    const bool hex = ++i < s_.size() && s_[i] == 'x';
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint32_t cp = 0;
    for (; i < s_.size() && s_[i] != ';'; ++i) {
      const char c = s_[i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (cp > 0x10FFFF) return;
    }
    if (i >= s_.size() || i == digits) return;
    if ((cp < 0x20 && cp != 0x9 && cp != 0xA && cp != 0xD) || cp == 0xFFFE || cp == 0xFFFF) {
      d_.control_reference = true;
      d_.sites.emplace_back(at, i);
    }
  }

  void references(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (s_[i] == '&') reference(i);
    }
  }

  // Just past the first `what` from `from`, or the end when there is none.
  std::size_t past(std::string_view what, std::size_t from) const {
    const std::size_t at = s_.find(what, from);
    return at == std::string_view::npos ? s_.size() : at + what.size();
  }

  // Tags, comments, CDATA sections and processing instructions, read as the page parser reads
  // them: names, references in text and attribute values, the DOCTYPE, the depth.
  void markup() {
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < s_.size()) {
      if (s_[i] == '&') reference(i);
      if (s_[i] != '<') {
        ++i;
        continue;
      }
      const std::string_view rest = s_.substr(i);
      if (rest.starts_with("<!--")) {
        i = past("-->", i + 4);
      } else if (rest.starts_with("<![CDATA[")) {
        i = past("]]>", i + 9);
      } else if (rest.starts_with("<!DOCTYPE")) {
        d_.doctype = true;
        i += 9;
      } else if (rest.starts_with("<?")) {
        name(i + 2);
        i = past("?>", i + 2);
      } else if (rest.starts_with("</")) {
        name(i + 2);
        if (depth > 0) --depth;
        i = past(">", i + 2);
      } else if (rest.starts_with("<!")) {
        i += 2;
      } else {
        i = start_tag(i, depth);
      }
    }
  }

  // A start tag at `at`; where reading goes on.
  std::size_t start_tag(std::size_t at, std::size_t& depth) {
    std::size_t i = name(at + 1);
    if (i == at + 1) return at + 1;
    for (;;) {
      i = skip_space(s_, i);
      if (i >= s_.size()) return i;
      if (s_[i] == '>') {
        if (++depth > s3::xml::kMaxDepth) d_.too_deep = true;
        return i + 1;
      }
      if (s_.compare(i, 2, "/>") == 0) return i + 2;
      const std::size_t end = name(i);
      if (end == i) return i;
      i = skip_space(s_, end);
      if (i >= s_.size() || s_[i] != '=') return i;
      i = skip_space(s_, i + 1);
      if (i >= s_.size() || (s_[i] != '"' && s_[i] != '\'')) return i;
      const std::size_t close = s_.find(s_[i], i + 1);
      if (close == std::string_view::npos) return s_.size();
      references(i + 1, close);
      i = close + 1;
    }
  }

  std::string_view s_;
  Deviations d_;
};

Deviations carries_deviation(std::string_view bytes) { return DeviationScan(bytes).run(); }

// Not a difference of the page parser's but one of expat's: it takes any version number
// made of name characters ("2.0", "1"), where XML 1.0 asks for "1." and digits.
bool expat_takes_the_version(std::string_view bytes) {
  const auto version = declared(bytes, "version");
  if (!version) return false;
  const bool one_dot_digits =
      version->size() > 2 && version->starts_with("1.") &&
      version->substr(2).find_first_not_of("0123456789") == std::string_view::npos;
  return !one_dot_digits;
}

// Line ends as XML reads them: CR LF and a lone CR become LF.
std::string normalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> normalized_field(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return normalized(std::string_view(*text));
}

void report(std::string_view doc, const std::string& corvane, const std::string& expat) {
  std::fprintf(stderr, "input: %s\ncorvane: %s\nexpat: %s\n",
               text::escaped(doc, text::Form::kDebug, 4096).c_str(), corvane.c_str(),
               expat.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc = fuzz::input(data, size);
  const auto page = corvane_test::collect_page(doc);
  const Verdict expat = read_with_expat(doc);

  if (page && expat.accepted) {
    const bool same_token =
        normalized_field(page->next_continuation_token) == normalized_field(expat.token);
    bool same_entries = page->contents.size() == expat.entries.size();
    for (std::size_t i = 0; same_entries && i < page->contents.size(); ++i) {
      const corvane_test::ObjectEntry& a = page->contents[i];
      const corvane_test::ObjectEntry& b = expat.entries[i];
      same_entries = normalized_field(a.key) == normalized_field(b.key) &&
                     a.last_modified == b.last_modified && a.size == b.size;
    }
    if (!same_token || !same_entries) report(doc, "accepted", "accepted");
    fuzz::check(same_token, "both accept, and the continuation token is the same");
    fuzz::check(same_entries, "both accept, and the entries are the same");
    return 0;
  }
  if (!page && !expat.accepted) return 0;

  const Deviations deviations = carries_deviation(doc);
  if (page) {
    const bool explained = deviations.lets_corvane_accept(expat.error_at);
    if (!explained) report(doc, "accepted", expat.reason);
    fuzz::check(explained, "corvane accepted and expat rejected a page with no listed difference");
  } else {
    const bool explained = deviations.lets_corvane_refuse() || expat_takes_the_version(doc);
    if (!explained) report(doc, page.error().description, "accepted");
    fuzz::check(explained, "expat accepted and corvane rejected a page with no listed difference");
  }
  return 0;
}
