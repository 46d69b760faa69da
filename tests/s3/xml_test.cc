// SPDX-License-Identifier: Apache-2.0
#include "s3/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace s3::xml {
namespace {

std::string start_event(const Reader& reader) {
  std::string out = "<" + std::string(reader.name());
  if (reader.local_name() != reader.name()) out += "=" + std::string(reader.local_name());
  return out + ">";
}

std::string text_event(const Reader& reader) {
  return "'" + std::string(reader.text()) + "'" + (reader.has_references() ? "&" : "");
}

// The event that next() reads: a start, an end or text, as events() writes it below.
std::string next_event(Reader& reader) {
  if (!reader.next()) return "error: " + reader.error();
  const Reader::Event event = reader.event();
  return event == Reader::Event::kStart  ? start_event(reader)
         : event == Reader::Event::kText ? text_event(reader)
                                         : "</" + std::string(reader.name()) + ">";
}

// The names that next_leaves() and next_element() are given below.
constexpr auto kLeafNames = Reader::in_order<5>({"a", "b", "c", "e", "Key"});
constexpr std::size_t kNone = std::string_view::npos;

// The leaves that next_leaves() took, bit i for kLeafNames[i] into leaves[i], in the order they
// were written, which the places of their texts give.
std::vector<std::size_t> in_document_order(std::size_t bits, const Reader::Leaf* leaves) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < kLeafNames.size(); ++i) {
    if ((bits >> i & 1) != 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return leaves[x].text.data() < leaves[y].text.data();
  });
  return order;
}

// The events of a document on one line: "<name>" for a start (with "=local" when the local
// name differs), "</name>", text in quotes ('&' after it when it holds references), "done"; or
// "error: ..." / "refused: ..." where the reader stops. With `leaves`, next_leaves(), then
// next_element() with each of its names, then next_end() are tried before each next(), and
// each element or leaf taken is written as the events it stands for.
std::string events(std::string_view document, bool leaves = false) {
  Reader reader(document);
  std::string out;
  const auto add = [&](const std::string& event) { out += (out.empty() ? "" : " ") + event; };
  Reader::Leaf taken[kLeafNames.size()];
  const auto add_leaves = [&](std::size_t bits) {
    for (const std::size_t i : in_document_order(bits, taken)) {
      const std::string name(kLeafNames[i].name);
      add("<" + name + ">");
      if (!taken[i].text.empty()) {
        add("'" + std::string(taken[i].text) + "'" + (taken[i].references ? "&" : ""));
      }
      add("</" + name + ">");
    }
  };
  for (;;) {
    bool moved = false;  // to a kStart by next_element(), or by next_end()
    if (leaves) {
      const std::size_t n = reader.next_leaves(kLeafNames, taken);
      add_leaves(n);
      if (n > 0) continue;
      const std::size_t depth = reader.depth();
      const Reader::LeafName* element = std::begin(kLeafNames);
      std::size_t m = kNone;
      while (element != std::end(kLeafNames) &&
             (m = reader.next_element(*element, kLeafNames, taken)) == kNone) {
        ++element;
      }
      const bool closed = m != kNone && reader.depth() == depth;
      if (m != kNone && (m > 0 || closed)) {
        add("<" + std::string(element->name) + ">");
        add_leaves(m);
        if (closed) add("</" + std::string(element->name) + ">");
        continue;
      }
      moved = m != kNone || reader.next_end();
    }
    if (!moved && !reader.next()) break;
    switch (reader.event()) {
      case Reader::Event::kStart:
        add(start_event(reader));
        break;
      case Reader::Event::kEnd:
        add("</" + std::string(reader.name()) + ">");
        break;
      case Reader::Event::kText:
        add(text_event(reader));
        break;
      case Reader::Event::kDone:
        add("done");
        return out;
    }
  }
  add(std::string(reader.refused() ? "refused: " : "error: ") + reader.error());
  return out;
}

struct Case {
  std::string_view name;
  std::string document;
  // The whole line from events(), including error wording and byte offset; changing a message in
  // the reader means changing it here.
  std::string expected;
};

void expect_events(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.document), c.expected);
    // Taking leaves whole changes nothing a reader sees, errors and their offsets included.
    EXPECT_EQ(events(c.document, /*leaves=*/true), c.expected);
  }
}

TEST(XmlReader, ReadsWellFormedDocuments) {
  expect_events({
      {"empty element", "<a/>", "<a> </a> done"},
      {"text", "<a>x y</a>", "<a> 'x y' </a> done"},
      {"nested, with white space", "<a>\n <b>1</b>\n</a>\n",
       "<a> '\n ' <b> '1' </b> '\n' </a> done"},
      {"attributes, both quotes, spaces around '='",
       "<a x='1' y = \"2\" z='\"'><b c=\"'&amp;&#60;\" /></a>", "<a> <b> </b> </a> done"},
      {"end tag with space", "<a></a \n>", "<a> </a> done"},
      {"declaration, byte-order mark, comments, PIs",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!-- c -->"
       "<?pi data?><a><?p?><!----></a><!-- after -->\n",
       "<a> </a> done"},
      {"the declaration S3 writes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\xC3\xA9</a>",
       "<a> '\xC3\xA9' </a> done"},
      {"the declaration S3 writes, after a byte-order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "<a> </a> done"},
      {"declaration in single quotes, US-ASCII", "<?xml version='1.1' encoding='us-ascii' ?><a/>",
       "<a> </a> done"},
      {"CDATA verbatim", "<a><![CDATA[<&]]]]></a>", "<a> '<&]]' </a> done"},
      {"references flagged, not decoded", "<a>x&amp;y&#x1b;</a>", "<a> 'x&amp;y&#x1b;'& </a> done"},
      {"']]' and ']>' without '>' after ']]'", "<a>]]x]></a>", "<a> ']]x]>' </a> done"},
      {"prefixes: local name after the first colon",
       "<p:a xmlns:p='urn:p' xmlns='urn:d'><q:b/><:c/><d:e:f/></p:a>",
       "<p:a=a> <q:b=b> </q:b> <:c=c> </:c> <d:e:f=e:f> </d:e:f> </p:a> done"},
      {"xmlns attributes are plain attributes", "<a xmlns:p='1' xmlns:q='1' xmlns=''/>",
       "<a> </a> done"},
      {"non-ASCII names", "<caf\xC3\xA9>x</caf\xC3\xA9>", "<caf\xC3\xA9> 'x' </caf\xC3\xA9> done"},
  });
}

// Each one is what S3 writes in keys, or keeps them as sent; xml.h lists them.
TEST(XmlReader, AcceptsTheListedDeviations) {
  // The same characters are judged by how they are written: &#xFFFE; passes as a reference, while
  // the raw bytes of U+FFFE are an error in the next test. Line ends are not normalised, so CR LF
  // stays two bytes.
  expect_events({
      {"references to control characters", "<a>&#x1b;&#0;&#x1F;&#xFFFF;&#xFFFE;</a>",
       "<a> '&#x1b;&#0;&#x1F;&#xFFFF;&#xFFFE;'& </a> done"},
      {"raw control characters", "<a>\x01\x1b\x1f</a>", "<a> '\x01\x1b\x1f' </a> done"},
      {"CR kept", "<a>x\r\ny\rz</a>", "<a> 'x\r\ny\rz' </a> done"},
  });
}

TEST(XmlReader, StopsWhereTheDocumentIsNotWellFormed) {
  std::string many_attributes = "<a";
  for (int i = 0; i < 40; ++i) many_attributes += " n" + std::to_string(i) + "='v'";
  many_attributes += " n17='again'/>";
  // Long names that share their first eight bytes and their length are compared whole.
  std::string long_names = "<a";
  for (int i = 10; i < 50; ++i) long_names += " attribute-" + std::to_string(i) + "='v'";
  std::string long_names_twice = long_names + " attribute-42='again'/>";
  long_names += "/>";
  expect_events({
      {"no root", "<?xml version='1.0'?>", "error: no root element at offset 21"},
      {"mismatched end tag", "<a></b>", "<a> error: end tag </b> does not close <a> at offset 3"},
      {"cut short", "<a><b>", "<a> <b> error: the document ends inside <b> at offset 6"},
      {"'<' in an attribute value", "<a x='<'/>", "error: '<' in an attribute value at offset 6"},
      {"duplicate attribute", "<a x='1' y='' x='2'/>",
       "error: attribute x given twice at offset 0"},
      {"duplicate among many attributes", many_attributes,
       "error: attribute n17 given twice at offset 0"},
      {"many long names, all different", long_names, "<a> </a> done"},
      {"many long names, one twice", long_names_twice,
       "error: attribute attribute-42 given twice at offset 0"},
      {"unknown entity in an attribute", "<a x='&nbsp;'/>",
       "error: unknown entity &nbsp; at offset 6"},
      {"unknown entity in text", "<a>&bogus;</a>", "<a> error: unknown entity &bogus; at offset 3"},
      {"bare '&'", "<a>a & b</a>",
       "<a> error: '&' that starts no reference (write &amp;) at offset 5"},
      {"reference without ';'", "<a>&amp</a>",
       "<a> error: unterminated reference &amp</a> at offset 3"},
      {"surrogate reference", "<a>&#xD800;</a>",
       "<a> error: character reference &#xD800; names a surrogate at offset 3"},
      {"reference beyond U+10FFFF", "<a>&#1114112;</a>",
       "<a> error: character reference &#1114112; is beyond U+10FFFF at offset 3"},
      {"upper-case X", "<a>&#X41;</a>",
       "<a> error: malformed character reference &#X41; at offset 3"},
      {"empty character reference", "<a>&#x;</a>",
       "<a> error: empty character reference at offset 3"},
      {"']]>' in text", "<a>x]]]></a>", "<a> error: \"]]>\" in text at offset 5"},
      {"'--' in a comment", "<a><!-- a -- b --></a>",
       "<a> error: \"--\" inside a comment at offset 10"},
      {"comment ending in '-'", "<a><!-- a ---></a>",
       "<a> error: \"--\" inside a comment at offset 10"},
      {"unterminated comment", "<a><!-- </a>", "<a> error: unterminated comment at offset 3"},
      {"XML declaration later on", "<a><?xml version='1.0'?></a>",
       "<a> error: XML declaration not at the start of the document at offset 3"},
      {"a second declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?xml version=\"1.0\"?><a/>",
       "error: XML declaration not at the start of the document at offset 38"},
      {"nothing after the declaration S3 writes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
       "error: no root element at offset 38"},
      {"the declaration S3 writes, cut short", "<?xml version=\"1.0\" encoding=\"UTF-8\"?",
       "error: bad XML declaration at offset 0"},
      {"white space before the XML declaration", " <?xml version='1.0'?><a/>",
       "error: XML declaration not at the start of the document at offset 1"},
      {"reserved target", "<a><?XmL x?></a>",
       "<a> error: reserved processing instruction target at offset 3"},
      {"target run into its data", "<a><?pi'x?></a>",
       "<a> error: bad processing instruction at offset 3"},
      {"declaration without version", "<?xml encoding='UTF-8'?><a/>",
       "error: bad XML declaration at offset 0"},
      {"declaration out of order", "<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>",
       "error: bad XML declaration at offset 0"},
      {"declaration with version 2.0", "<?xml version='2.0'?><a/>",
       "error: bad XML declaration at offset 0"},
      {"declaration with standalone maybe", "<?xml version='1.0' standalone='maybe'?><a/>",
       "error: bad XML declaration at offset 0"},
      {"space missing between pseudo-attributes", "<?xml version='1.0'encoding='UTF-8'?><a/>",
       "error: bad XML declaration at offset 0"},
      {"US-ASCII with UTF-8 in it", "<?xml version='1.0' encoding='US-ASCII'?><a>\xC3\xA9</a>",
       "error: a byte above 0x7F in a document declared US-ASCII at offset 44"},
      {"invalid UTF-8 in a skipped place", "<a><!-- \xC3( --></a>",
       "error: invalid UTF-8 \\xC3 at offset 8"},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>", "error: invalid UTF-8 \\xED at offset 3"},
      {"raw U+FFFE", "<a>\xEF\xBF\xBE</a>", "error: U+FFFE or U+FFFF at offset 3"},
      {"NUL", std::string("<a>\0</a>", 8), "error: NUL byte at offset 3"},
      {"space before '>' of an empty-element tag", "<a x='1'/ >",
       "error: bad start tag at offset 0"},
      {"space after '</'", "<a></ a>", "<a> error: bad end tag at offset 3"},
      {"DOCTYPE inside the root", "<a><!DOCTYPE a></a>",
       "<a> error: markup declaration inside an element at offset 3"},
      {"DOCTYPE after the root", "<a/><!DOCTYPE a>",
       "<a> </a> error: DOCTYPE after the root element at offset 4"},
      {"two roots", "<a/><b/>", "<a> </a> error: more than one root element at offset 4"},
      {"text after the root", "<a/>x", "<a> </a> error: text outside the root element at offset 4"},
  });
}

// The character check reads in aligned blocks: a bad byte is found at its own offset wherever it
// falls, however the document is aligned, and a good one passes anywhere.
TEST(XmlReader, ChecksCharactersAtEveryPlace) {
  const std::string plain = "<a>" + std::string(600, 'x') + "</a>";
  std::string buffer(plain.size() + 16, ' ');
  const auto check = [&](std::size_t shift, std::size_t at, std::string_view put) {
    std::string document = plain;
    document.replace(at, put.size(), put);
    buffer.replace(shift, document.size(), document);
    return Reader(std::string_view(buffer).substr(shift, document.size())).error();
  };
  for (std::size_t shift = 0; shift < 16; ++shift) {
    for (std::size_t at = 3; at < plain.size() - 5; ++at) {
      SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(at));
      const std::string offset = " at offset " + std::to_string(at);
      EXPECT_EQ(check(shift, at, std::string_view("\0", 1)), "NUL byte" + offset);
      EXPECT_EQ(check(shift, at, "\xFF"), "invalid UTF-8 \\xFF" + offset);
      EXPECT_EQ(check(shift, at, "\xC3\xA9"), "");
    }
  }
}

TEST(XmlReader, RefusesWhatS3NeverSends) {
  // Refusals are kept apart from errors: refused() is true here, and events() prints a different
  // prefix. US-ASCII is not among them, as an earlier test reads such a document.
  expect_events({
      {"DOCTYPE", "<!DOCTYPE a><a/>",
       "refused: a document type declaration, which S3 never sends, at offset 0"},
      // The quote inside the subset's PI does not hide the rest of the document.
      {"DOCTYPE with a PI holding a quote", "<!DOCTYPE r [<?p '?>]><a/><?p '?>",
       "refused: a document type declaration, which S3 never sends, at offset 0"},
      {"Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       "refused: the encoding \"ISO-8859-1\", not UTF-8, at offset 0"},
      {"UTF-16 byte-order mark", "\xFE\xFF\0<\0a\0/\0>",
       "refused: a UTF-16 byte-order mark; only UTF-8 is read at offset 0"},
  });
}

TEST(XmlReader, NestsUpToTheLimit) {
  const auto nested = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += "<e>";
      close += "</e>";
    }
    return open + close;
  };
  const std::string deepest_document = nested(kMaxDepth);
  Reader deepest(deepest_document);
  std::size_t most = 0;
  while (deepest.next() && deepest.event() != Reader::Event::kDone) {
    most = std::max(most, deepest.depth());
  }
  EXPECT_EQ(deepest.error(), "");
  EXPECT_EQ(most, kMaxDepth);
  const std::string too_deep = events(nested(kMaxDepth + 1));
  EXPECT_EQ(too_deep.substr(too_deep.find("error")),
            "error: elements nested deeper than 256 at offset 768");
  // A leaf taken whole counts as deep as one read event by event.
  EXPECT_EQ(events(nested(kMaxDepth + 1), /*leaves=*/true), too_deep);
  EXPECT_EQ(events(deepest_document, /*leaves=*/true), events(deepest_document));
  // An element of leaves whose leaves reach the limit, and one whose leaves pass it.
  for (const std::size_t above : {kMaxDepth - 2, kMaxDepth - 1}) {
    const std::string outer = nested(above);
    const std::string document =
        outer.substr(0, outer.size() / 2) + "<a><b>1</b></a>" + outer.substr(outer.size() / 2);
    SCOPED_TRACE(above);
    EXPECT_EQ(events(document, /*leaves=*/true), events(document));
  }
}

TEST(XmlReader, DecodesReferences) {
  const struct {
    std::string_view raw;
    // An owning string because &#0; decodes to a NUL byte; that row gives its length, 4, so the
    // NUL is counted.
    std::string decoded;
  } cases[] = {
      {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
      {"&#65;&#x42;&#x1b;&#0;", std::string("AB\x1b\0", 4)},
      {"&#xe9;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) {
    // The prefix shows that decode() appends to the string and does not clear what is already
    // there.
    std::string out = "kept:";
    Reader::decode(c.raw, out);
    EXPECT_EQ(out, "kept:" + c.decoded) << c.raw;
  }
}

// A small form of the namespace flood of `make bench`: read to its end, every element counted.
TEST(XmlReader, ReadsADeclarationFloodToTheEnd) {
  std::string flood = "<r";
  // All 20,000 prefixes sit on one tag and differ, so the duplicate check has to get through them
  // all without finding any; comparing every pair would take about 200 million comparisons.
  for (int i = 0; i < 20000; ++i) flood += " xmlns:p" + std::to_string(i) + "='u'";
  flood += ">";
  for (int i = 0; i < 20000; ++i) flood += "<p" + std::to_string(i) + ":Contents/>";
  flood += "</r>";
  Reader reader(flood);
  std::size_t contents = 0;
  while (reader.next() && reader.event() != Reader::Event::kDone) {
    // The comparison adds 0 or 1. Only starts are counted, because each empty element also gives
    // an end event with the same local name.
    contents += reader.event() == Reader::Event::kStart && reader.local_name() == "Contents";
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(contents, 20000u);
}

// next_leaves takes a run of plain child leaves of the names it is given, each name once, and
// stands at the last one's end; anything else is next()'s.
TEST(XmlReader, NextLeavesTakesARunOfPlainLeaves) {
  struct RunCase {
    std::string_view document;
    std::string taken;
    std::string after;  // the event next() reads then
  };
  const RunCase cases[] = {
      {"<r><a>x&amp;y</a></r>", "a'x&amp;y'&", "</r>"},
      {"<r><a></a></r>", "a''", "</r>"},
      {"<r><a>1</a><b>2&amp;</b><c/></r>", "a'1' b'2&amp;'&", "<c>"},
      {"<r><a>1</a><b>2</b><c>3</c><e>4</e><Key>5</Key></r>", "a'1' b'2' c'3' e'4' Key'5'", "</r>"},
      {"<r><c>1</c><a>2</a><Key>4</Key><b>5</b></r>", "c'1' a'2' Key'4' b'5'", "</r>"},
      {"<r><a>1</a><b>2</b><a>3</a></r>", "a'1' b'2'", "<a>"},
      {"<r><b>1</b><a>2</a><b>3</b></r>", "b'1' a'2'", "<b>"},
      {"<r><a>1</a><a>2</a></r>", "a'1'", "<a>"},
      {"<r><a>1</a><b >2</b></r>", "a'1'", "<b>"},
      {"<r><a>1</a><bb>2</bb></r>", "a'1'", "<bb>"},
      {"<r><a>1</a><b>2</b ></r>", "a'1'", "<b>"},
      {"<r><a>1</a><b>x<i/></b></r>", "a'1'", "<b>"},
      {"<r><p:a>x</p:a></r>", "", "<p:a=a>"},
      {"<r><z>1</z></r>", "", "<z>"},
      {"<r><Keys>1</Keys><Ke>2</Ke></r>", "", "<Keys>"},
      {"<r><a/></r>", "", "<a>"},
      {"<r><a b='1'>x</a></r>", "", "<a>"},
      {"<r><a >x</a></r>", "", "<a>"},
      {"<r><a>x</a ></r>", "", "<a>"},
      {"<r><a>x<!--c--></a></r>", "", "<a>"},
      {"<r><ab>x</a></r>", "", "<ab>"},
      {"<r><a>x</b></r>", "", "<a>"},
      {"<r><a>x</r>", "", "<a>"},
      {"<r>t<a>1</a></r>", "", "'t'"},
      {"<r><a>&lt;&gt;&amp;&quot;&apos;</a><b>&#65;</b></r>", "a'&lt;&gt;&amp;&quot;&apos;'&",
       "<b>"},
      {"<r><a>1</a><b>x]y</b></r>", "a'1'", "<b>"},
      {"<r><a>&am;</a></r>", "", "<a>"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.document);
    Reader reader(c.document);
    ASSERT_TRUE(reader.next());  // <r>
    Reader::Leaf leaves[kLeafNames.size()];
    const std::vector<std::size_t> order =
        in_document_order(reader.next_leaves(kLeafNames, leaves), leaves);
    std::string taken;
    for (const std::size_t i : order) {
      taken += (taken.empty() ? "" : " ") + std::string(kLeafNames[i].name) + "'" +
               std::string(leaves[i].text) + "'" + (leaves[i].references ? "&" : "");
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(reader.depth(), 1u);
    if (!order.empty()) {
      EXPECT_EQ(reader.event(), Reader::Event::kEnd);
      EXPECT_EQ(reader.name(), kLeafNames[order.back()].name);
      EXPECT_EQ(reader.local_name(), kLeafNames[order.back()].name);
      EXPECT_EQ(reader.text(), leaves[order.back()].text);
    }
    EXPECT_EQ(next_event(reader), c.after);
    EXPECT_EQ(events(c.document, /*leaves=*/true), events(c.document));
  }
  // At the root, and where an element still owes its end, there is no child to take.
  Reader::Leaf leaves[kLeafNames.size()];
  Reader root("<a>x</a>");
  EXPECT_EQ(root.next_leaves(kLeafNames, leaves), 0u);
  Reader empty("<r><a/><b>x</b></r>");
  ASSERT_TRUE(empty.next() && empty.next());  // <r> <a/>
  EXPECT_EQ(empty.next_leaves(kLeafNames, leaves), 0u);
  // A leaf that is not well-formed ends the run, and next() stops at it.
  Reader bad("<r><a>1</a><b>&x;</b></r>");
  ASSERT_TRUE(bad.next());
  EXPECT_EQ(bad.next_leaves(kLeafNames, leaves), 1u);
  EXPECT_EQ(bad.error(), "");
  ASSERT_TRUE(bad.next());  // <b>
  EXPECT_FALSE(bad.next());
  EXPECT_EQ(bad.error(), "unknown entity &x; at offset 14");
  // A name's end tag and the next one's start tag are one tag only where both fit in one.
  constexpr auto kLong = Reader::in_order<3>({"ChecksumAlgorithm", "ChecksumType", "Size"});
  static_assert(!kLong[0].paired && kLong[1].paired && !kLong[2].paired);
  Reader::Leaf long_leaves[3];
  Reader long_names(
      "<r><ChecksumAlgorithm>x</ChecksumAlgorithm><ChecksumType>y</ChecksumType><Size>1</Size>"
      "<ChecksumType>z</ChecksumType></r>");
  ASSERT_TRUE(long_names.next());
  EXPECT_EQ(long_names.next_leaves(kLong, long_leaves), 7u);
  EXPECT_EQ(std::string(long_leaves[0].text) + std::string(long_leaves[1].text) +
                std::string(long_leaves[2].text),
            "xy1");
  EXPECT_EQ(next_event(long_names), "<ChecksumType>");
}

// next_element takes an element's plain start tag or empty-element tag with the name it is
// given, the run of plain leaves in it and its plain end tag after them; anything else is
// next()'s.
TEST(XmlReader, NextElementTakesAPlainElementOfLeaves) {
  struct ElementCase {
    std::string_view document;
    std::size_t taken;  // bit i for kLeafNames[i] ("a" 1, "b" 2, "c" 4), or kNone
    bool closed;
    std::string after;  // the event next() reads then
  };
  const ElementCase cases[] = {
      {"<r><a><b>1</b><c>2&amp;</c></a></r>", 0b110, true, "</r>"},
      {"<r><a/></r>", 0, true, "</r>"},
      {"<r><a></a><a/></r>", 0, true, "<a>"},
      {"<r><a><b>1</b><b>2</b></a></r>", 0b10, false, "<b>"},
      {"<r><a><b>1</b><x/></a></r>", 0b10, false, "<x>"},
      {"<r><a><b>1</b></a ></r>", 0b10, false, "</a>"},
      {"<r><a> <b>1</b></a></r>", 0, false, "' '"},
      {"<r><a><b>&x;</b></a></r>", 0, false, "<b>"},
      {"<r><a><a>1</a></a></r>", 0b1, true, "</r>"},
      {"<r><a b='1'></a></r>", kNone, false, "<a>"},
      {"<r><a ></a></r>", kNone, false, "<a>"},
      {"<r><a /></r>", kNone, false, "<a>"},
      {"<r><ab></ab></r>", kNone, false, "<ab>"},
      {"<r><p:a></p:a></r>", kNone, false, "<p:a=a>"},
      {"<r></r>", kNone, false, "</r>"},
      {"<r>t<a></a></r>", kNone, false, "'t'"},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.document);
    Reader reader(c.document);
    ASSERT_TRUE(reader.next());  // <r>
    Reader::Leaf leaves[kLeafNames.size()];
    const std::size_t n = reader.next_element(kLeafNames[0], kLeafNames, leaves);
    EXPECT_EQ(n, c.taken);
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(reader.depth(), n == kNone || c.closed ? 1u : 2u);
    if (n != kNone) {
      const bool at_leaf = n > 0 && !c.closed;
      EXPECT_EQ(reader.event(), at_leaf || c.closed ? Reader::Event::kEnd : Reader::Event::kStart);
      EXPECT_EQ(reader.local_name(),
                at_leaf ? kLeafNames[in_document_order(n, leaves).back()].name : "a");
    }
    EXPECT_EQ(next_event(reader), c.after);
    EXPECT_EQ(events(c.document, /*leaves=*/true), events(c.document));
  }
  // Not the root, not a second one after it, and nothing cut short.
  Reader::Leaf leaves[kLeafNames.size()];
  Reader root("<a></a><a></a>");
  EXPECT_EQ(root.next_element(kLeafNames[0], kLeafNames, leaves), kNone);
  ASSERT_TRUE(root.next() && root.next());  // <a> </a>
  EXPECT_EQ(root.next_element(kLeafNames[0], kLeafNames, leaves), kNone);
  EXPECT_FALSE(root.next());
  EXPECT_EQ(root.error(), "more than one root element at offset 7");
  for (const std::string_view cut : {"<r><a", "<r><a/", "<r><a><b>1</b></a", "<r><a><b>1</b><c",
                                     "<r><a><b>1</b><c>", "<r><a><b>1</b></"}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(events(cut, /*leaves=*/true), events(cut));
  }
}

// next_end takes the open element's end tag written plainly, and nothing else.
TEST(XmlReader, NextEndTakesOnlyThePlainEndTagOfTheOpenElement) {
  struct EndCase {
    std::string_view document;
    bool taken;
  };
  const EndCase cases[] = {
      {"<r><a></a></r>", true},     {"<r><a></a ></r>", false}, {"<r><a></b></r>", false},
      {"<r><a></ab></r>", false},   {"<r><a>x</a></r>", false}, {"<r><ab></a></r>", false},
      {"<r><p:a></p:a></r>", true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.document);
    Reader reader(c.document);
    ASSERT_TRUE(reader.next() && reader.next());  // <r> <a>
    EXPECT_EQ(reader.next_end(), c.taken);
    EXPECT_EQ(reader.depth(), c.taken ? 1u : 2u);
    if (c.taken) {
      EXPECT_EQ(reader.event(), Reader::Event::kEnd);
      EXPECT_EQ(reader.local_name(), "a");
    }
    EXPECT_EQ(events(c.document, /*leaves=*/true), events(c.document));
  }
  // An empty-element tag owes its end, which next() gives; after the root there is none.
  Reader empty("<r><a/></r>");
  ASSERT_TRUE(empty.next() && empty.next());  // <r> <a/>
  EXPECT_FALSE(empty.next_end());
  Reader done("<r></r>");
  ASSERT_TRUE(done.next() && done.next_end());
  EXPECT_FALSE(done.next_end());
}

// A name that begins like one met before is read whole, not taken for it.
TEST(XmlReader, NamesLikeEarlierOnesAreTheirOwn) {
  std::string repeated;
  // The second round matters: by then every name has been met, and each must be recognised as
  // itself although "Key" begins three of the others and "Ke" begins them all.
  for (int i = 0; i < 2; ++i) repeated += "<Key/><Keys/><Ke/><Key:a/><Key-/>";
  EXPECT_EQ(events("<r>" + repeated + "</r>"),
            "<r> <Key> </Key> <Keys> </Keys> <Ke> </Ke> <Key:a=a> </Key:a> <Key-> </Key-> "
            "<Key> </Key> <Keys> </Keys> <Ke> </Ke> <Key:a=a> </Key:a> <Key-> </Key-> </r> done");
}

}  // namespace
}  // namespace s3::xml
