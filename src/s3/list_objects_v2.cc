// SPDX-License-Identifier: Apache-2.0
#include "s3/list_objects_v2.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <utility>

#include "s3/timestamp.h"
#include "s3/xml.h"
#include "text/escape.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace s3 {

std::vector<QueryParam> list_objects_v2_query(const ListObjectsV2Request& request) {
  std::vector<QueryParam> query;
  query.push_back({"list-type", "2"});
  if (request.prefix) query.push_back({"prefix", *request.prefix});
  if (request.max_keys) query.push_back({"max-keys", std::to_string(*request.max_keys)});
  if (request.continuation_token) {
    query.push_back({"continuation-token", *request.continuation_token});
  }
  return query;
}

namespace {

// Entity and character references are decoded here, only in the fields that are read: S3
// writes control characters in keys as references XML 1.0 forbids (&#x1b;, even &#0;), which a
// conforming decoder refuses or mangles. The DOCTYPE is never read, so a declared entity is
// never expanded; a reference to one reaches append_decoded and is refused.
Error response_error(std::string description) {
  Error error;
  error.category = ErrorCategory::kResponseError;
  error.description = std::move(description);
  return error;
}

// A document value in an error description: escaped, and cut after 64 bytes.
std::string shown(std::string_view value) { return text::escaped(value, text::Form::kDebug, 64); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (!is_xml_space(c)) return false;
  }
  return true;
}

// The code point of a character reference body ("#65", "#x1b"), or an error text.
Result<std::uint32_t> character_reference(std::string_view body) {
  const bool hex = body.size() > 1 && body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return response_error("empty character reference");
  std::uint32_t cp = 0;
  for (const char c : digits) {
    const int digit = hex ? text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) {
      return response_error("malformed character reference &" + shown(body) + ";");
    }
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    // Stop before the value can wrap; anything this large is out of range anyway.
    if (cp > 0x10ffff) {
      return response_error("character reference &" + shown(body) + "; is beyond U+10FFFF");
    }
  }
  if (cp >= 0xd800 && cp <= 0xdfff) {
    return response_error("character reference &" + shown(body) + "; names a surrogate");
  }
  return cp;
}

// Appends `raw` to `out` with the five predefined entities and character references decoded.
// Any code point is accepted, U+0000 and other control characters included.
Result<void> append_decoded(std::string_view raw, std::string& out) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    const std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) {
      return response_error("unterminated reference " + text::quoted(raw.substr(amp, 16)));
    }
    const std::string_view body = raw.substr(amp + 1, semicolon - amp - 1);
    if (!body.empty() && body[0] == '#') {
      auto cp = character_reference(body);
      if (!cp) return cp.error();
      text::append_utf8(out, *cp);
    } else if (body == "amp") {
      out += '&';
    } else if (body == "lt") {
      out += '<';
    } else if (body == "gt") {
      out += '>';
    } else if (body == "quot") {
      out += '"';
    } else if (body == "apos") {
      out += '\'';
    } else {
      return response_error("unknown entity &" + shown(body) + ";");
    }
    pos = semicolon + 1;
  }
  return {};
}

// The text of a leaf element: its character data with references decoded, and its CDATA
// sections, joined. Points into the document when it is one run that needs no decoding.
class FieldText {
 public:
  void reset() {
    runs_ = 0;
    simple_ = false;
    first_raw_ = {};
    buffer_.clear();
  }
  Result<void> add(std::string_view run, bool cdata) {
    if (++runs_ == 1) {
      first_raw_ = cdata ? std::string_view() : run;
      simple_ = !cdata && run.find('&') == std::string_view::npos;
      if (simple_) return {};
    } else if (simple_) {
      buffer_.assign(first_raw_);
      simple_ = false;
    }
    if (cdata) {
      buffer_.append(run);
      return {};
    }
    return append_decoded(run, buffer_);
  }
  std::string_view value() const { return simple_ ? first_raw_ : std::string_view(buffer_); }
  // The first run as written, for an error body whose field does not decode.
  std::string_view first_raw() const { return first_raw_; }

 private:
  std::size_t runs_ = 0;
  bool simple_ = false;
  std::string_view first_raw_;
  std::string buffer_;
};

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The namespace declarations in force at each open element. S3 declares its namespace once, on
// the root, so most elements declare nothing and cost one empty check on the way in and out.
class Namespaces {
 public:
  // Enters the element at `depth` with these attributes.
  void enter(std::string_view attributes, std::size_t depth) {
    if (!attributes.empty()) declare(attributes, depth);
  }
  // Leaves the element at `depth`: its declarations go out of force.
  void leave(std::size_t depth) {
    if (!bindings_.empty() && bindings_.back().depth >= depth) undeclare(depth);
  }

  // The namespace of element `name` here: "" for none; nullopt for a prefix bound nowhere, or
  // bound to no namespace, which a prefix cannot be.
  std::optional<std::string_view> of(std::string_view name) const {
    const std::size_t colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->prefix != prefix) continue;
      if (!prefix.empty() && it->uri.empty()) return std::nullopt;
      return it->uri;
    }
    if (prefix.empty()) return std::string_view();
    return std::nullopt;
  }
  // Whether an unprefixed name here is in S3's namespace or in none.
  bool default_is_s3() const { return default_is_s3_; }

 private:
  struct Binding {
    std::string_view prefix;  // "" for the default namespace
    std::string_view uri;
    std::size_t depth;  // of the element that declared it
  };

  void declare(std::string_view attributes, std::size_t depth) {
    const std::size_t before = bindings_.size();
    std::string_view name;
    std::string_view value;
    while (!attributes.empty() && xml::Reader::next_attribute(attributes, name, value)) {
      if (name == "xmlns") {
        bindings_.push_back({"", decoded(value), depth});
      } else if (name.starts_with("xmlns:")) {
        bindings_.push_back({name.substr(6), decoded(value), depth});
      }
    }
    if (bindings_.size() != before) refresh();
  }
  void undeclare(std::size_t depth) {
    while (!bindings_.empty() && bindings_.back().depth >= depth) bindings_.pop_back();
    refresh();
  }
  // A URI with references decoded; one that does not decode names no namespace of ours.
  std::string_view decoded(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) return raw;
    std::string& out = decoded_.emplace_back();
    if (!append_decoded(raw, out)) out = "?";
    return out;
  }
  void refresh() {
    const std::string_view uri = *of("");
    default_is_s3_ = uri.empty() || uri == kS3Namespace;
  }

  std::vector<Binding> bindings_;
  bool default_is_s3_ = true;
  std::deque<std::string> decoded_;  // stable addresses for the bindings' views
};

// Whether `name` is the element S3 calls `local`: that local name, in S3's namespace or in
// none. Elements of other namespaces are other elements.
bool is_s3_element(std::string_view name, const Namespaces& ns, std::string_view local) {
  if (name.size() == local.size()) return name == local && ns.default_is_s3();
  // "prefix:local", the prefix holding no colon of its own.
  const std::size_t prefix = name.size() - local.size() - 1;
  if (name.size() <= local.size() + 1 || name[prefix] != ':' || !name.ends_with(local) ||
      name.substr(0, prefix).find(':') != std::string_view::npos) {
    return false;
  }
  const std::optional<std::string_view> uri = ns.of(name);
  return uri && (uri->empty() || *uri == kS3Namespace);
}

// Why the root is not the element wanted: its name, and its namespace when that is the reason.
std::string describe_root(std::string_view name, const Namespaces& ns) {
  std::string text = "<" + shown(name) + ">";
  const std::optional<std::string_view> uri = ns.of(name);
  if (!uri) {
    text += " with an undeclared prefix";
  } else if (!uri->empty() && *uri != kS3Namespace) {
    text += " in namespace " + text::quoted(*uri);
  }
  return text;
}

// A body's checks before any XML is read.
std::optional<Error> unreadable(std::string_view body) {
  if (is_blank(body)) return response_error("empty body");
  // A NUL is no character of XML; naming its place is the clearest answer.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return response_error("malformed XML: NUL byte at offset " + std::to_string(nul));
  }
  return std::nullopt;
}

enum class Field { kNone, kKey, kLastModified, kSize, kToken };

}  // namespace

// A page as S3 sends it (on one line). Only NextContinuationToken and each Contents' Key,
// LastModified and Size are read; everything else, IsTruncated included, is skipped. When an
// element repeats, the first one counts.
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
// The document is read once, front to back; entries go to the visitor as they close. The first
// problem of a field (or of the root) is kept while the rest of the document is still checked,
// so that a document that is not well-formed says so before anything else, as it should.
namespace {

Result<PageSummary> parse_page(std::string_view body, EntryVisitor& visitor) {
  if (auto problem = unreadable(body)) return *problem;
  xml::Reader reader(body);
  Namespaces ns;
  PageSummary summary;
  std::optional<Error> problem;
  const auto record = [&](Error error) {
    if (problem) return;
    problem = std::move(error);
    if (summary.entries > 0) visitor.drop_page();
  };

  bool root_ok = false;
  bool token_seen = false;
  std::size_t entry_number = 0;
  bool in_entry = false;
  EntryView entry;
  Field field = Field::kNone;
  std::string_view field_name;
  std::size_t field_depth = 0;
  bool field_failed = false;
  FieldText key_text;
  FieldText text;
  // An entry's problem is named with its place.
  const auto field_error = [&](Error error) {
    if (field == Field::kToken) return record(std::move(error));
    error.description =
        "Contents #" + std::to_string(entry_number) + ": " + std::move(error.description);
    record(std::move(error));
  };

  // Character data, of the field being read or of nothing wanted.
  const auto on_text = [&](std::string_view run, bool cdata) {
    if (field == Field::kNone || field_failed) return;
    FieldText& into = field == Field::kKey ? key_text : text;
    if (auto added = into.add(run, cdata); !added) {
      Error error = added.error();
      error.description = "in <" + shown(field_name) + ">: " + error.description;
      field_failed = true;
      field_error(std::move(error));
    }
  };
  // The end of the element at depth `closed`.
  const auto on_end = [&](std::size_t closed) {
    ns.leave(closed);
    if (field != Field::kNone && closed == field_depth) {
      const Field done = field;
      field = Field::kNone;
      field_depth = 0;
      if (field_failed || problem) return;
      const std::string_view value = (done == Field::kKey ? key_text : text).value();
      if (done == Field::kKey) {
        if (!text::is_valid_utf8(value)) {
          field_error(response_error("Key is not valid UTF-8: " + text::quoted(value)));
        } else {
          entry.key = value;
        }
      } else if (done == Field::kLastModified) {
        entry.last_modified = parse_rfc3339(value);
        if (!entry.last_modified) {
          field_error(
              response_error("LastModified is not an RFC 3339 timestamp: " + text::quoted(value)));
        }
      } else if (done == Field::kSize) {
        std::int64_t size = 0;
        const char* end = value.data() + value.size();
        const auto [ptr, ec] = std::from_chars(value.data(), end, size);
        if (ec != std::errc() || ptr != end || value.empty()) {
          field_error(response_error("Size is not a 64-bit integer: " + text::quoted(value)));
        } else {
          entry.size = size;
        }
      } else {
        summary.next_continuation_token.emplace(value);
      }
    } else if (in_entry && closed == 2) {
      in_entry = false;
      if (!problem) {
        visitor.entry(entry);
        ++summary.entries;
      }
    }
  };

  while (reader.next()) {
    const xml::Reader::Event event = reader.event();
    if (event == xml::Reader::Event::kDone) break;
    if (event == xml::Reader::Event::kText) {
      on_text(reader.text(), reader.is_cdata());
      continue;
    }
    if (event == xml::Reader::Event::kEnd) {
      // The element at depth() + 1 closed.
      on_end(reader.depth() + 1);
      continue;
    }
    const std::size_t depth = reader.depth();
    ns.enter(reader.attributes(), depth);
    const std::string_view name = reader.name();
    if (field != Field::kNone) {
      if (!field_failed) {
        field_failed = true;
        field_error(response_error("<" + shown(field_name) + "> holds an element <" + shown(name) +
                                   ">, not text"));
      }
    } else if (depth == 1) {
      // S3 sends its namespace, some compatible servers none; either may use a prefix.
      root_ok = is_s3_element(name, ns, "ListBucketResult");
      if (!root_ok) {
        record(response_error("expected a ListBucketResult, got " + describe_root(name, ns)));
      }
    } else if (!root_ok || problem) {
      // Nothing more is taken from the page; the rest is only checked.
    } else if (depth == 2 && is_s3_element(name, ns, "Contents")) {
      in_entry = true;
      ++entry_number;
      entry = EntryView{};
    } else if (depth == 2 && !token_seen && is_s3_element(name, ns, "NextContinuationToken")) {
      token_seen = true;
      field = Field::kToken;
    } else if (depth == 3 && in_entry) {
      if (!entry.key && is_s3_element(name, ns, "Key")) {
        field = Field::kKey;
      } else if (!entry.last_modified && is_s3_element(name, ns, "LastModified")) {
        field = Field::kLastModified;
      } else if (!entry.size && is_s3_element(name, ns, "Size")) {
        field = Field::kSize;
      }
    }
    if (field != Field::kNone && field_depth == 0) {
      field_name = name;
      field_depth = depth;
      field_failed = false;
      (field == Field::kKey ? key_text : text).reset();
    }
    // Most elements are a name around plain text: their text and end come in one step.
    if (std::string_view leaf; reader.read_leaf(leaf)) {
      if (!leaf.empty()) on_text(leaf, false);
      on_end(depth);
    }
  }
  if (!reader.error().empty()) {
    if (!problem && summary.entries > 0) visitor.drop_page();
    return response_error("malformed XML: " + reader.error());
  }
  if (problem) return *problem;
  return summary;
}

}  // namespace

Result<PageSummary> parse_list_objects_v2(std::string_view body, EntryVisitor& visitor) {
  visitor.begin_page();
  try {
    return parse_page(body, visitor);
  } catch (...) {
    // Out of memory, or the visitor's own failure: the page is not taken.
    visitor.drop_page();
    throw;
  }
}

Result<ListObjectsV2Page> parse_list_objects_v2(std::string_view body) {
  EntryCollector collector;
  auto summary = parse_list_objects_v2(body, collector);
  if (!summary) return summary.error();
  return ListObjectsV2Page{std::move(collector.entries),
                           std::move(summary->next_continuation_token)};
}

std::optional<ErrorBody> parse_error_body(std::string_view body) {
  if (unreadable(body)) return std::nullopt;
  xml::Reader reader(body);
  Namespaces ns;
  ErrorBody error;
  std::string* const fields[] = {&error.code, &error.message, &error.request_id, &error.host_id};
  constexpr std::string_view kNames[] = {"Code", "Message", "RequestId", "HostId"};
  bool seen[std::size(kNames)] = {};
  bool root_ok = false;
  std::string* field = nullptr;
  bool field_failed = false;
  FieldText text;

  // The first of each field counts. A field whose references do not decode, or that holds an
  // element, is kept as first written: an error report with a raw message still says more than
  // one without it.
  while (reader.next()) {
    const xml::Reader::Event event = reader.event();
    if (event == xml::Reader::Event::kDone) break;
    if (event == xml::Reader::Event::kText) {
      if (field != nullptr && !field_failed && !text.add(reader.text(), reader.is_cdata())) {
        field_failed = true;
      }
      continue;
    }
    if (event == xml::Reader::Event::kStart) {
      const std::size_t depth = reader.depth();
      ns.enter(reader.attributes(), depth);
      if (field != nullptr) {
        field_failed = true;
      } else if (depth == 1) {
        root_ok = is_s3_element(reader.name(), ns, "Error");
      } else if (depth == 2 && root_ok) {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
          if (seen[i] || !is_s3_element(reader.name(), ns, kNames[i])) continue;
          seen[i] = true;
          field = fields[i];
          field_failed = false;
          text.reset();
          break;
        }
      }
      continue;
    }
    ns.leave(reader.depth() + 1);
    if (field != nullptr && reader.depth() == 1) {
      field->assign(field_failed ? text.first_raw() : text.value());
      field = nullptr;
    }
  }
  if (!reader.error().empty() || !root_ok) return std::nullopt;
  return error;
}

}  // namespace s3
