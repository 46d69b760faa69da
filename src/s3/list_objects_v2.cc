// SPDX-License-Identifier: Apache-2.0
#include "s3/list_objects_v2.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "s3/timestamp.h"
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

// Entity and character references are decoded here, not by pugixml: S3 writes control
// characters in keys as references XML 1.0 forbids (&#x1b;, even &#0;), which a conforming
// decoder refuses or mangles. Without parse_doctype pugixml skips the DOCTYPE, so a declared
// entity is never expanded; a reference to one reaches append_decoded and is refused.
// parse_ws_pcdata keeps whitespace-only text (a key may be " "); parse_fragment keeps text
// outside the root element, so stray text there can be refused instead of dropped silently.
constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_embed_pcdata | pugi::parse_fragment;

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

// The character data of a leaf element with references decoded. Points into the document when
// nothing needs decoding or joining, else into `scratch`.
Result<std::string_view> element_text(pugi::xml_node element, std::string& scratch) {
  // parse_embed_pcdata stores the first text run as the element's value; CDATA sections,
  // and text after them, are children.
  const std::string_view first = element.value();
  if (!element.first_child() && first.find('&') == std::string_view::npos) return first;

  scratch.clear();
  auto decoded = append_decoded(first, scratch);
  for (pugi::xml_node child = element.first_child(); decoded && child;
       child = child.next_sibling()) {
    if (child.type() == pugi::node_cdata) {
      scratch += child.value();
    } else if (child.type() == pugi::node_pcdata) {
      decoded = append_decoded(child.value(), scratch);
    } else {
      return response_error("<" + shown(element.name()) + "> holds an element <" +
                            shown(child.name()) + ">, not text");
    }
  }
  if (!decoded) {
    Error error = decoded.error();
    error.description = "in <" + shown(element.name()) + ">: " + error.description;
    return error;
  }
  return std::string_view(scratch);
}

// Parses `body` into `doc` and returns its one root element.
Result<pugi::xml_node> load_root(std::string_view body, pugi::xml_document& doc) {
  if (is_blank(body)) return response_error("empty body");
  // pugixml takes a NUL as the end of its buffer and would parse only what comes before it.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return response_error("malformed XML: NUL byte at offset " + std::to_string(nul));
  }
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return response_error("malformed XML: " + std::string(parsed.description()) + " at offset " +
                          std::to_string(parsed.offset));
  }
  pugi::xml_node root;
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) {
      if (root) return response_error("malformed XML: more than one root element");
      root = node;
    } else if (node.type() != pugi::node_pcdata || !is_blank(node.value())) {
      return response_error("malformed XML: text outside the root element");
    }
  }
  if (!root) return response_error("malformed XML: no root element");
  return root;
}

// Names are compared without a node-type call (only elements have a non-empty name) and without
// measuring the node's name first, so the common mismatches cost a byte or two.
bool is_named(const char* actual, std::string_view name) {
  for (const char c : name) {
    if (*actual++ != c) return false;
  }
  return *actual == '\0';
}

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The namespace declarations in force at one element: its own xmlns attributes, then those of
// its ancestors. S3 declares its namespace once, on the root, so most elements declare nothing
// and cost one attribute check.
class Scope {
 public:
  Scope(const Scope* parent, pugi::xml_node element)
      : parent_(parent), element_(element), default_(parent ? parent->default_ : "") {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name == "xmlns") {
        default_ = value_of(a, default_text_);
      } else if (name.starts_with("xmlns:")) {
        declares_prefixes_ = true;
      }
    }
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The namespace of element `name` here: "" for none; nullopt for a prefix bound nowhere.
  std::optional<std::string_view> namespace_of(std::string_view name) const {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return default_;
    const std::string_view prefix = name.substr(0, colon);
    for (const Scope* s = this; s; s = s->parent_) {
      if (!s->declares_prefixes_) continue;
      for (pugi::xml_attribute a = s->element_.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view attribute = a.name();
        if (attribute.starts_with("xmlns:") && attribute.substr(6) == prefix) {
          std::string decoded;
          const std::string_view uri = value_of(a, decoded);
          // A prefix cannot be bound to no namespace. A URI decoded into `decoded` is compared
          // here, before that text goes away; all that matters of another one is that it is not
          // S3's.
          if (uri.empty()) return std::nullopt;
          if (uri == kS3Namespace) return kS3Namespace;
          return uri.data() == decoded.data() ? std::string_view("?") : uri;
        }
      }
    }
    return std::nullopt;
  }

 private:
  // An attribute value with references decoded (into `scratch` only when it holds one).
  static std::string_view value_of(pugi::xml_attribute a, std::string& scratch) {
    const std::string_view raw = a.value();
    if (raw.find('&') == std::string_view::npos) return raw;
    scratch.clear();
    if (!append_decoded(raw, scratch)) return "?";  // not a usable URI; no namespace of ours
    return scratch;
  }

  const Scope* parent_;
  pugi::xml_node element_;
  std::string default_text_;
  std::string_view default_;
  bool declares_prefixes_ = false;
};

// Whether `node` is the element S3 calls `local`: that local name, in S3's namespace or in none.
// Elements of other namespaces are other elements.
bool is_s3_element(pugi::xml_node node, const Scope& scope, std::string_view local) {
  const char* name = node.name();
  if (!is_named(name, local)) {
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr || !is_named(colon + 1, local)) return false;
  }
  const std::optional<std::string_view> ns = scope.namespace_of(name);
  return ns && (ns->empty() || *ns == kS3Namespace);
}

// Why the root is not the element wanted: its name, and its namespace when that is the reason.
std::string describe_root(pugi::xml_node root, const Scope& scope) {
  std::string text = "<" + shown(root.name()) + ">";
  const std::optional<std::string_view> ns = scope.namespace_of(root.name());
  if (!ns) {
    text += " with an undeclared prefix";
  } else if (!ns->empty() && *ns != kS3Namespace) {
    text += " in namespace " + text::quoted(*ns);
  }
  return text;
}

// One <Contents>; only Key, LastModified and Size are read. When an element repeats, the first
// one counts.
Result<ObjectEntry> parse_contents(pugi::xml_node contents, const Scope& scope,
                                   std::string& scratch) {
  ObjectEntry entry;
  for (pugi::xml_node field = contents.first_child(); field; field = field.next_sibling()) {
    const Scope here(&scope, field);
    if (!entry.key && is_s3_element(field, here, "Key")) {
      auto text = element_text(field, scratch);
      if (!text) return text.error();
      if (!text::is_valid_utf8(*text))
        return response_error("Key is not valid UTF-8: " + text::quoted(*text));
      entry.key.emplace(*text);
    } else if (!entry.last_modified && is_s3_element(field, here, "LastModified")) {
      auto text = element_text(field, scratch);
      if (!text) return text.error();
      entry.last_modified = parse_rfc3339(*text);
      if (!entry.last_modified) {
        return response_error("LastModified is not an RFC 3339 timestamp: " + text::quoted(*text));
      }
    } else if (!entry.size && is_s3_element(field, here, "Size")) {
      auto text = element_text(field, scratch);
      if (!text) return text.error();
      std::int64_t size;
      const char* end = text->data() + text->size();
      const auto [ptr, ec] = std::from_chars(text->data(), end, size);
      if (ec != std::errc() || ptr != end) {
        return response_error("Size is not a 64-bit integer: " + text::quoted(*text));
      }
      entry.size = size;
    }
  }
  return entry;
}

}  // namespace

// A page as S3 sends it (on one line). Only NextContinuationToken and each Contents' Key,
// LastModified and Size are read; everything else, IsTruncated included, is skipped.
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
Result<ListObjectsV2Page> parse_list_objects_v2(std::string_view body) {
  pugi::xml_document doc;
  auto root = load_root(body, doc);
  if (!root) return root.error();
  // S3 sends its namespace, some compatible servers none; either may use a prefix for it.
  const Scope top(nullptr, *root);
  if (!is_s3_element(*root, top, "ListBucketResult")) {
    return response_error("expected a ListBucketResult, got " + describe_root(*root, top));
  }

  ListObjectsV2Page page;
  std::string scratch;
  for (pugi::xml_node node = root->first_child(); node; node = node.next_sibling()) {
    const Scope here(&top, node);
    if (is_s3_element(node, here, "Contents")) {
      auto entry = parse_contents(node, here, scratch);
      if (!entry) {
        Error error = entry.error();
        error.description =
            "Contents #" + std::to_string(page.contents.size() + 1) + ": " + error.description;
        return error;
      }
      page.contents.push_back(std::move(*entry));
    } else if (!page.next_continuation_token &&
               is_s3_element(node, here, "NextContinuationToken")) {
      auto text = element_text(node, scratch);
      if (!text) return text.error();
      page.next_continuation_token.emplace(*text);
    }
  }
  return page;
}

std::optional<ErrorBody> parse_error_body(std::string_view body) {
  pugi::xml_document doc;
  auto root = load_root(body, doc);
  if (!root) return std::nullopt;
  const Scope top(nullptr, *root);
  if (!is_s3_element(*root, top, "Error")) return std::nullopt;

  ErrorBody error;
  std::string scratch;
  // The first of each field counts. A field whose references do not decode is kept as written:
  // an error report with a raw message still says more than one without it.
  const std::pair<std::string_view, std::string*> fields[] = {{"Code", &error.code},
                                                              {"Message", &error.message},
                                                              {"RequestId", &error.request_id},
                                                              {"HostId", &error.host_id}};
  bool seen[std::size(fields)] = {};
  for (pugi::xml_node node = root->first_child(); node; node = node.next_sibling()) {
    const Scope here(&top, node);
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (seen[i] || !is_s3_element(node, here, fields[i].first)) continue;
      seen[i] = true;
      auto text = element_text(node, scratch);
      *fields[i].second = text ? std::string(*text) : std::string(node.value());
    }
  }
  return error;
}

}  // namespace s3
