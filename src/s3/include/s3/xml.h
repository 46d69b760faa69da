// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace s3::xml {

/// Open elements deeper than this make a document unusable: S3 nests three deep, and the
/// stack of open elements is all the reader keeps.
inline constexpr std::size_t kMaxDepth = 256;

/// A strict pull reader for the XML of S3's answers, in one forward pass over the text and
/// without building a tree. Its work is linear in the document's length whatever the document
/// holds.
///
/// It checks what XML 1.0 requires of a well-formed document that has no document type
/// declaration: characters (well-formed UTF-8), one root element, start and end tags that
/// match, attributes (unique, quoted, without '<', with well-formed references), references
/// (only the five predefined entities, character references in range), no "]]>" in text,
/// comments without "--", processing instructions, CDATA sections and the XML declaration.
/// Namespaces are not interpreted: a prefix is part of the element's name, and `xmlns`
/// attributes are attributes like any other. References are checked but left in the text;
/// decode() decodes them.
///
/// Where it differs from XML 1.0, on purpose:
///  - Accepted, because S3 writes them in keys although XML forbids them:
///    - character references to any Unicode scalar value, control characters (&#x1b;, &#0;),
///      U+FFFE and U+FFFF included; only surrogates and values above U+10FFFF are refused;
///    - raw control characters U+0001 to U+001F besides tab, LF and CR.
///  - Kept as sent: CR and CR LF in text, where XML reads LF.
///  - Not checked: that characters above U+007F in names are XML name characters; any
///    well-formed UTF-8 there passes.
///  - Refused (refused() is true), because S3 never sends them and a page that holds them
///    could be read another way by other readers:
///    - a document type declaration: its internal subset can declare entities and attribute
///      defaults that change what the document says;
///    - any encoding but UTF-8: an encoding declaration other than UTF-8 or US-ASCII (in any
///      letter case), or a UTF-16 byte-order mark.
///  - Refused as not well-formed: elements nested deeper than kMaxDepth.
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
  /// well-formed or is refused. After kDone or an error it stays there.
  bool next();

  Event event() const { return event_; }
  /// The element's name as written, prefix included, for kStart and kEnd.
  std::string_view name() const { return name_; }
  /// The name without its prefix: what follows the first colon, or all of it.
  std::string_view local_name() const {
    return event_ == Event::kStart || leaf_ ? local_ : end_local_name();
  }
  /// For kText, and at a leaf's kEnd after next_leaves(): the character data as written, or
  /// the content of a CDATA section.
  std::string_view text() const { return text_; }
  /// Whether text() holds references, for decode(); never for CDATA.
  bool has_references() const { return references_; }
  /// For kStart: the tag was an empty-element tag (`<a/>`), so the next event is its kEnd.
  bool empty_element() const { return pending_end_; }
  /// Open elements: for kStart the new one counts, for kEnd the closed one no longer does.
  std::size_t depth() const { return open_.size(); }
  /// Why the document was not read, ending with "at offset N".
  const std::string& error() const { return error_; }
  /// Whether the error is something that S3 never sends rather than a broken document.
  bool refused() const { return refused_; }

  /// Where next() would read the open element's end tag written plainly (`</name>`): takes it,
  /// as next() does. Otherwise false, and nothing moves.
  bool next_end();

  /// A tag written plainly (`<name>`, `</name>` or `<name/>`), or an end tag and the start tag
  /// after it, as next_leaves() and next_element() compare it: its bytes, and the same bytes as
  /// three words with a mask of the ones that count, so that where 24 bytes remain it is known by
  /// one compare of words, whatever its length.
  struct PlainTag {
    std::array<char, 24> text{};
    std::array<std::uint64_t, 3> word{}, mask{};
    std::size_t size = 0;

    constexpr PlainTag(std::initializer_list<std::string_view> parts) {
      for (const std::string_view part : parts) {
        for (const char c : part) add(c);
      }
    }
    constexpr std::string_view view() const { return {text.data(), size}; }

   private:
    // The word of byte i holds it where a load of the document's bytes would put it.
    constexpr void add(char c) {
      if (size == text.size()) throw "a name is too long";
      const std::size_t byte = size % 8;
      const std::size_t shift = 8 * (std::endian::native == std::endian::little ? byte : 7 - byte);
      word[size / 8] |= std::uint64_t{static_cast<unsigned char>(c)} << shift;
      mask[size / 8] |= std::uint64_t{0xFF} << shift;
      text[size++] = c;
    }
  };

  /// A name that next_leaves() and next_element() know, up to 21 bytes, with its tags made once.
  /// `then` is its end tag, or, for a name of in_order() that fits, its end tag and the next
  /// name's start tag (`paired`).
  struct LeafName {
    std::string_view name;
    PlainTag open, close, empty, then;
    bool paired = false;
    template <std::size_t N>
    constexpr LeafName(const char (&written)[N])  // NOLINT: names are written as literals
        : name(written, N - 1),
          open({"<", name, ">"}),
          close({"</", name, ">"}),
          empty({"<", name, "/>"}),
          then(close) {}
  };

  /// `names` in the order they are usually written, each paired with the one after it.
  template <std::size_t N>
  static constexpr std::array<LeafName, N> in_order(std::array<LeafName, N> names) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const std::string_view name = names[i].name, next = names[i + 1].name;
      if (name.size() + next.size() + 5 > names[i].then.text.size()) continue;
      names[i].then = PlainTag({"</", name, "><", next, ">"});
      names[i].paired = true;
    }
    return names;
  }

  /// A child element that next_leaves() took whole: its character data as written and whether
  /// that holds references.
  struct Leaf {
    std::string_view text;
    bool references;
  };

  /// Where next() would read child elements written `<name>text</name>`, each `name` one of
  /// `names` (up to 64 names without a prefix), each at most once, and each text character data
  /// whose references are to the five predefined entities and which holds no ']': takes them in
  /// a row, the one of names[i] into out[i], as if next() had been called for each start, text
  /// and end. After each name the ones that follow it in `names` are tried first, so children
  /// written in that order, some perhaps left out, are each known at once. The reader stands at
  /// the last one's kEnd, with its text in text(). Returns which were taken, bit i for names[i];
  /// what it does not take (a name written twice too) is next()'s, errors too.
  std::size_t next_leaves(std::span<const LeafName> names, Leaf* out);

  /// An element of leaves in one call, as a page's entries are: where next() would read a start
  /// tag written `<element>` or `<element/>` (a name without a prefix) whose children would be
  /// no deeper than kMaxDepth, takes it, then what next_leaves() would, then its end tag where
  /// next_end() would take it. Returns which leaves were taken, as next_leaves() does, the reader
  /// standing at its kStart, at the last leaf's kEnd or, when the end tag was taken too (depth()
  /// then tells), at the element's kEnd; or npos, and nothing moves.
  std::size_t next_element(const LeafName& element, std::span<const LeafName> names, Leaf* out);

  /// Appends character data from this reader (text() of a kText that has_references(), or a
  /// leaf's text) to `out` with its references decoded.
  static void decode(std::string_view text, std::string& out);

 private:
  std::string_view end_local_name() const;
  bool fail(std::string_view reason, std::size_t at);
  bool refuse(std::string_view reason, std::size_t at);
  bool check_characters();
  bool misc_or_root();
  bool start_tag();
  bool check_unique(std::size_t at);
  bool end_tag();
  bool close_element();
  // next_leaves() where it may take leaves, written into its two callers; then, for
  // next_element(), the end tag of `element` where it follows.
  [[gnu::always_inline]] inline std::size_t take_leaves(std::span<const LeafName> names, Leaf* out,
                                                        const LeafName* element);
  // Scans character data of `doc` (the document) from `from` to the next '<' (or the end):
  // references checked, "]]>" refused. Sets `end` and `references`; pos_ does not move.
  bool scan_text(std::string_view doc, std::size_t from, std::size_t& end, bool& references);
  // The end of the reference at `at`, or npos with error() set.
  std::size_t check_reference(std::size_t at);
  bool skip_comment();
  bool skip_pi();
  bool xml_declaration();
  bool read_name(std::string_view& name);
  void skip_space();

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;  // where the document starts, after any byte-order mark
  std::size_t first_non_ascii_ = 0;
  Event event_ = Event::kStart;
  std::string_view name_;
  std::string_view local_;  // of a kStart, and of a leaf's kEnd
  bool leaf_ = false;
  std::string_view text_;
  bool references_ = false;
  bool pending_end_ = false;  // an empty-element tag still owes its kEnd
  bool root_seen_ = false;
  bool done_ = false;
  bool refused_ = false;
  std::vector<std::string_view> open_;
  std::vector<std::string_view> attributes_;  // of the start tag being read, for uniqueness
  struct AttributeKey {
    std::uint64_t head;  // the first eight bytes, zero-padded
    std::size_t size;
    std::size_t index;
  };
  std::vector<AttributeKey> attribute_keys_;
  std::string error_;
};

/// A piece of a document as a message shows it: escaped, so that the message stays one line,
/// and cut after 64 bytes.
std::string shown(std::string_view text);

}  // namespace s3::xml
