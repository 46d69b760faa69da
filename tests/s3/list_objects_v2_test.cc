// SPDX-License-Identifier: Apache-2.0
#include "s3/list_objects_v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/collect.h"

namespace s3 {
namespace {

using corvane_test::collect_page;
using corvane_test::ObjectEntry;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests the query, the listing parser and the error-body parser of the ListObjectsV2 call. Bodies
// come from data files, read here as raw bytes, or from small builders that wrap a fragment in a
// full page. collect_page runs the parser and gathers its entries, so that most tests compare
// whole vectors, while one test watches the visitor calls directly. Expected texts include byte
// offsets that count from the start of the wrapped page, so changing a builder shifts them. A file
// that can't be opened is reported here, and the test goes on with empty content.
std::string read_data(std::string_view name) {
  const std::string path = std::string(CORVANE_TEST_DATA) + "/xml/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A namespaced ListBucketResult around `inner`.
std::string page(std::string_view inner) {
  // What precedes inner takes 167 bytes: 39 for the declaration and its line feed, 66 for the root
  // tag, 19 for Name, 22 for Prefix and 21 for MaxKeys. The offsets expected further down build on
  // this number.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>bucket</Name><Prefix>logs/</Prefix><MaxKeys>50</MaxKeys>" +
         std::string(inner) + "</ListBucketResult>";
}

// A page with one Contents entry holding `fields`.
std::string one_entry(std::string_view fields) {
  // The opening tag adds 10 bytes, so the fields start at offset 177 of the body.
  return page("<Contents>" + std::string(fields) + "</Contents>");
}

std::string key_entry(std::string_view key_xml) {
  // The key comes first in the entry, so its text starts at offset 182. The other two fields are
  // valid, which leaves the key as the only thing that can go wrong.
  return one_entry("<Key>" + std::string(key_xml) +
                   "</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
                   "<Size>1</Size>");
}

// Takes optionals so that a test can tell a field that is absent (nullopt) from one that is
// present but empty.
ObjectEntry entry(std::optional<std::string> key, std::optional<DateTime> last_modified,
                  std::optional<std::int64_t> size) {
  return ObjectEntry{std::move(key), last_modified, size};
}

// Seconds since the Unix epoch, then nanoseconds.
constexpr DateTime kSampleTime{1255369830, 0};  // 2009-10-12T17:50:30.000Z

// ---------------------------------------------------------------------------------------------
// The request query

TEST(ListObjectsV2Query, SendsListTypeThenSetParametersInOrder) {
  struct Case {
    std::string_view name;
    ListObjectsV2Request request;
    std::vector<QueryParam> expected;
  };
  const Case cases[] = {
      {"first page",
       {"bucket", "logs/", 50, std::nullopt},
       {{"list-type", "2"}, {"prefix", "logs/"}, {"max-keys", "50"}}},
      {"later page",
       {"bucket", "logs/", 50, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="},
       {{"list-type", "2"},
        {"prefix", "logs/"},
        {"max-keys", "50"},
        {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}}},
      {"nothing set", {"bucket", std::nullopt, std::nullopt, std::nullopt}, {{"list-type", "2"}}},
      // A set but empty prefix is still sent: "set" is the caller's decision, not ours.
      {"empty prefix",
       {"bucket", "", std::nullopt, std::nullopt},
       {{"list-type", "2"}, {"prefix", ""}}},
      {"prefix kept raw (the signer encodes)",
       {"bucket", "a b/&=+\xC3\xA9", 1000, std::nullopt},
       {{"list-type", "2"}, {"prefix", "a b/&=+\xC3\xA9"}, {"max-keys", "1000"}}},
      {"token without prefix",
       {"bucket", std::nullopt, 50, "t"},
       {{"list-type", "2"}, {"max-keys", "50"}, {"continuation-token", "t"}}},
  };
  // Each query is also written over the one before it, longer or shorter, as a listing does.
  std::vector<QueryParam> reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QueryParam> fresh;
    list_objects_v2_query(c.request, fresh);
    EXPECT_EQ(fresh, c.expected);
    list_objects_v2_query(c.request, reused);
    EXPECT_EQ(reused, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Successful pages

TEST(ParseListObjectsV2, ParsesReferenceSamplePage) {
  const auto parsed = collect_page(read_data("list_reference_sample.xml"));
  ASSERT_TRUE(parsed) << parsed.error().description;
  // The second entry covers two traps: its key holds a plain ampersand after decoding, and its
  // size of 5368709120 doesn't fit in 32 bits. Its time is the last second of 29 February 2024.
  const std::vector<ObjectEntry> expected = {
      entry("logs/a.txt", kSampleTime, 434234),
      entry("logs/b & c.txt", DateTime{1709251199, 0}, 5368709120),
  };
  EXPECT_EQ(parsed->contents, expected);
  EXPECT_EQ(parsed->next_continuation_token, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
}

TEST(ParseListObjectsV2, ParsesFiftyEntriesInDocumentOrder) {
  const auto parsed = collect_page(read_data("list_page_50.xml"));
  ASSERT_TRUE(parsed) << parsed.error().description;
  // Stops the test here when entries are missing, since the loop below indexes all fifty.
  ASSERT_EQ(parsed->contents.size(), 50u);
  // Entry i: logs/2024/03/object-<i>.json, 2024-03-01T10:<i>:<i>.<i>Z, size i * 1000003.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::string two_digits = (i < 10 ? "0" : "") + std::to_string(i);
    // Minute and second are both i, which makes 61 * i seconds after 10:00:00, and the fraction is
    // i milliseconds. Entry 7 is thus 1709287200 + 427 seconds and 7000000 nanoseconds, with a
    // size of 7000021. As every entry differs in all three fields, a swapped or shifted one can't
    // go unnoticed.
    const ObjectEntry expected =
        entry("logs/2024/03/object-" + two_digits + ".json",
              DateTime{1709287200 + i * 61, static_cast<std::uint32_t>(i) * 1000000u},
              std::int64_t{i} * 1000003);
    EXPECT_EQ(parsed->contents[static_cast<std::size_t>(i)], expected);
  }
  EXPECT_EQ(parsed->next_continuation_token,
            "1Ms3cmBB0H2AvOb/nWqDV9ZF7fB0QFb0e1R3n4XtUqDY0i+9DcmwQFDo9jlpkSNW6");
}

// Leaves written plainly are taken in one step; with a space in every end tag the same page
// takes the general path. Both must read the same.
TEST(ParseListObjectsV2, PlainAndSpacedEndTagsReadTheSame) {
  // Turns </Key> into </Key >, which XML allows, and works on its own copy of the body. The search
  // goes on two bytes after each "</", so no end tag is handled twice. Each "</" in a body needs a
  // ">" after it, as inserting at npos would throw; a "</" inside CDATA would be changed too, so
  // no case has one.
  const auto spaced = [](std::string body) {
    for (std::size_t at = body.find("</"); at != std::string::npos; at = body.find("</", at + 2)) {
      const std::size_t close = body.find('>', at);
      body.insert(close, " ");
    }
    return body;
  };
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"reference sample", read_data("list_reference_sample.xml")},
      {"fifty entries", read_data("list_page_50.xml")},
      {"references, CDATA and an empty key",
       page("<Contents><Key>a&amp;b<![CDATA[<c>]]>&#x1b;</Key><Size>1</Size></Contents>"
            "<Contents><Key></Key><LastModified>2009-10-12T17:50:30Z</LastModified></Contents>"
            "<NextContinuationToken>t&#43;</NextContinuationToken>")},
      {"a field that holds an element", one_entry("<Key>a<b>c</b></Key>")},
      {"a size that does not parse", one_entry("<Key>k</Key><Size>1x</Size>")},
      {"a key that is not UTF-8", key_entry("\xC3")},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const auto plain = collect_page(body);
    const auto other = collect_page(spaced(body));
    // The two ways of reading must agree on acceptance first; only then is it known whether to
    // compare pages or errors.
    ASSERT_EQ(bool(plain), bool(other));
    if (plain) {
      EXPECT_EQ(plain->contents, other->contents);
      EXPECT_EQ(plain->next_continuation_token, other->next_continuation_token);
    } else {
      // The spaces move what follows them, so offsets may differ.
      const auto without_offset = [](const std::string& text) {
        // When there is no offset in the text, find returns npos and substr keeps the whole of it.
        return text.substr(0, text.find(" at offset "));
      };
      EXPECT_EQ(without_offset(plain.error().description),
                without_offset(other.error().description));
    }
  }
}

TEST(ParseListObjectsV2, PageWithoutContentsIsEmpty) {
  const auto parsed = collect_page(read_data("list_no_contents.xml"));
  ASSERT_TRUE(parsed) << parsed.error().description;
  EXPECT_TRUE(parsed->contents.empty());
  // No token element gives nullopt, not an empty string. An empty listing is a valid page and no
  // error.
  EXPECT_EQ(parsed->next_continuation_token, std::nullopt);
}

// Elements are known by their local name, as the AWS SDKs know them: whatever namespace a
// server puts them in, and whether or not it declares their prefix.
TEST(ParseListObjectsV2, ElementsAreKnownByLocalNameInAnyNamespace) {
  // One entry with the key k, written in many ways. The parser doesn't resolve namespaces: it
  // drops the prefix and compares what remains, so undeclared prefixes, foreign URIs and repeated
  // declarations all lead to the same entry.
  const std::string_view bodies[] = {
      "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Contents><Key>k</Key>"
      "</Contents></ListBucketResult>",
      "<s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:Contents>"
      "<s3:Key>k</s3:Key></s3:Contents></s3:ListBucketResult>",
      // A prefixed root with unprefixed children: the children are in no namespace.
      "<s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Contents>"
      "<Key>k</Key></Contents></s3:ListBucketResult>",
      // Declared further down, and with a character reference in the URI.
      "<ListBucketResult><Contents xmlns:a=\"http&#x3a;//s3.amazonaws.com/doc/2006-03-01/\">"
      "<a:Key>k</a:Key></Contents></ListBucketResult>",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<ListBucketResult>\r\n<Contents><Key>k</Key>"
      "</Contents>\r\n</ListBucketResult>\r\n",
      "<!-- served by a proxy --><ListBucketResult><Contents><Key>k</Key></Contents>"
      "</ListBucketResult><!-- end -->",
      // s3rver's namespace.
      "<ListBucketResult xmlns=\"http://doc.s3.amazonaws.com/2006-03-01/\"><Contents><Key>k</Key>"
      "</Contents></ListBucketResult>",
      "<ListBucketResult xmlns=\"urn:example\"><Contents xmlns=\"urn:other\"><Key>k</Key>"
      "</Contents></ListBucketResult>",
      "<ListBucketResult xmlns=\"HTTP://S3.AMAZONAWS.COM/doc/2006-03-01/\"><Contents><Key>k</Key>"
      "</Contents></ListBucketResult>",
      // Prefixes bound nowhere, or to no namespace.
      "<s3:ListBucketResult><s3:Contents><s3:Key>k</s3:Key></s3:Contents></s3:ListBucketResult>",
      "<ListBucketResult xmlns:x=\"\"><x:Contents><Key>k</Key></x:Contents></ListBucketResult>",
      // xmlns attributes are attributes: the same prefix may be declared twice on one element.
      "<ListBucketResult xmlns=\"a\" xmlns:p=\"a\" xmlns:q=\"a\"><p:Contents><q:Key>k</q:Key>"
      "</p:Contents></ListBucketResult>",
  };
  for (const std::string_view body : bodies) {
    SCOPED_TRACE(body);
    const auto parsed = collect_page(body);
    ASSERT_TRUE(parsed) << parsed.error().description;
    // Also shows that time and size stay unset, so nothing in the surrounding markup was taken for
    // a field.
    EXPECT_EQ(parsed->contents, std::vector<ObjectEntry>{entry("k", std::nullopt, std::nullopt)});
  }
}

TEST(ParseListObjectsV2, PrefixedElementsCountByLocalNameAndTheFirstWins) {
  // The prefix is no part of the match, so the first element of each local name counts.
  const auto parsed = collect_page(
      page("<x:NextContinuationToken xmlns:x=\"urn:x\">first</x:NextContinuationToken>"
           "<Contents xmlns=\"urn:x\"><Key>a</Key></Contents>"
           "<Contents><x:Key xmlns:x=\"urn:x\">b</x:Key><Key>not this</Key>"
           "<LastModified xmlns=\"urn:x\">2009-10-12T17:50:30.000Z</LastModified><Size>7</Size>"
           "<y:Size>bad</y:Size><x:y:Size>8</x:y:Size><Sizes>9</Sizes></Contents>"
           "<NextContinuationToken>second</NextContinuationToken>"));
  ASSERT_TRUE(parsed) << parsed.error().description;
  // In the second entry x:Key comes before Key and wins. The text "bad" in y:Size is never parsed,
  // because the size 7 was already found. The name x:y:Size is cut at its first colon and leaves
  // y:Size, which is no Size, and Sizes matches only in part, so neither counts.
  const std::vector<ObjectEntry> expected = {entry("a", std::nullopt, std::nullopt),
                                             entry("b", kSampleTime, 7)};
  EXPECT_EQ(parsed->contents, expected);
  EXPECT_EQ(parsed->next_continuation_token, "first");
}

TEST(ParseListObjectsV2, DecodesReferencesAndKeepsRawCharactersInKeys) {
  struct Case {
    std::string_view name;
    std::string key_xml;
    std::string expected;
  };
  // The reader is more lenient than XML 1.0, which forbids references such as &#x1b; or &#0; and
  // asks for line ends to be normalised. Object keys can hold such characters, and a key that came
  // out changed would name another object. The expected strings with a NUL carry an explicit
  // length, since a literal alone would stop at it.
  const Case cases[] = {
      {"plain", "logs/a.txt", "logs/a.txt"},
      {"ampersand", "a&amp;b", "a&b"},
      {"angle brackets", "&lt;x&gt;", "<x>"},
      {"quotes", "&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
      {"escape as S3 writes it", "a&#x1b;[31mred", "a\x1b[31mred"},
      {"backspace", "&#x8;", "\b"},
      {"NUL reference", "a&#0;b", std::string("a\0b", 3)},
      {"NUL hex reference", "&#x0;", std::string("\0", 1)},
      {"decimal reference", "&#65;&#10;", "A\n"},
      {"upper-case hex digits", "&#x1B;&#x1F600;", "\x1b\xF0\x9F\x98\x80"},
      {"leading zeros", "&#x00000041;&#00066;", "AB"},
      {"astral decimal", "&#128512;", "\xF0\x9F\x98\x80"},
      {"two-byte reference", "&#xe9;", "\xC3\xA9"},
      {"U+FFFF", "&#xFFFF;", "\xEF\xBF\xBF"},
      {"U+10FFFF", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"DEL", "&#x7f;", "\x7f"},
      {"raw tab", "a\tb", "a\tb"},
      {"raw LF", "a\nb", "a\nb"},
      {"raw CR kept, not normalised", "a\rb\r\n", "a\rb\r\n"},
      {"raw 0x01", "a\x01z", "a\x01z"},
      {"raw UTF-8", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80",
       "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"only a space", " ", " "},
      {"only whitespace", " \t\n ", " \t\n "},
      {"surrounding spaces kept", "  a  ", "  a  "},
      {"raw greater-than", "a>b", "a>b"},
      {"CDATA verbatim", "<![CDATA[a&amp;<b>]]>", "a&amp;<b>"},
      {"text, CDATA, text", "x&amp;<![CDATA[&#1;]]>&lt;y", "x&&#1;<y"},
      {"whitespace around CDATA", " <![CDATA[x]]> ", " x "},
      {"comment splits text", "a<!-- note -->b&amp;c", "ab&c"},
      {"processing instruction skipped", "a<?pi data?>b", "ab"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each key is tested inside a complete entry, so the text must end exactly at its end tag;
    // time and size follow it.
    const auto parsed = collect_page(key_entry(c.key_xml));
    ASSERT_TRUE(parsed) << parsed.error().description;
    // The index on the next line needs exactly one entry.
    ASSERT_EQ(parsed->contents.size(), 1u);
    EXPECT_EQ(parsed->contents[0].key, c.expected);
  }
}

TEST(ParseListObjectsV2, EmptyKeyElementIsPresentAndEmpty) {
  // A self-closing tag and an open and close pair mean the same in XML. The result must be an
  // empty string, as nullopt would say that the server sent no key at all.
  for (const std::string_view fields : {"<Key/>", "<Key></Key>", "<Key />"}) {
    SCOPED_TRACE(fields);
    const auto parsed = collect_page(one_entry(fields));
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(parsed->contents, std::vector<ObjectEntry>{entry("", std::nullopt, std::nullopt)});
  }
}

TEST(ParseListObjectsV2, AbsentFieldsAreUnsetAndTheEntryIsKept) {
  constexpr std::string_view kKey = "<Key>k</Key>";
  constexpr std::string_view kTime = "<LastModified>2009-10-12T17:50:30.000Z</LastModified>";
  constexpr std::string_view kSize = "<Size>7</Size>";
  // Copies as std::string, because two string_views can't be joined with +.
  const std::string s_key(kKey), s_time(kTime), s_size(kSize);
  struct Case {
    std::string_view name;
    std::string fields;
    ObjectEntry expected;
  };
  // Fields are taken only from the direct children of Contents, so the Key inside Owner doesn't
  // count. The first of a repeated field decides and later ones aren't even parsed: a second Size
  // of "x" would otherwise make the page fail.
  const Case cases[] = {
      {"all three", s_key + s_time + s_size, entry("k", kSampleTime, 7)},
      {"no Key", s_time + s_size, entry(std::nullopt, kSampleTime, 7)},
      {"no LastModified", s_key + s_size, entry("k", std::nullopt, 7)},
      {"no Size", s_key + s_time, entry("k", kSampleTime, std::nullopt)},
      {"none of them", "<ETag>&quot;x&quot;</ETag><StorageClass>STANDARD</StorageClass>",
       entry(std::nullopt, std::nullopt, std::nullopt)},
      {"empty Contents", "", entry(std::nullopt, std::nullopt, std::nullopt)},
      {"any order", s_size + s_time + s_key, entry("k", kSampleTime, 7)},
      {"first of a repeated field counts", s_key + "<Key>other</Key><Size>7</Size><Size>x</Size>",
       entry("k", std::nullopt, 7)},
      {"unknown and nested elements ignored",
       "<Owner><ID>abc</ID><Key>not this</Key></Owner><ChecksumAlgorithm>CRC32</ChecksumAlgorithm>"
       "<ChecksumAlgorithm>SHA256</ChecksumAlgorithm><RestoreStatus><IsRestoreInProgress>false"
       "</IsRestoreInProgress></RestoreStatus><Future attr=\"1\">x</Future>" +
           s_key,
       entry("k", std::nullopt, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = collect_page(one_entry(c.fields));
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(parsed->contents, std::vector<ObjectEntry>{c.expected});
  }
}

TEST(ParseListObjectsV2, EntriesWithoutFieldsKeepTheirPlace) {
  // Plain and prefixed, empty and not, in turn: each is read alike wherever it stands.
  const auto parsed = collect_page(
      page("<Contents><Key>a</Key></Contents><Contents/><p:Contents/><Contents><Size>3</Size>"
           "</Contents><p:Contents><Key>b</Key></p:Contents><Contents/><Contents><Key>c</Key>"
           "</Contents>"));
  ASSERT_TRUE(parsed) << parsed.error().description;
  const std::vector<ObjectEntry> expected = {entry("a", std::nullopt, std::nullopt),
                                             entry(std::nullopt, std::nullopt, std::nullopt),
                                             entry(std::nullopt, std::nullopt, std::nullopt),
                                             entry(std::nullopt, std::nullopt, 3),
                                             entry("b", std::nullopt, std::nullopt),
                                             entry(std::nullopt, std::nullopt, std::nullopt),
                                             entry("c", std::nullopt, std::nullopt)};
  EXPECT_EQ(parsed->contents, expected);
}

TEST(ParseListObjectsV2, LastModifiedKeepsSubsecondPrecision) {
  struct Case {
    std::string_view text;
    DateTime expected;
  };
  const Case cases[] = {
      {"2009-10-12T17:50:30Z", {1255369830, 0}},
      {"2009-10-12T17:50:30.5Z", {1255369830, 500000000}},
      {"2009-10-12T17:50:30.123Z", {1255369830, 123000000}},
      {"2009-10-12T17:50:30.123456789Z", {1255369830, 123456789}},
      {"1969-12-31T23:59:59.250Z", {-1, 250000000}},
      {"2009-10-12T17&#x3a;50:30&#46;5Z", {1255369830, 500000000}},
  };
  // Alone, and in an entry with all three fields, as S3 writes them.
  for (const Case& c : cases) {
    const std::string field = "<LastModified>" + std::string(c.text) + "</LastModified>";
    for (const std::string& fields : {field, "<Key>k</Key>" + field + "<Size>1</Size>"}) {
      SCOPED_TRACE(fields);
      const auto parsed = collect_page(one_entry(fields));
      ASSERT_TRUE(parsed) << parsed.error().description;
      ASSERT_EQ(parsed->contents.size(), 1u);
      EXPECT_EQ(parsed->contents[0].last_modified, c.expected);
    }
  }
}

TEST(ParseListObjectsV2, SizeIsASigned64BitInteger) {
  struct Case {
    std::string_view text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"9", 9},
      {"10", 10},
      {"434234", 434234},
      {"1234567", 1234567},
      {"98765432", 98765432},
      {"99999999", 99999999},    // the most digits added up in one word
      {"100000000", 100000000},  // and one more
      {"5368709120", 5368709120},
      {"-1", -1},
      {"-0", 0},
      {"007", 7},
      {"999999999999999999", 999999999999999999},    // the most digits added up directly
      {"1000000000000000000", 1000000000000000000},  // and one more
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"&#x34;2", 42},
  };
  // Alone, and in an entry with all three fields, as S3 writes them.
  for (const Case& c : cases) {
    const std::string field = "<Size>" + std::string(c.text) + "</Size>";
    const std::string whole =
        "<Key>k</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>" + field;
    for (const std::string& fields : {field, whole}) {
      SCOPED_TRACE(fields);
      const auto parsed = collect_page(one_entry(fields));
      ASSERT_TRUE(parsed) << parsed.error().description;
      ASSERT_EQ(parsed->contents.size(), 1u);
      EXPECT_EQ(parsed->contents[0].size, c.expected);
    }
  }
}

TEST(ParseListObjectsV2, NextContinuationTokenDistinguishesAbsentFromEmpty) {
  struct Case {
    std::string_view name;
    std::string inner;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent", "<IsTruncated>false</IsTruncated>", std::nullopt},
      {"absent although truncated", "<IsTruncated>true</IsTruncated>", std::nullopt},
      {"self-closing", "<IsTruncated>true</IsTruncated><NextContinuationToken/>", ""},
      {"open and close", "<NextContinuationToken></NextContinuationToken>", ""},
      {"present although not truncated",
       "<IsTruncated>false</IsTruncated><NextContinuationToken>abc=</NextContinuationToken>",
       "abc="},
      {"after the entries",
       "<Contents><Key>k</Key></Contents><NextContinuationToken>t+/=</NextContinuationToken>",
       "t+/="},
      {"references decoded", "<NextContinuationToken>a&amp;b&#x2F;</NextContinuationToken>",
       "a&b/"},
      {"first one counts",
       "<NextContinuationToken>one</NextContinuationToken><NextContinuationToken>two"
       "</NextContinuationToken>",
       "one"},
      {"first one counts, plain before CDATA",
       "<NextContinuationToken>one</NextContinuationToken><NextContinuationToken><![CDATA[two]]>"
       "</NextContinuationToken>",
       "one"},
      {"first one counts, CDATA before plain",
       "<NextContinuationToken><![CDATA[one]]></NextContinuationToken><NextContinuationToken>two"
       "</NextContinuationToken>",
       "one"},
      {"request token echo is not the next token",
       "<ContinuationToken>old</ContinuationToken><IsTruncated>true</IsTruncated>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = collect_page(page(c.inner));
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(parsed->next_continuation_token, c.expected);
  }
}

TEST(ParseListObjectsV2, IgnoresCommonPrefixesAndOtherTopLevelElements) {
  const auto parsed = collect_page(page(
      "<KeyCount>1</KeyCount><IsTruncated>maybe</IsTruncated><Delimiter>/</Delimiter>"
      "<EncodingType>url</EncodingType><CommonPrefixes><Prefix>logs/sub/</Prefix></CommonPrefixes>"
      "<Contents><Key>logs/a</Key></Contents><CommonPrefixes><Prefix>logs/x/</Prefix>"
      "</CommonPrefixes><StartAfter>&amp;</StartAfter>"));
  ASSERT_TRUE(parsed) << parsed.error().description;
  // The only entry is the one from Contents. IsTruncated holds "maybe" and still causes no error,
  // which shows that its value isn't read, and the Prefix elements inside CommonPrefixes don't
  // turn into keys.
  EXPECT_EQ(parsed->contents,
            std::vector<ObjectEntry>{entry("logs/a", std::nullopt, std::nullopt)});
}

// S3 sends neither; each could make the page say something else to another reader.
TEST(ParseListObjectsV2, RefusesADoctypeAndEncodingsOtherThanUtf8) {
  // The key ends in a two-byte é, so the bytes would mean something else in Latin-1 and are not
  // allowed in US-ASCII.
  const std::string listing =
      "<ListBucketResult><Contents><Key>caf\xC3\xA9</Key></Contents></ListBucketResult>";
  // Offsets point at the construct that is refused. A DOCTYPE after the 21 bytes of the XML
  // declaration is reported at 21. In the US-ASCII document the declaration takes 41 bytes, the
  // three start tags 33 and "caf" another 3, so the first byte above 0x7F is at 77.
  const struct {
    std::string_view name;
    std::string body;
    std::string_view description;
  } cases[] = {
      {"DOCTYPE without entity use",
       "<?xml version=\"1.0\"?><!DOCTYPE ListBucketResult [<!ENTITY e \"expanded\">]>" + listing,
       "refused XML: a document type declaration, which S3 never sends, at offset 21"},
      // A quote inside a processing instruction of the internal subset.
      {"DOCTYPE that hides a listing", "<!DOCTYPE r [<?p '?>]>" + listing + "<?p '?>",
       "refused XML: a document type declaration, which S3 never sends, at offset 0"},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + listing,
       "refused XML: the encoding \"ISO-8859-1\", not UTF-8, at offset 0"},
      {"UTF-16 declared", "<?xml version='1.0' encoding='utf-16'?>" + listing,
       "refused XML: the encoding \"utf-16\", not UTF-8, at offset 0"},
      {"UTF-16 byte-order mark", "\xFF\xFE<\0L\0",
       "refused XML: a UTF-16 byte-order mark; only UTF-8 is read at offset 0"},
      {"US-ASCII with a byte above 0x7F", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + listing,
       "malformed XML: a byte above 0x7F in a document declared US-ASCII at offset 77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = collect_page(c.body);
    ASSERT_FALSE(parsed);
    // Compared in full and not by substring, since the wording and the offset together are what a
    // user gets to see.
    EXPECT_EQ(parsed.error().description, c.description);
  }
  // The encodings that are read, in any letter case.
  for (const std::string_view encoding : {"UTF-8", "utf-8", "Utf-8", "US-ASCII", "us-ascii"}) {
    SCOPED_TRACE(encoding);
    const auto parsed =
        collect_page("<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>" +
                     "<ListBucketResult><Contents><Key>k</Key></Contents>"
                     "</ListBucketResult>");
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(parsed->contents, std::vector<ObjectEntry>{entry("k", std::nullopt, std::nullopt)});
  }
}

// ---------------------------------------------------------------------------------------------
// Bodies that are no page

struct BadCase {
  // Used only to label a failing case in the trace; it plays no part in the check.
  std::string_view name;
  // Owns its bytes, as one case has a NUL in the middle and many are joined from the page
  // builders.
  std::string body;
  // A part of the message, chosen to tell the reason apart from others while leaving room for the
  // offset and the text around it.
  std::string_view expected_in_description;
};

// Runs each body through collect_page and expects a kResponseError with the given text. The fatal
// assertion returns from this function at the first body that is accepted, because there is no
// error to look at then, so the cases after it don't run.
void expect_response_errors(const std::vector<BadCase>& cases) {
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = collect_page(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().category, ErrorCategory::kResponseError);
    EXPECT_THAT(parsed.error().description, HasSubstr(c.expected_in_description));
  }
}

TEST(ParseListObjectsV2, RejectsBodiesThatAreNotAListing) {
  const std::string sample = read_data("list_reference_sample.xml");
  // Nested entities that would multiply: lol2 stands for ten times lol1 and each of those for ten
  // times lol, so one short key would grow to 100 copies. With more levels the growth is
  // exponential. The parser refuses the DOCTYPE and so never has to expand anything.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n]>\n"
      "<ListBucketResult><Contents><Key>&lol2;</Key></Contents></ListBucketResult>";
  // There are three kinds of refusal: an empty body, XML that is malformed or refused, and a
  // well-formed document with another root, whose name is quoted with its prefix. The root name is
  // case-sensitive and is cut at the first colon only, so a:b:ListBucketResult isn't a listing. In
  // the NUL case the root takes 19 bytes, which puts the NUL at offset 19, and the explicit length
  // of 23 keeps what follows it.
  expect_response_errors({
      {"empty", "", "empty body"},
      {"whitespace only", " \r\n\t", "empty body"},
      {"truncated", sample.substr(0, sample.size() / 2), "malformed XML: "},
      {"truncated after the root opened", "<ListBucketResult><Contents>", "malformed XML: "},
      {"mismatched end tag", "<ListBucketResult></ListBucketResul>", "malformed XML: "},
      {"error root", read_data("error_no_such_bucket.xml"),
       "expected a ListBucketResult, got <Error>"},
      {"other root", "<ListAllMyBucketsResult/>",
       "expected a ListBucketResult, got <ListAllMyBucketsResult>"},
      {"prefixed other root", "<s3:Error xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>",
       "expected a ListBucketResult, got <s3:Error>"},
      {"lower-case root", "<listbucketresult/>", "got <listbucketresult>"},
      {"local name only after the first colon", "<a:b:ListBucketResult/>",
       "got <a:b:ListBucketResult>"},
      {"well-formed HTML",
       "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head></html>",
       "refused XML: a document type declaration"},
      {"HTML", "<html><body><h1>503 Service Unavailable</h1><br></body></html>", "malformed XML: "},
      {"plain text", "Service Unavailable", "malformed XML: "},
      {"JSON", "{\"error\": \"nope\"}", "malformed XML: "},
      {"garbage bytes", "\xff\xfe\x01\x02garbage", "refused XML: a UTF-16 byte-order mark"},
      {"more garbage", "\xfe\x01\x02garbage", "malformed XML: invalid UTF-8 \\xFE at offset 0"},
      {"NUL byte", std::string("<ListBucketResult/>\0<x>", 23), "NUL byte at offset 19"},
      {"text before the root", "oops<ListBucketResult/>", "text outside the root element"},
      {"text after the root", "<ListBucketResult/>x", "text outside the root element"},
      {"two roots", "<ListBucketResult/><ListBucketResult/>", "more than one root element"},
      {"declaration only", "<?xml version=\"1.0\"?>", "malformed XML: "},
      {"billion laughs", laughs, "refused XML: a document type declaration"},
  });
}

TEST(ParseListObjectsV2, MalformedXmlNamesTheReasonAndOffset) {
  // Goes past the nesting limit of 256. The root takes 18 bytes and is the first level, 255 tags
  // of 3 bytes each fill the rest, and the next one starts at 18 + 765 = 783, the offset expected
  // below. Without a limit a hostile or broken body could nest as deep as its size allows.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  // Most offsets name the place where the faulty construct starts: </Yek> comes after 18 + 5 + 1 =
  // 24 bytes. When the document merely stops, the offset is its length, as in the 28 bytes of a
  // root and a Contents tag.
  const struct {
    std::string_view name;
    std::string body;
    std::string_view description;
  } cases[] = {
      {"mismatched end tag", "<ListBucketResult><Key>x</Yek></ListBucketResult>",
       "end tag </Yek> does not close <Key> at offset 24"},
      {"cut off", "<ListBucketResult><Contents>",
       "the document ends inside <Contents> at offset 28"},
      {"attribute without a value", "<ListBucketResult a></ListBucketResult>",
       "bad attribute at offset 19"},
      {"attribute without quotes", "<ListBucketResult a=b></ListBucketResult>",
       "bad attribute value at offset 20"},
      {"attributes run together", "<ListBucketResult a='1'b='2'/>", "bad attribute at offset 23"},
      {"name starting with a digit", "<ListBucketResult><1a/></ListBucketResult>",
       "bad start tag at offset 18"},
      {"unterminated comment", "<ListBucketResult><!-- x </ListBucketResult>",
       "unterminated comment at offset 18"},
      {"unterminated CDATA section", "<ListBucketResult><Key><![CDATA[x</Key></ListBucketResult>",
       "unterminated CDATA section at offset 23"},
      {"unterminated XML declaration", "<?xml version='1.0'<ListBucketResult/>",
       "bad XML declaration at offset 0"},
      {"unterminated processing instruction", "<ListBucketResult><?pi x</ListBucketResult>",
       "unterminated processing instruction at offset 18"},
      {"DOCTYPE inside the root", "<ListBucketResult><!DOCTYPE x></ListBucketResult>",
       "markup declaration inside an element at offset 18"},
      {"DOCTYPE after the root", "<ListBucketResult/><!DOCTYPE x>",
       "DOCTYPE after the root element at offset 19"},
      {"end tag first", "</ListBucketResult>", "end tag without a start tag at offset 0"},
      {"nesting without end", "<ListBucketResult>" + deep,
       "elements nested deeper than 256 at offset 783"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = collect_page(c.body);
    ASSERT_FALSE(parsed);
    // The prefix is added here for all cases, so the table holds just the reason and the offset.
    EXPECT_EQ(parsed.error().description, "malformed XML: " + std::string(c.description));
  }
}

TEST(ParseListObjectsV2, WellFormednessComesBeforeTheFields) {
  // A bad Size in the third entry, and an end tag that does not match further on: the
  // document's problem is the one named.
  for (const std::string_view tail :
       {"<Contents><Size>x</Size></Contents></Wrong>", "<Contents><Size>x</Size></Contents>"}) {
    SCOPED_TRACE(tail);
    const auto parsed = collect_page(page(
        "<Contents><Key>a</Key></Contents><Contents><Key>b</Key></Contents>" + std::string(tail)));
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().description, tail.ends_with("</Wrong>")
                                                ? HasSubstr("malformed XML: end tag </Wrong>")
                                                : HasSubstr("Contents #3: Size is not"));
  }
}

TEST(ParseListObjectsV2, RejectsBadReferences) {
  // Values too large for 64 bits must not wrap around into a valid character, which the two huge
  // cases check. &#57343; is U+DFFF, the last surrogate. The offset of 191 is 177 for the start of
  // the fields plus 14 for the LastModified tag. Errors are the same wherever a reference stands,
  // in fields, skipped elements or attributes.
  expect_response_errors({
      {"surrogate", key_entry("&#xD800;"), "surrogate"},
      {"low surrogate, decimal", key_entry("&#57343;"), "surrogate"},
      {"beyond U+10FFFF", key_entry("&#x110000;"), "beyond U+10FFFF"},
      {"huge decimal", key_entry("&#99999999999999999999999999;"), "beyond U+10FFFF"},
      {"huge hex", key_entry("&#xFFFFFFFFFFFFFFFFFFFF41;"), "beyond U+10FFFF"},
      {"unknown named entity", key_entry("a&nbsp;b"), "unknown entity &nbsp;"},
      {"bare ampersand", key_entry("a & b"), "'&' that starts no reference (write &amp;)"},
      {"ampersand before a later semicolon", key_entry("a & b;c"), "'&' that starts no"},
      {"name cut short", key_entry("a&am p;"), "unterminated reference &am p;"},
      {"unterminated", key_entry("a&amp"), "unterminated reference"},
      {"empty decimal", key_entry("&#;"), "empty character reference"},
      {"empty hex", key_entry("&#x;"), "empty character reference"},
      {"upper-case X", key_entry("&#X41;"), "malformed character reference"},
      {"not hex", key_entry("&#x1g;"), "malformed character reference"},
      {"not decimal", key_entry("&#1a;"), "malformed character reference"},
      {"signed", key_entry("&#-1;"), "malformed character reference"},
      {"in LastModified", one_entry("<LastModified>&foo;</LastModified>"),
       "malformed XML: unknown entity &foo; at offset 191"},
      {"in Size", one_entry("<Size>&#xD800;</Size>"), "names a surrogate"},
      {"in NextContinuationToken", page("<NextContinuationToken>&x;</NextContinuationToken>"),
       "malformed XML: unknown entity &x;"},
      // Every reference is checked, not only those of the fields that are read.
      {"in a skipped element", one_entry("<ETag>&bogus;</ETag>"), "unknown entity &bogus;"},
      {"in an attribute", page("<Name a='&#x110000;'>b</Name>"), "beyond U+10FFFF"},
  });
}

TEST(ParseListObjectsV2, RejectsKeysThatAreNotUtf8) {
  // Each key breaks UTF-8 in another way. Overlong forms matter because they can hide a character:
  // C0 AF would decode to "/" in a careless reader. Truncated keys are followed by the "<" of the
  // end tag, which must not be swallowed as a continuation byte.
  const std::string_view keys[] = {
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead
      "\xFF",              // never valid
      "\xE2\x82",          // truncated
      "abc\xF0\x9F\x98",   // truncated at the end
      "\xC3(",             // continuation missing
      "latin1 caf\xE9",    // ISO-8859-1 byte
  };
  for (const std::string_view key : keys) {
    // The raw bytes would garble the test log, so they are printed as escapes.
    SCOPED_TRACE(::testing::PrintToString(std::string(key)));
    const auto parsed = collect_page(key_entry(key));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().category, ErrorCategory::kResponseError);
    // The backslash and x are literal text: the message spells the bad byte out in hex instead of
    // repeating it.
    EXPECT_THAT(parsed.error().description, HasSubstr("malformed XML: invalid UTF-8 \\x"));
  }
}

TEST(ParseListObjectsV2, RefusesEveryOtherByteAtEachPlaceOfAWholeEntrysSize) {
  const std::string before = "<Key>k</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>";
  for (const std::string_view digits : {"5", "1234", "98765432"}) {
    for (std::size_t pos = 0; pos < digits.size(); ++pos) {
      for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // '<' and '&' end the text or start a reference, refused as well but differently, and a
        // leading '-' makes a negative size.
        if ((c >= '0' && c <= '9') || c == '<' || c == '&' || (pos == 0 && c == '-')) continue;
        std::string size(digits);
        size[pos] = c;
        SCOPED_TRACE(::testing::Message() << digits << ": byte " << byte << " at " << pos);
        EXPECT_FALSE(collect_page(one_entry(before + "<Size>" + size + "</Size>")));
      }
    }
  }
}

TEST(ParseListObjectsV2, RejectsFieldsThatDoNotParse) {
  expect_response_errors({
      {"LastModified", one_entry("<LastModified>yesterday</LastModified>"),
       "LastModified is not an RFC 3339 timestamp: \"yesterday\""},
      {"LastModified empty", one_entry("<LastModified/>"), "LastModified is not"},
      {"LastModified HTTP date",
       one_entry("<LastModified>Mon, 12 Oct 2009 17:50:30 GMT</LastModified>"),
       "LastModified is not"},
      {"LastModified leap second", one_entry("<LastModified>2016-12-31T23:59:60Z</LastModified>"),
       "LastModified is not"},
      {"Size too large", one_entry("<Size>9223372036854775808</Size>"),
       "Size is not a 64-bit integer: \"9223372036854775808\""},
      {"Size too small", one_entry("<Size>-9223372036854775809</Size>"), "Size is not"},
      {"Size huge", one_entry("<Size>99999999999999999999999999999999</Size>"), "Size is not"},
      {"Size empty", one_entry("<Size/>"), "Size is not a 64-bit integer: \"\""},
      {"Size plus sign", one_entry("<Size>+5</Size>"), "Size is not"},
      {"Size spaces", one_entry("<Size> 5</Size>"), "Size is not"},
      {"Size trailing text", one_entry("<Size>5 bytes</Size>"), "Size is not"},
      {"Size fraction", one_entry("<Size>1.0</Size>"), "Size is not"},
      {"Size hex", one_entry("<Size>0x10</Size>"), "Size is not"},
      {"element inside Key", one_entry("<Key>a<b>c</b></Key>"), "<Key> holds an element <b>"},
      {"names the entry",
       page("<Contents><Size>1</Size></Contents><Contents><Size>x</Size></Contents>"),
       "Contents #2: Size is not"},
      // Entries with all three fields, as S3 writes them.
      {"names the whole entry",
       page("<Contents><Key>a</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
            "<Size>1</Size></Contents><Contents><Key>b</Key>"
            "<LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>1x</Size></Contents>"),
       "Contents #2: Size is not a 64-bit integer: \"1x\""},
      {"LastModified before Size",
       one_entry("<Key>a</Key><LastModified>yesterday</LastModified><Size>x</Size>"),
       "Contents #1: LastModified is not an RFC 3339 timestamp: \"yesterday\""},
  });
}

TEST(ParseListObjectsV2, QuotesBadValuesOnOneShortLine) {
  // Has control characters in front, where they are shown, and far more text than a message should
  // carry. The é at the very end lies beyond the cut.
  const std::string long_value = "2009-10-12\x01\n\x1b[31m" + std::string(500, 'x') + "\xC3\xA9";
  const auto parsed = collect_page(one_entry("<LastModified>" + long_value + "</LastModified>"));
  ASSERT_FALSE(parsed);
  // Refers into parsed, which lives until the end of the test.
  const std::string& description = parsed.error().description;
  EXPECT_THAT(description, HasSubstr("\"2009-10-12\\u{1}\\n\\u{1b}[31mxxx"));
  // The dots stand outside the closing quote, so a shortened value can't be confused with one that
  // really ends in dots.
  EXPECT_THAT(description, HasSubstr("xxx\"..."));
  EXPECT_LT(description.size(), 200u);
  for (const char c : description) {
    // Requires printable ASCII, which rules out line breaks and terminal sequences. A byte above
    // 0x7F fails whether char is signed or not: it is then either below 0x20 or not below 0x7f.
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c);
  }
}

TEST(ParseListObjectsV2, NonUtf8KeyIsShownEscaped) {
  // The key starts at offset 182 and the bad byte is its second, hence 183 in the message. C0 can
  // never start a valid sequence, so the error is placed at that byte and not at the AF after it.
  const auto parsed = collect_page(key_entry("a\xC0\xAF\\b"));
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().description,
              HasSubstr("malformed XML: invalid UTF-8 \\xC0 at offset 183"));
  // The raw byte must not slip into the message, which would then be invalid UTF-8 itself.
  EXPECT_THAT(parsed.error().description, Not(HasSubstr("\xC0")));
}

// ---------------------------------------------------------------------------------------------
// Error bodies

TEST(ParseErrorBody, ReadsItsFields) {
  // The fields are looked up by name under the Error root. A result of nullopt would mean that the
  // body isn't an error document at all, so this is asserted before the fields are used.
  const auto parsed = parse_error_body(read_data("error_no_such_bucket.xml"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code, "NoSuchBucket");
  EXPECT_EQ(parsed->message, "The specified bucket does not exist");
  EXPECT_EQ(parsed->request_id, "4442587FB7D0A2F9");
}

TEST(ParseErrorBody, SkipsCodeSpecificElements) {
  const auto parsed = parse_error_body(read_data("error_signature_does_not_match.xml"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code, "SignatureDoesNotMatch");
  // Only part of the message is compared, so the test doesn't repeat its full text.
  EXPECT_THAT(parsed->message, HasSubstr("does not match the signature you provided"));
  EXPECT_EQ(parsed->request_id, "TX8VZ3W2H7Q0JQ6A");
}

TEST(ParseErrorBody, MissingFieldsAreEmptyAndReferencesDecoded) {
  struct Case {
    std::string_view name;
    std::string_view body;
    // Filled in by position: code, message, request ID. An absent element and an empty one both
    // end up as an empty string here, unlike in the listing.
    ErrorBody expected;
  };
  // Error bodies are read more leniently than listings. An element inside Message is skipped and
  // the text around it kept, so "a <b>bold</b>c" gives "a c", where a Key with an element inside
  // would fail the page. Matching by local name and taking the first of each field work as in the
  // listing, so x:Code wins over the two that follow. HostId isn't kept.
  const Case cases[] = {
      {"code only", "<Error><Code>SlowDown</Code></Error>", {"SlowDown", "", ""}},
      {"no fields", "<Error/>", {"", "", ""}},
      {"no code",
       "<Error><Message>m</Message><RequestId>r</RequestId><HostId>h</HostId></Error>",
       {"", "m", "r"}},
      {"references",
       "<Error><Code>AccessDenied</Code><Message>&quot;a&amp;b&quot; &#x1b;[0m</Message></Error>",
       {"AccessDenied", "\"a&b\" \x1b[0m", ""}},
      {"a field that holds an element keeps its own text",
       "<Error><Code>X</Code><Message>a <b>bold</b>c</Message></Error>",
       {"X", "a c", ""}},
      {"S3's namespace",
       "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>C</Code></Error>",
       {"C", "", ""}},
      {"S3's namespace with a prefix",
       "<e:Error xmlns:e=\"http://s3.amazonaws.com/doc/2006-03-01/\"><e:Code>C</e:Code>"
       "<Message>m</Message></e:Error>",
       {"C", "m", ""}},
      {"known by local name, the first of each counts",
       "<Error><x:Code xmlns:x=\"urn:x\">X</x:Code><Code>C</Code><Code>D</Code></Error>",
       {"X", "", ""}},
      {"any namespace, declared or not",
       "<s3:Error xmlns:s3=\"urn:x\"><s3:Code>C</s3:Code><t:Message>m</t:Message></s3:Error>",
       {"C", "m", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_error_body(c.body);
    ASSERT_TRUE(parsed.has_value());
    // Compared field by field, so that a failure names the one that differs.
    EXPECT_EQ(parsed->code, c.expected.code);
    EXPECT_EQ(parsed->message, c.expected.message);
    EXPECT_EQ(parsed->request_id, c.expected.request_id);
  }
}

TEST(ParseErrorBody, NulloptForBodiesThatAreNotAnError) {
  const std::string sample = read_data("error_no_such_bucket.xml");
  // The document must be well-formed to its end and have Error as its only root. A usable Code at
  // the front doesn't help when a second root, an unknown entity or a DOCTYPE makes the whole
  // invalid. A valid listing is rejected because of its root.
  const std::string bodies[] = {
      "",
      "   \n",
      "Forbidden",
      "<html><body>403 Forbidden</body></html>",
      read_data("list_reference_sample.xml"),
      sample.substr(0, sample.size() / 2),
      "<Error><Code>C</Code></Error><Error/>",
      // Not well-formed, or what S3 never sends.
      "<Error><Code>X</Code><Message>a &nbsp; b</Message></Error>",
      "<!DOCTYPE Error [<!ENTITY x 'y'>]><Error><Code>&x;</Code></Error>",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_error_body(body).has_value());
  }
}

}  // namespace
}  // namespace s3
