// The quick ways through the index: start tags that repeat the layout of one before them, and
// attribute comparisons and views that decode nothing. Each must give exactly what the long way
// gives, so every case compares the two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_test_util.h"

namespace qlx {
namespace {

using test::Load;
using test::U16;
using test::U8;

// What the index says about the last child of "r" named `name`, through the public cursor.
struct Seen {
  bool illFormed = true;
  bool found = false;
  std::vector<std::u16string> attributes;
  std::u16string inner;
};

Seen Inspect(const std::string& text, const char16_t* name, const std::vector<const char16_t*>& attributes) {
  CXmlDocument doc;
  Load(doc, text);
  Seen seen;
  seen.illFormed = doc.IsIllFormed();
  doc.ResetToDocument();
  if (!doc.FindElement(u"r") || !doc.EnterElement()) return seen;
  while (doc.FindElement(name)) seen.found = true;
  if (!seen.found) return seen;
  // The search that failed left the last one current.
  if (!seen.found) return seen;
  for (const char16_t* attribute : attributes) seen.attributes.push_back(doc.GetAttribute(attribute));
  seen.inner = doc.GetInnerMarkup();
  return seen;
}

struct LayoutCase {
  const char* what;
  std::string model;  // a start tag whose layout the parser keeps
  std::string tag;    // the tag under test, then parsed once alone and once after the model
  const char16_t* name;
  bool wellFormed;
};

TEST(XmlRepeatedLayout, ARepeatedLayoutIsIndexedAsTheFirstOfItsKind) {
  const LayoutCase cases[] = {
      {"other values", "<p id=\"a\" v=\"1\"/>", "<p id=\"bbbbbbbbbbbb\" v=\"22\"/>", u"p", true},
      {"the other quote inside a value", "<p id=\"a\" v=\"1\"/>", "<p id=\"a'b\" v=\"1\"/>", u"p", true},
      {"'<' inside a value", "<p id=\"a\" v=\"1\"/>", "<p id=\"a<b\" v=\"1\"/>", u"p", false},
      {"a reference inside a value", "<p id=\"a\" v=\"1\"/>", "<p id=\"a&amp;b&#x41;\" v=\"1\"/>", u"p", true},
      {"a bare '&' inside a value", "<p id=\"a\" v=\"1\"/>", "<p id=\"a&b\" v=\"1\"/>", u"p", false},
      {"other white space", "<p id=\"a\" v=\"1\"/>", "<p  id=\"a\"\r\n v = '1' />", u"p", true},
      {"a longer name", "<p id=\"a\" v=\"1\"/>", "<pq id=\"a\" v=\"1\"/>", u"pq", true},
      {"a name that is not one", "<p id=\"a\" v=\"1\"/>", "<p id=\"a\" 1v=\"1\"/>", u"p", false},
      {"a longer attribute name", "<p value=\"1\"/>", "<p valuetype=\"1\"/>", u"p", true},
      {"a start tag after an empty-element tag", "<p id=\"a\"/>", "<p id=\"b\">x</p>", u"p", true},
      {"an empty-element tag after a start tag", "<p id=\"a\"></p>", "<p id=\"b\"/>", u"p", true},
      {"single quotes after double ones", "<p id=\"a\"/>", "<p id='b'/>", u"p", true},
      {"a value that looks like the next piece", "<p id='a' v='1'/>", "<p id='x\" v=\"' v='1'/>", u"p", true},
      {"no attributes", "<p/>", "<p/>", u"p", true},
      {"five attributes", "<p a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\"/>",
       "<p a=\"6\" b=\"7\" c=\"8\" d=\"9\" e=\"0\"/>", u"p", true},
      {"a non-ASCII name", "<p id=\"a\"/>", "<p\xC3\xA9 id=\"a\"/>", u"p\u00e9", true},
      {"a value cut off by the end", "<p id=\"a\" v=\"1\"/>", "<p id=\"a\" v=\"1", u"p", false},
  };
  const std::vector<const char16_t*> attributes = {u"id", u"v", u"a", u"e", u"value", u"valuetype"};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Alone, the tag follows only "<r>", whose layout it cannot repeat: it is checked character by
    // character. After the model, the model's layout is tried first.
    const Seen alone = Inspect("<r>" + c.tag + "</r>", c.name, attributes);
    const Seen repeated = Inspect("<r>" + c.model + c.tag + "</r>", c.name, attributes);
    EXPECT_EQ(alone.illFormed, !c.wellFormed);
    EXPECT_EQ(repeated.illFormed, alone.illFormed);
    if (!c.wellFormed) continue;
    ASSERT_TRUE(alone.found);
    ASSERT_TRUE(repeated.found);
    EXPECT_EQ(repeated.attributes, alone.attributes);
    EXPECT_EQ(repeated.inner, alone.inner);
  }
}

// A file as the library writes it, of many ports: every tag after the first few is indexed
// through a kept layout, and every value still reads back.
TEST(XmlRepeatedLayout, EveryValueOfARegularFileReadsBack) {
  std::string text = "<xmlroot>\r\n";
  for (int port = 0; port < 40; ++port) {
    const std::string n = std::to_string(port);
    text += "<type value=\"P" + n + "\">\r\n<property id=\"A" + n + "\" valuetype=\"number\" value=\"" + n +
            "\"/>\r\n<custom id=\"C" + n + "\" valuetype=\"string\" value=\"x&lt;" + n + "\"/>\r\n</type>\r\n";
  }
  text += "</xmlroot>\r\n";
  CXmlDocument doc;
  Load(doc, text);
  ASSERT_TRUE(doc.CheckDocument());
  ASSERT_TRUE(doc.IndexMatchesText());
  ASSERT_TRUE(test::Walk(doc, {u"xmlroot"}));
  for (int port = 0; port < 40; ++port) {
    const std::u16string n = U16(std::to_string(port));
    ASSERT_TRUE(doc.FindElement(u"type"));
    EXPECT_EQ(doc.GetAttribute(u"value"), u"P" + n);
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement(u"property"));
    EXPECT_EQ(doc.GetAttribute(u"id"), u"A" + n);
    EXPECT_EQ(doc.GetAttribute(u"value"), n);
    ASSERT_TRUE(doc.FindElement(u"custom"));
    EXPECT_EQ(doc.GetAttribute(u"value"), u"x<" + n);
    EXPECT_FALSE(doc.FindElement(u"property"));
    ASSERT_TRUE(test::Walk(doc, {u"xmlroot"}));
    for (int k = 0; k <= port; ++k) ASSERT_TRUE(doc.FindElement(u"type"));
  }
}

// AttributeEquals and AttributeView against GetAttribute, for values with and without references,
// keys longer, shorter and equal, and the attribute first, later, spaced, single-quoted or absent.
TEST(XmlAttributeLookup, EqualsAndViewAgreeWithTheDecodedValue) {
  const char* const raws[] = {"LMVPRT001", "", "a&amp;b", "&#x41;BC", "AB&#67;", "x&unknown;", "&amp;", "&lt;&gt;"};
  const char* const forms[] = {
      "<e a=\"%\"/>",          "<e b=\"1\" a=\"%\"/>",     "<e  a=\"%\"/>", "<e a = \"%\"/>", "<e a='%'/>",
      "<e ab=\"1\" a=\"%\"/>", "<e a=\"%\" a=\"other\"/>",
  };
  for (const char* form : forms) {
    for (const char* raw : raws) {
      std::string text = form;
      text.replace(text.find('%'), 1, raw);
      SCOPED_TRACE(text);
      CXmlDocument doc;
      Load(doc, text);
      ASSERT_FALSE(doc.IsIllFormed());
      doc.ResetToDocument();
      ASSERT_TRUE(doc.FindElement(u"e"));
      const std::u16string decoded = doc.GetAttribute(u"a");
      std::u16string scratch = u"left over";
      EXPECT_EQ(doc.AttributeView(u"a", scratch), decoded);
      const std::u16string keys[] = {decoded, decoded + u"x",
                                     decoded.empty() ? u"x" : decoded.substr(0, decoded.size() - 1), U16(raw), u""};
      for (const std::u16string& key : keys) EXPECT_EQ(doc.AttributeEquals(u"a", key), decoded == key) << U8(key);
      EXPECT_TRUE(doc.AttributeEquals(u"missing", u""));
      EXPECT_FALSE(doc.AttributeEquals(u"missing", u"x"));
      EXPECT_TRUE(doc.AttributeView(u"missing", scratch).empty());
    }
  }
}

}  // namespace
}  // namespace qlx
