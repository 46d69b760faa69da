// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace s3::xml {

/// Open elements deeper than this make a document unusable: S3 nests three deep, and the
/// stack of open elements is all the reader keeps.
inline constexpr std::size_t kMaxDepth = 256;

/// A strict pull reader for the XML of S3's answers, in one forward pass over the text and
/// without building a tree. It checks that the document is well-formed as it goes: one root
/// element, start and end tags that match, well-formed attributes, comments, CDATA sections and
/// processing instructions, and a DOCTYPE that is skipped and never expanded. References in
/// text are left as they are, for the caller to decode what it reads.
class Reader {
 public:
  enum class Event {
    kStart,  // a start tag, or an empty-element tag (then a kEnd follows at once)
    kEnd,    // an end tag
    kText,   // character data or a CDATA section inside the root element
    kDone,   // the end of a well-formed document
  };

  explicit Reader(std::string_view document);

  /// Moves to the next event; false, with error() set, where the document stops being
  /// well-formed. After kDone or an error it stays there.
  bool next();

  Event event() const { return event_; }
  /// The element's qualified name, for kStart and kEnd.
  std::string_view name() const { return name_; }
  /// The raw text of a start tag's attributes, already checked; see next_attribute.
  std::string_view attributes() const { return attributes_; }
  /// For kText: the raw character data, or the content of a CDATA section.
  std::string_view text() const { return text_; }
  bool is_cdata() const { return cdata_; }
  /// Open elements: for kStart the new one counts, for kEnd the closed one no longer does.
  std::size_t depth() const { return open_.size(); }
  /// Why the document is not well-formed, ending with "at offset N".
  const std::string& error() const { return error_; }

  /// Right after a kStart, for an element that holds only character data and closes with its
  /// own end tag written plainly (`<a>text</a>`): takes both at once, as if next() had been
  /// called for each. `text` gets the character data, empty when there is none (next() would
  /// have given no kText), and the reader stands at the kEnd. Otherwise false, and nothing
  /// moves.
  bool read_leaf(std::string_view& text);

  /// Takes the next attribute off `rest` (text from attributes(), or what is left of it).
  static bool next_attribute(std::string_view& rest, std::string_view& name,
                             std::string_view& value);

 private:
  bool fail(std::string_view reason, std::size_t at);
  bool misc_or_root();
  bool start_tag();
  // Enters the element a start tag opened.
  bool open(std::string_view name, std::string_view attributes, bool empty, std::size_t at);
  bool end_tag();
  // Ends the innermost open element: the kEnd event.
  bool close_element();
  // Whether "</name>" is written at `at`, exactly.
  bool closes_plainly(std::size_t at, std::string_view name) const;
  bool skip_comment();
  bool skip_pi();
  bool skip_doctype();
  bool read_name(std::string_view& name);
  void skip_space();

  std::string_view doc_;
  std::size_t pos_ = 0;
  Event event_ = Event::kStart;
  std::string_view name_;
  std::string_view attributes_;
  std::string_view text_;
  bool cdata_ = false;
  bool pending_end_ = false;  // an empty-element tag still owes its kEnd
  bool root_seen_ = false;
  bool done_ = false;
  std::vector<std::string_view> open_;
  std::string error_;
};

}  // namespace s3::xml
