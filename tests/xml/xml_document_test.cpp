// Parsing and the cursor: what is well-formed, what is indexed, how lookups walk it.
#include <gtest/gtest.h>

#include <string>

#include "xml_test_util.h"

namespace qlx {
namespace {

using test::Load;
using test::U16;
using test::Walk;

// One row of the parse table. illFormed and checks are separate because CheckDocument asks for
// more than well-formed text: the row with two roots is not ill-formed, yet its check fails.
struct ParseCase {
  const char* what;
  std::string text;
  bool illFormed;
  bool checks;         // CheckDocument
  const char* rootName;  // the first top-level element that must still be found, or nullptr
};

TEST(XmlParse, WellFormedAndDamagedText) {
  // Depth is the point of these two strings. A parser or index that used one stack frame per open
  // element could run out of stack at 200000 levels, so nesting has to be tracked on the heap.
  std::string deepOpen;
  for (int i = 0; i < 200000; ++i) deepOpen += "<a>";
  std::string deepClosed;
  for (int i = 0; i < 50000; ++i) deepClosed += "<a>";
  for (int i = 0; i < 50000; ++i) deepClosed += "</a>";
  // In the ill-formed rows, rootName depends on whether the top-level element was complete before
  // the error. "<r/>text" still yields r, while in "<a>fish & chips</a>" the element a is open
  // when the '&' is met, so it is dropped.
  const ParseCase cases[] = {
      {"one root", "<xmlroot/>\r\n", false, true, "xmlroot"},
      {"declaration, comments, processing instructions, doctype",
       "<?xml version=\"1.0\"?>\r\n<!-- c -->\r\n<!DOCTYPE r [<!ENTITY e 'x>y'><!-- ] > -->]>\r\n<?pi data?>"
       "<r a = \"1\"\tb='2'><![CDATA[<not/> & ]]><?x?>&#65;&#x41;&unknown;</r >\r\n<!-- after -->",
       false, true, "r"},
      {"two roots", test::ReadBytes(test::CorpusPath("damaged-two-roots.properties")), false, false, "xmlroot"},
      {"empty", "", true, false, nullptr},
      {"white space only", " \r\n\t", true, false, nullptr},
      {"comment only", "<!-- nothing -->", true, false, nullptr},
      {"not XML", test::ReadBytes(test::CorpusPath("damaged-not-xml.properties")), true, false, nullptr},
      {"truncated: the open root is dropped", test::ReadBytes(test::CorpusPath("damaged-truncated.properties")), true,
       false, nullptr},
      {"text after the root", "<r/>text", true, false, "r"},
      {"mismatched tags", "<a><b></a></b>", true, false, nullptr},
      {"end tag of a longer name", "<ab></abc>", true, false, nullptr},
      {"stray end tag", "</a>", true, false, nullptr},
      {"unterminated comment", "<a><!-- x </a>", true, false, nullptr},
      {"unterminated processing instruction", "<a><?pi x</a>", true, false, nullptr},
      {"unterminated CDATA", "<a><![CDATA[x</a>", true, false, nullptr},
      {"CDATA outside the root", "<![CDATA[x]]><a/>", true, false, nullptr},
      {"doctype after the root", "<a/><!DOCTYPE a>", true, false, "a"},
      {"unknown declaration", "<a><!ELEMENT a ANY></a>", true, false, nullptr},
      {"entity without ';'", "<a v='&amp'/>", true, false, nullptr},
      {"'&' alone in text", "<a>fish & chips</a>", true, false, nullptr},
      {"empty character reference", "<a>&#;</a>", true, false, nullptr},
      {"hex reference without digits", "<a>&#x;</a>", true, false, nullptr},
      {"'<' in a value", "<a v='<'/>", true, false, nullptr},
      {"unquoted value", "<a v=1/>", true, false, nullptr},
      {"value without '='", "<a v '1'/>", true, false, nullptr},
      {"unterminated value", "<a v='1/>", true, false, nullptr},
      {"attributes without space", "<a x='1'y='2'/>", true, false, nullptr},
      {"name starting with a digit", "<1a/>", true, false, nullptr},
      {"'<' at the end", "<a/><", true, false, "a"},
      {"open start tag", "<a b", true, false, nullptr},
      {"'/' without '>'", "<a/ >", true, false, nullptr},
      {"nested without end: no recursion", deepOpen, true, false, nullptr},
      {"deeply nested and closed", deepClosed, false, true, "a"},
      {"a complete root survives a later error", "<r><x/></r>\r\n<broken", true, false, "r"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    CXmlDocument doc;
    Load(doc, c.text);
    EXPECT_EQ(doc.IsIllFormed(), c.illFormed);
    EXPECT_EQ(doc.CheckDocument(), c.checks);
    // Asserted for the ill-formed rows too: dropping an unfinished element must not leave index
    // entries that disagree with the text.
    EXPECT_TRUE(doc.IndexMatchesText());
    // Puts the cursor before the first top-level element, so the lookups below search the roots
    // and do not depend on where loading or checking left it.
    doc.ResetToDocument();
    if (c.rootName != nullptr) {
      EXPECT_TRUE(doc.FindElement(U16(c.rootName)));
    } else {
      // Neither root name may be found, and two failed lookups from a reset cursor must not leave
      // an element selected.
      EXPECT_FALSE(doc.FindElement(u"xmlroot"));
      EXPECT_FALSE(doc.FindElement(u"a"));
      EXPECT_FALSE(doc.HasCurrentElement());
    }
  }
}

TEST(XmlParse, UnicodeNamesAndInvalidUtf16) {
  CXmlDocument doc;
  // Names outside ASCII, and one with U+10400, which takes two UTF-16 units. A valid surrogate
  // pair has to be accepted inside a name, unlike the lone halves further down.
  doc.SetDocumentText(u"<\u30dd\u30fc\u30c8 \u00e9t\u00e9='1'><x\U00010400/></\u30dd\u30fc\u30c8>");
  EXPECT_TRUE(doc.CheckDocument());
  // With false as the last argument the walk stops on the element itself instead of entering it,
  // which is why its attribute can be read next and EnterElement is called separately.
  ASSERT_TRUE(Walk(doc, {u"\u30dd\u30fc\u30c8"}, false));
  EXPECT_EQ(doc.GetAttribute(u"\u00e9t\u00e9"), u"1");
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_TRUE(doc.FindElement(u"x\U00010400"));

  // A lone surrogate anywhere makes the text ill-formed, though its elements are indexed.
  doc.SetDocumentText(std::u16string(u"<a v='") + u'\xD800' + u"'/>");
  EXPECT_TRUE(doc.IsIllFormed());
  EXPECT_FALSE(doc.CheckDocument());
  EXPECT_TRUE(doc.FindElement(u"a"));
  // Here the stray half is a low surrogate inside the name. Only the ill-formed flag is asserted,
  // not the name under which the element is indexed.
  doc.SetDocumentText(std::u16string(u"<a") + u'\xDC00' + u"/>");
  EXPECT_TRUE(doc.IsIllFormed());
}

TEST(XmlCursor, FindElementVisitsOnlyElementsOfThatName) {
  CXmlDocument doc;
  // The word type also appears in a comment, as a processing instruction target, in plain text and
  // in CDATA. Each lookalike carries its own v (c, p, d) or none, so a wrong match would show in
  // the values read below.
  Load(doc, "<r><!--<type v='c'/>--><?type v='p'?>type<![CDATA[<type v='d'/>]]><other/>"
            "<type v='1'><type v='inner'/></type><type v='2'/></r>");
  ASSERT_TRUE(Walk(doc, {u"r"}));
  ASSERT_TRUE(doc.FindElement(u"type"));
  EXPECT_EQ(doc.GetAttribute(u"v"), u"1");
  ASSERT_TRUE(doc.FindElement(u"type"));  // the nested one is not a sibling
  EXPECT_EQ(doc.GetAttribute(u"v"), u"2");
  EXPECT_FALSE(doc.FindElement(u"type"));  // failure keeps the current element
  EXPECT_EQ(doc.GetAttribute(u"v"), u"2");
  EXPECT_FALSE(doc.FindElement(u"Type"));  // names are case-sensitive
  EXPECT_FALSE(doc.FindElement(u"typ"));
  // Returns to the start of the same level, still inside r: other can be found again although the
  // cursor had already passed it.
  doc.ResetLevel();
  EXPECT_FALSE(doc.HasCurrentElement());
  // Without a current element an attribute reads as an empty string, the same result as for an
  // empty value. HasCurrentElement tells the two apart.
  EXPECT_EQ(doc.GetAttribute(u"v"), u"");
  ASSERT_TRUE(doc.FindElement(u"other"));
  // An element without content can still be entered. The search inside it then finds nothing and
  // must not run on to the type elements that follow other in r.
  EXPECT_TRUE(doc.EnterElement());
  EXPECT_FALSE(doc.EnterElement());  // no current element inside
  EXPECT_FALSE(doc.FindElement(u"type"));
  doc.ResetToDocument();
  EXPECT_FALSE(doc.FindElement(u"type"));
  EXPECT_TRUE(doc.FindElement(u"r"));
}

// The one-walk lookup ends where the loop of FindElement and AttributeEquals ends, found or not,
// whatever the attribute's place, quoting or references, and from any start.
TEST(XmlCursor, FindElementWithAttributeEndsWhereTheLoopEnds) {
  // The n values are unique, so they identify where a search stopped. For type with value C the
  // nested element (n inner) must be passed over in favour of n 6. The element with n 5 has no
  // value attribute at all: the query for an empty value checks that both searches treat it alike.
  const std::string text =
      "<r><type value=\"A\" n='1'/><other value=\"B\" n='2'/><type n='3' value='B'/>"
      "<type value=\"a&amp;b\" n='4'><type value=\"C\" n='inner'/></type><type n='5'/>"
      "<type  value = \"C\" n='6'/><type value=\"\" n='7'/></r>";
  struct Query {
    const char16_t* name;
    const char16_t* attribute;
    const char16_t* value;
  };
  // The results are not written down here. Each query, including the raw spelling a&amp;b beside
  // a&b, only has to give the same answer both ways.
  const Query queries[] = {
      {u"type", u"value", u"A"},    {u"type", u"value", u"B"},   {u"type", u"value", u"a&b"},
      {u"type", u"value", u"C"},    {u"type", u"value", u""},    {u"type", u"value", u"missing"},
      {u"other", u"value", u"B"},   {u"type", u"n", u"inner"},   {u"nothing", u"value", u"A"},
      {u"type", u"value", u"a&amp;b"},
  };
  for (const Query& q : queries) {
    for (int skip = 0; skip < 3; ++skip) {  // the first `skip` elements of that name passed already
      CXmlDocument loop;
      CXmlDocument walk;
      Load(loop, text);
      Load(walk, text);
      for (CXmlDocument* doc : {&loop, &walk}) {
        ASSERT_TRUE(Walk(*doc, {u"r"}));
        // A failed step is fine and keeps the cursor where it is. There is one element named
        // other, so skipping two leaves the cursor on it, and the query for B then starts past its
        // only match.
        for (int i = 0; i < skip; ++i) (void)doc->FindElement(q.name);
      }
      // The reference result. When nothing matches, the loop still ends on the last element of
      // that name, because a failed FindElement keeps the current one: searching type for
      // "missing" ends at n 7, and the single walk must stop there too.
      bool expected = false;
      while (!expected && loop.FindElement(q.name)) expected = loop.AttributeEquals(q.attribute, q.value);
      const std::string what = test::U8(q.name) + " " + test::U8(q.value) + " after " + std::to_string(skip);
      EXPECT_EQ(walk.FindElementWithAttribute(q.name, q.attribute, q.value), expected) << what;
      EXPECT_EQ(walk.HasCurrentElement(), loop.HasCurrentElement()) << what;
      EXPECT_EQ(walk.GetAttribute(u"n"), loop.GetAttribute(u"n")) << what;
    }
  }
}

TEST(XmlCursor, SavedPositionsAndInnerMarkup) {
  CXmlDocument doc;
  Load(doc, "<r><a>x<b/>y</a><e/></r>");
  ASSERT_TRUE(Walk(doc, {u"r"}));
  // Saved before any element is selected, under an empty name, which is a valid key. Restoring it
  // must bring back the state with no current element.
  doc.SavePosition(u"");
  ASSERT_TRUE(doc.FindElement(u"a"));
  doc.SavePosition(u"a");
  EXPECT_EQ(doc.GetInnerMarkup(), u"x<b/>y");
  ASSERT_TRUE(doc.FindElement(u"e"));
  EXPECT_EQ(doc.GetInnerMarkup(), u"");
  doc.SavePosition(u"a");  // overwritten
  ASSERT_TRUE(doc.RestorePosition(u""));
  EXPECT_FALSE(doc.HasCurrentElement());
  // Moves onto a, whose inner markup is not empty. The empty markup read at the end therefore
  // proves that the restore really went to e.
  ASSERT_TRUE(doc.FindElement(u"a"));
  ASSERT_TRUE(doc.RestorePosition(u"a"));
  EXPECT_FALSE(doc.FindElement(u"a"));  // the position is at e, after a
  EXPECT_FALSE(doc.RestorePosition(u"unknown"));
  EXPECT_EQ(doc.GetInnerMarkup(), u"");  // unchanged by the failed restore: still at e
  EXPECT_TRUE(doc.HasCurrentElement());
}

TEST(XmlCorpus, ReferencesAndRawLineBreaksReadBack) {
  CXmlDocument doc;
  Load(doc, test::ReadBytes(test::CorpusPath("references.properties")));
  ASSERT_TRUE(doc.CheckDocument());
  ASSERT_TRUE(Walk(doc, {u"xmlroot", u"type"}));
  ASSERT_TRUE(test::FindByAttribute(doc, u"property", u"id", u"ModelName"));
  // Known entities and character references are decoded, while an unknown entity stays as written
  // and does not make CheckDocument fail.
  EXPECT_EQ(doc.GetAttribute(u"value"), u"AB<>&'\"\u00e9\u00a9\u00a0&unknown;");
  ASSERT_TRUE(test::FindByAttribute(doc, u"custom", u"id", u"multi"));
  // The raw line break is kept as CR LF. An XML processor that normalises attribute values would
  // return spaces here, so multi-line values depend on this difference.
  EXPECT_EQ(doc.GetAttribute(u"value"), u"line one\r\nline two");
  ASSERT_TRUE(test::FindByAttribute(doc, u"custom", u"id", u"bin"));
  EXPECT_EQ(CXmlDocument::DecodeBase64(doc.GetAttribute(u"value")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(XmlCorpus, DuplicatesAndDamage) {
  CXmlDocument doc;
  Load(doc, test::ReadBytes(test::CorpusPath("damaged-duplicate-ports.properties")));
  ASSERT_TRUE(Walk(doc, {u"xmlroot"}));
  ASSERT_TRUE(test::FindByAttribute(doc, u"type", u"value", u"LMVPRT001"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"property"));
  // The search goes forward and stops at the first match, so the earliest LMVPRT001 entry decides
  // the value.
  EXPECT_EQ(doc.GetAttribute(u"value"), u"1");

  // Invalid UTF-8 and an encoded surrogate: one U+FFFD per byte that begins no sequence.
  CXmlDocument bad;
  Load(bad, test::ReadBytes(test::CorpusPath("damaged-bad-utf8.properties")));
  // The invalid bytes alone make the text ill-formed. The element is still indexed and can be
  // reached, as the walk below shows.
  EXPECT_TRUE(bad.IsIllFormed());
  EXPECT_FALSE(bad.CheckDocument());
  ASSERT_TRUE(Walk(bad, {u"xmlroot", u"type"}, false));
  // The first replacement stands for one bad byte, and the '(' after it survives as a character of
  // its own. The other three stand for the three bytes of the encoded surrogate.
  EXPECT_EQ(bad.GetAttribute(u"value"), u"\uFFFD(\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(bad.Encoding(), DocumentEncoding::kUtf8);
  // Encoding starts from the decoded text, so each U+FFFD is written as EF BF BD and the original
  // bytes do not come back.
  EXPECT_EQ(bad.EncodeDocument(),
            "<xmlroot>\r\n<type value=\"\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"></type>\r\n</xmlroot>\r\n");

  CXmlDocument empty;
  Load(empty, "");
  EXPECT_TRUE(empty.IsIllFormed());
  // An empty document encodes to no bytes at all: no byte order mark and no default root are
  // added.
  EXPECT_EQ(empty.EncodeDocument(), "");
}

}  // namespace
}  // namespace qlx
