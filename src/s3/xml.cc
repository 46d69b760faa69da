// SPDX-License-Identifier: Apache-2.0
#include "s3/xml.h"

#include <array>
#include <cstring>

#include "text/escape.h"

namespace s3::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names: letters, '_' and ':' first, then also digits, '-' and '.'; any byte above 0x7F counts
// as a letter, so that names in other scripts pass without being decoded.
struct NameChars {
  std::array<bool, 256> start{};
  std::array<bool, 256> rest{};
};

constexpr NameChars name_chars() {
  NameChars t;
  for (int c = 0; c < 256; ++c) {
    const bool letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    t.start[static_cast<std::size_t>(c)] = letter;
    t.rest[static_cast<std::size_t>(c)] = letter || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  return t;
}

constexpr NameChars kNameChars = name_chars();

bool name_start(char c) { return kNameChars.start[static_cast<unsigned char>(c)]; }
bool name_rest(char c) { return kNameChars.rest[static_cast<unsigned char>(c)]; }

// A name as a message shows it: escaped, so the message stays one line of UTF-8.
std::string shown(std::string_view name) {
  return "<" + text::escaped(name, text::Form::kDebug, 64) + ">";
}

}  // namespace

Reader::Reader(std::string_view document) : doc_(document) {
  // A UTF-8 byte-order mark may lead the document.
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

bool Reader::fail(std::string_view reason, std::size_t at) {
  error_ = std::string(reason) + " at offset " + std::to_string(at);
  return false;
}

void Reader::skip_space() {
  while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
}

bool Reader::read_name(std::string_view& name) {
  const char* const begin = doc_.data() + pos_;
  const char* const end = doc_.data() + doc_.size();
  if (begin == end || !name_start(*begin)) return false;
  const char* p = begin + 1;
  while (p != end && name_rest(*p)) ++p;
  name = std::string_view(begin, static_cast<std::size_t>(p - begin));
  pos_ += name.size();
  return true;
}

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
      return fail("the document ends inside " + shown(open_.back()), pos_);
    }
    if (doc_[pos_] != '<') {
      const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
      const std::size_t end =
          lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - doc_.data()) : doc_.size();
      text_ = doc_.substr(pos_, end - pos_);
      cdata_ = false;
      pos_ = end;
      event_ = Event::kText;
      return true;
    }
    // Dispatch on the byte after '<': tags are by far the most common.
    const char after = pos_ + 1 < doc_.size() ? doc_[pos_ + 1] : '\0';
    if (name_start(after)) return start_tag();
    if (after == '/') return end_tag();
    const std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<!--")) {
      if (!skip_comment()) return false;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return fail("unterminated CDATA section", pos_);
      text_ = doc_.substr(pos_ + 9, end - pos_ - 9);
      cdata_ = true;
      pos_ = end + 3;
      event_ = Event::kText;
      return true;
    }
    if (rest.starts_with("<?")) {
      if (!skip_pi()) return false;
      continue;
    }
    if (rest.starts_with("<!")) return fail("markup declaration inside an element", pos_);
    return start_tag();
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
    if (rest.starts_with("<!--")) {
      if (!skip_comment()) return false;
    } else if (rest.starts_with("<?")) {
      if (!skip_pi()) return false;
    } else if (rest.starts_with("<!DOCTYPE")) {
      if (root_seen_) return fail("DOCTYPE after the root element", pos_);
      if (!skip_doctype()) return false;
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
  ++pos_;  // '<'
  std::string_view name;
  if (!read_name(name)) return fail("bad start tag", at);
  const std::size_t attributes_start = pos_;
  std::size_t attributes_end = pos_;
  bool empty = false;
  // Most tags close right after their name.
  if (pos_ < doc_.size() && doc_[pos_] == '>') {
    ++pos_;
    return open(name, {}, false, at);
  }
  for (;;) {
    const std::size_t before_space = pos_;
    skip_space();
    if (pos_ >= doc_.size()) return fail("the document ends in a start tag", at);
    const char c = doc_[pos_];
    if (c == '>' || c == '/') {
      attributes_end = before_space;
      if (c == '/') {
        if (pos_ + 1 >= doc_.size() || doc_[pos_ + 1] != '>') return fail("bad start tag", at);
        empty = true;
        ++pos_;
      }
      ++pos_;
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
    const std::size_t close = doc_.find(doc_[pos_], pos_ + 1);
    if (close == std::string_view::npos) return fail("unterminated attribute value", pos_);
    pos_ = close + 1;
  }
  return open(name, doc_.substr(attributes_start, attributes_end - attributes_start), empty, at);
}

bool Reader::open(std::string_view name, std::string_view attributes, bool empty, std::size_t at) {
  if (open_.size() >= kMaxDepth) {
    return fail("elements nested deeper than " + std::to_string(kMaxDepth), at);
  }
  open_.push_back(name);
  name_ = name;
  attributes_ = attributes;
  pending_end_ = empty;
  event_ = Event::kStart;
  return true;
}

bool Reader::end_tag() {
  const std::size_t at = pos_;
  pos_ += 2;  // "</"
  // The usual case: the open element's name, then '>' at once.
  const std::string_view expected = open_.back();
  if (closes_plainly(at, expected)) {
    pos_ += expected.size() + 1;
    return close_element();
  }
  std::string_view name;
  if (!read_name(name)) return fail("bad end tag", at);
  skip_space();
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail("bad end tag", at);
  ++pos_;
  if (name != open_.back()) {
    return fail(
        "end tag " + shown("/" + std::string(name)) + " does not close " + shown(open_.back()), at);
  }
  return close_element();
}

bool Reader::close_element() {
  name_ = open_.back();
  open_.pop_back();
  event_ = Event::kEnd;
  return true;
}

bool Reader::closes_plainly(std::size_t at, std::string_view name) const {
  return doc_.size() - at >= name.size() + 3 && doc_[at + 1] == '/' &&
         doc_[at + 2 + name.size()] == '>' &&
         std::memcmp(doc_.data() + at + 2, name.data(), name.size()) == 0;
}

bool Reader::read_leaf(std::string_view& text) {
  if (event_ != Event::kStart || pending_end_ || !error_.empty()) return false;
  const std::string_view name = open_.back();
  const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
  if (lt == nullptr) return false;
  const auto tag = static_cast<std::size_t>(static_cast<const char*>(lt) - doc_.data());
  if (!closes_plainly(tag, name)) return false;
  text = std::string_view(doc_.data() + pos_, tag - pos_);
  pos_ = tag + name.size() + 3;
  return close_element();
}

bool Reader::skip_comment() {
  const std::size_t end = doc_.find("-->", pos_ + 4);
  if (end == std::string_view::npos) return fail("unterminated comment", pos_);
  pos_ = end + 3;
  return true;
}

bool Reader::skip_pi() {
  const std::size_t at = pos_;
  pos_ += 2;  // "<?"
  std::string_view target;
  if (!read_name(target)) return fail("bad processing instruction", at);
  const std::size_t end = doc_.find("?>", pos_);
  if (end == std::string_view::npos) return fail("unterminated processing instruction", at);
  pos_ = end + 2;
  return true;
}

// The DOCTYPE is read past, quotes, comments and the internal subset's brackets respected; its
// declarations are never used, so no entity it declares is ever expanded.
bool Reader::skip_doctype() {
  const std::size_t at = pos_;
  char quote = 0;
  bool in_subset = false;
  for (std::size_t i = pos_ + 9; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (in_subset && doc_.substr(i).starts_with("<!--")) {
      const std::size_t end = doc_.find("-->", i + 4);
      if (end == std::string_view::npos) return fail("unterminated comment", i);
      i = end + 2;
    } else if (c == '[') {
      if (in_subset) return fail("bad DOCTYPE", at);
      in_subset = true;
    } else if (c == ']') {
      if (!in_subset) return fail("bad DOCTYPE", at);
      in_subset = false;
    } else if (c == '>' && !in_subset) {
      pos_ = i + 1;
      return true;
    }
  }
  return fail("unterminated DOCTYPE", at);
}

bool Reader::next_attribute(std::string_view& rest, std::string_view& name,
                            std::string_view& value) {
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  if (i >= rest.size()) return false;
  const std::size_t name_start_at = i;
  while (i < rest.size() && rest[i] != '=' && !is_space(rest[i])) ++i;
  name = rest.substr(name_start_at, i - name_start_at);
  while (i < rest.size() && rest[i] != '"' && rest[i] != '\'') ++i;
  if (i >= rest.size()) return false;
  const char quote = rest[i];
  const std::size_t close = rest.find(quote, i + 1);
  if (close == std::string_view::npos) return false;
  value = rest.substr(i + 1, close - i - 1);
  rest.remove_prefix(close + 1);
  return true;
}

}  // namespace s3::xml
