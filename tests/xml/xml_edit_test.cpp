// The edits: the layout rules of the property files, byte for byte, and the index, cursor and
// saved positions after each edit.
#include <gtest/gtest.h>

#include <vector>

#include "xml_test_util.h"

namespace qlx {
namespace {

using test::Lines;
using test::Load;
using test::Text8;
using test::U16;
using test::U8;
using test::Walk;

// ---- the example file, built the way the property store builds it ----------------------------

// The store's top position: just inside "xmlroot", before its first child.
void SaveTop(CXmlDocument& doc) {
  // Walk leaves the cursor inside the last element it names, so the position saved below belongs
  // to the children of xmlroot. The root must therefore have been added before this runs.
  ASSERT_TRUE(Walk(doc, {u"xmlroot"}));
  doc.ResetLevel();
  // AddPort and SetLeaf both begin by restoring this position, so SaveTop has to run once before
  // either of them.
  doc.SavePosition(u"");
}

// A port as the store adds one: a "type" after the last one, emptied by an empty fragment.
void AddPort(CXmlDocument& doc, const std::u16string& name) {
  // A failed ASSERT in a void helper only leaves the helper: the test goes on with a failure
  // recorded, and its later comparisons then fail as well.
  ASSERT_TRUE(doc.RestorePosition(u""));
  if (!test::FindByAttribute(doc, u"type", u"value", name)) {
    // The search that found nothing has moved the cursor, so the walk to the last port starts
    // again from the top.
    ASSERT_TRUE(doc.RestorePosition(u""));
    // The body is empty on purpose. Each call moves to the next port, and the call that fails
    // leaves the last one current, which is where AddElement inserts. With no port yet there is no
    // current element, and the new one becomes the last child of the root.
    while (doc.FindElement(u"type")) {
    }
    ASSERT_TRUE(doc.AddElement(u"type"));
    ASSERT_TRUE(doc.SetAttribute(u"value", name));
  }
  // Runs for a found port and a new one alike. A new port is an empty-element tag until here;
  // setting empty markup gives it a separate end tag, the form that the expected texts show.
  ASSERT_TRUE(doc.SetInnerMarkup(u""));
}

// A leaf as the store writes one: after the last leaf of its element name in the port.
void SetLeaf(CXmlDocument& doc, const std::u16string& port, const char16_t* element, const std::u16string& id,
             const char16_t* valueType, const std::u16string& value) {
  ASSERT_TRUE(doc.RestorePosition(u""));
  ASSERT_TRUE(test::FindByAttribute(doc, u"type", u"value", port));
  // Without this step the loop below would look for leaves among the ports instead of inside the
  // chosen one.
  ASSERT_TRUE(doc.EnterElement());
  // FindElement searches forward from the current element, so the loop meets the leaves of this
  // name in file order. When it runs out, the last of them is still current and the new leaf goes
  // behind it. If the port has none, the new leaf goes to the end of the port.
  while (doc.FindElement(element)) {
    if (doc.GetAttribute(u"id") == id) {
      ASSERT_TRUE(doc.SetAttribute(u"value", value));
      return;
    }
  }
  ASSERT_TRUE(doc.AddElement(element));
  // SetAttribute appends a missing attribute after the last one, so the order of these three calls
  // is the order of the attributes in the file.
  ASSERT_TRUE(doc.SetAttribute(u"id", id));
  ASSERT_TRUE(doc.SetAttribute(u"valuetype", valueType));
  ASSERT_TRUE(doc.SetAttribute(u"value", value));
}

TEST(XmlLayout, ExampleFileByteForByte) {
  CXmlDocument doc;
  ASSERT_TRUE(doc.AddElement(u"xmlroot"));
  EXPECT_EQ(doc.EncodeDocument(), "<xmlroot/>\r\n");
  SaveTop(doc);

  AddPort(doc, u"LMVPRT001");
  EXPECT_EQ(doc.EncodeDocument(), Lines({"<xmlroot>", "<type value=\"LMVPRT001\"></type>", "</xmlroot>"}));

  // The port has its start tag directly followed by its end tag here, so this first leaf also
  // brings the line breaks that put both tags on lines of their own.
  SetLeaf(doc, u"LMVPRT001", u"property", u"BaudRate", u"number", u"9600");
  // The port has no custom element yet, so this leaf goes to its end, behind BaudRate. The value
  // also shows escaping: a<b is stored with the reference for the less-than sign.
  SetLeaf(doc, u"LMVPRT001", u"custom", u"PortConnector", u"string", u"a<b");
  AddPort(doc, u"LMVPRT002");
  const std::string expected = Lines({
      "<xmlroot>",
      "<type value=\"LMVPRT001\">",
      "<property id=\"BaudRate\" valuetype=\"number\" value=\"9600\"/>",
      "<custom id=\"PortConnector\" valuetype=\"string\" value=\"a&lt;b\"/>",
      "</type>",
      "<type value=\"LMVPRT002\"></type>",
      "</xmlroot>",
  });
  EXPECT_EQ(doc.EncodeDocument(), expected);
  // The encoding tests load this same corpus file, so a change of the layout rules has to be made
  // in the list above and in the file together.
  EXPECT_EQ(expected, test::ReadBytes(test::CorpusPath("example.properties")));
  EXPECT_EQ(doc.Encoding(), DocumentEncoding::kUtf8);
  EXPECT_TRUE(doc.IndexMatchesText());

  // A second leaf of a name follows the last one; a changed value stays in its place.
  SetLeaf(doc, u"LMVPRT001", u"property", u"DataBit", u"number", u"8");
  // BaudRate is the first property and DataBit already follows it. The value grows from four
  // characters to five, which shifts the text behind it, yet the leaf must not move to the end.
  SetLeaf(doc, u"LMVPRT001", u"property", u"BaudRate", u"number", u"19200");
  EXPECT_EQ(doc.EncodeDocument(),
            Lines({"<xmlroot>", "<type value=\"LMVPRT001\">",
                   "<property id=\"BaudRate\" valuetype=\"number\" value=\"19200\"/>",
                   "<property id=\"DataBit\" valuetype=\"number\" value=\"8\"/>",
                   "<custom id=\"PortConnector\" valuetype=\"string\" value=\"a&lt;b\"/>", "</type>",
                   "<type value=\"LMVPRT002\"></type>", "</xmlroot>"}));
  EXPECT_TRUE(doc.IndexMatchesText());

  // Emptying a port takes its content, line breaks included.
  AddPort(doc, u"LMVPRT001");
  // LMVPRT001 is found this time, so nothing is added and its attribute stays. The three leaves
  // go, and the port is back to the one-line form it had when it was new.
  EXPECT_EQ(doc.EncodeDocument(), Lines({"<xmlroot>", "<type value=\"LMVPRT001\"></type>",
                                         "<type value=\"LMVPRT002\"></type>", "</xmlroot>"}));
  EXPECT_TRUE(doc.IndexMatchesText());
}

// ---- insertion ------------------------------------------------------------------------------

struct AddCase {
  const char* what;
  std::string before;
  std::vector<const char16_t*> enter;  // elements entered from the document level
  // When set, the new element goes right behind this one; when null, it goes behind the last child
  // of the entered element, or to the end of its content if that has no child elements.
  const char16_t* current;             // then found (nullptr: no current element)
  std::string after;
};

TEST(XmlLayout, AddElementPlacesTheNewLine) {
  // White space behind the insertion point is skipped only if a '<' follows it. In the indentation
  // case the line break and two blanks after a are passed over, the new element lands after them,
  // and its own line break puts the end tag at the start of a line. Before the text x, or at the
  // end of the document, the white space is left where it is, behind the new line.
  const AddCase cases[] = {
      {"empty-element parent is split", "<r/>\r\n", {u"r"}, nullptr, Lines({"<r>", "<new/>", "</r>"})},
      {"what followed the split parent stays after its end tag", Lines({"<r>", "<p a=\"1\"/><!--c-->", "</r>"}),
       {u"r", u"p"}, nullptr, Lines({"<r>", "<p a=\"1\">", "<new/>", "</p><!--c-->", "</r>"})},
      {"start tag directly followed by its end tag", "<r><p></p></r>", {u"r", u"p"}, nullptr,
       "<r><p>\r\n<new/>\r\n</p></r>"},
      {"after the current sibling, before the next line", Lines({"<p>", "<a/>", "<b/>", "</p>"}), {u"p"}, u"a",
       Lines({"<p>", "<a/>", "<new/>", "<b/>", "</p>"})},
      {"after the last child when there is no current element", Lines({"<p>", "<a/>", "<b/>", "</p>"}), {u"p"},
       nullptr, Lines({"<p>", "<a/>", "<b/>", "<new/>", "</p>"})},
      {"after a sibling with content", Lines({"<p>", "<a>", "<c/>", "</a>", "</p>"}), {u"p"}, u"a",
       Lines({"<p>", "<a>", "<c/>", "</a>", "<new/>", "</p>"})},
      {"indentation before the next markup is skipped, none is written", "<p>\r\n  <a/>\r\n  </p>", {u"p"}, u"a",
       "<p>\r\n  <a/>\r\n  <new/>\r\n</p>"},
      {"a sibling directly followed by markup gets a line break first", "<p><a/><b/></p>", {u"p"}, u"a",
       "<p><a/>\r\n<new/>\r\n<b/></p>"},
      {"white space followed by text is not skipped", "<p><a/> x</p>", {u"p"}, u"a", "<p><a/>\r\n<new/>\r\n x</p>"},
      {"content without elements: at its end", Lines({"<p>", "<!-- c -->", "</p>"}), {u"p"}, nullptr,
       Lines({"<p>", "<!-- c -->", "<new/>", "</p>"})},
      {"after the root: the line break that ends the text is no '<'", "<r/>\r\n", {}, u"r", "<r/>\r\n<new/>\r\n\r\n"},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.what);
    CXmlDocument doc;
    Load(doc, c.before);
    ASSERT_FALSE(doc.IsIllFormed());
    // Each name is found and entered in turn, so an empty list keeps the cursor at the document
    // level, as the case that adds after the root needs.
    for (const char16_t* name : c.enter) {
      ASSERT_TRUE(doc.FindElement(name));
      ASSERT_TRUE(doc.EnterElement());
    }
    // EnterElement leaves no child current, so cases with a null name reach AddElement in the
    // state they are meant to test.
    if (c.current != nullptr) {
      ASSERT_TRUE(doc.FindElement(c.current));
    }
    ASSERT_TRUE(doc.AddElement(u"new"));
    EXPECT_EQ(Text8(doc), c.after);
    EXPECT_TRUE(doc.IndexMatchesText());
    // The new element is current, under the same parent.
    EXPECT_TRUE(doc.SetAttribute(u"k", u"v"));
    // The attribute goes to whatever element is current. Finding it on the new element shows that
    // AddElement moved the cursor there, and not merely that the text was inserted.
    EXPECT_NE(Text8(doc).find("<new k=\"v\"/>"), std::string::npos);
    EXPECT_TRUE(doc.IndexMatchesText());
  }
}

TEST(XmlLayout, AddElementAtTheDocumentLevel) {
  CXmlDocument fresh;
  // Both refusals must leave the document empty, because the text compared below holds the root
  // and nothing else.
  EXPECT_FALSE(fresh.AddElement(u"no name"));
  EXPECT_FALSE(fresh.AddElement(u""));
  ASSERT_TRUE(fresh.AddElement(u"xmlroot"));
  EXPECT_EQ(Text8(fresh), "<xmlroot/>\r\n");
  EXPECT_TRUE(fresh.CheckDocument());
  EXPECT_TRUE(Walk(fresh, {u"xmlroot"}));

  // Beside damaged text nothing is added: it could only make the damage worse.
  CXmlDocument truncated;
  Load(truncated, test::ReadBytes(test::CorpusPath("damaged-truncated.properties")));
  ASSERT_TRUE(truncated.IsIllFormed());
  // Kept as decoded text, not as encoded bytes, so the comparison shows that the refused call left
  // the text itself alone.
  const std::u16string before = truncated.DocumentText();
  EXPECT_FALSE(truncated.AddElement(u"type"));
  EXPECT_EQ(truncated.DocumentText(), before);
}

// ---- removal --------------------------------------------------------------------------------

struct RemoveCase {
  const char* what;
  std::string before;
  const char16_t* target;  // a child of the root
  std::string after;
  const char16_t* currentAfter;  // the name of the current element afterwards, or nullptr
};

TEST(XmlLayout, RemoveElementTakesItsLine) {
  // The element goes together with the white space behind it, provided that markup follows. In the
  // indentation case a is removed with its line break and the two blanks before b, so b takes over
  // the blanks that stood before a. When text follows, as in the case with x, the blanks belong to
  // that text and stay.
  const RemoveCase cases[] = {
      {"first line", Lines({"<p>", "<a/>", "<b/>", "</p>"}), u"a", Lines({"<p>", "<b/>", "</p>"}), nullptr},
      {"last line", Lines({"<p>", "<a/>", "<b/>", "</p>"}), u"b", Lines({"<p>", "<a/>", "</p>"}), u"a"},
      {"with everything under it", Lines({"<p>", "<x/>", "<a>", "<c/>", "</a>", "</p>"}), u"a",
       Lines({"<p>", "<x/>", "</p>"}), u"x"},
      {"white space before text is kept", "<p><a/>  x</p>", u"a", "<p>  x</p>", nullptr},
      {"white space before a comment goes", "<p><a/>\r\n<!--c--></p>", u"a", "<p><!--c--></p>", nullptr},
      {"indentation of the next line goes with it", "<p>\r\n  <a/>\r\n  <b/>\r\n</p>", u"a",
       "<p>\r\n  <b/>\r\n</p>", nullptr},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.what);
    CXmlDocument doc;
    Load(doc, c.before);
    ASSERT_TRUE(Walk(doc, {u"p"}));
    ASSERT_TRUE(doc.FindElement(c.target));
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(Text8(doc), c.after);
    EXPECT_TRUE(doc.IndexMatchesText());
    // Removal makes the previous sibling current. A null name marks the cases where the first
    // child went and there is no previous sibling to fall back to.
    if (c.currentAfter == nullptr) {
      EXPECT_FALSE(doc.HasCurrentElement());
    } else {
      ASSERT_TRUE(doc.HasCurrentElement());
      EXPECT_TRUE(doc.SetAttribute(u"mark", u"1"));
      // The siblings in these cases have no attributes, so the mark must stand directly behind the
      // element name. This tells which element is current without asking for its name.
      EXPECT_NE(Text8(doc).find("<" + U8(c.currentAfter) + " mark=\"1\""), std::string::npos);
    }
  }

  CXmlDocument doc;
  Load(doc, "<r/>\r\n");
  ASSERT_TRUE(doc.FindElement(u"r"));
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(Text8(doc), "");  // the white space that ends the text goes too
  // The removed root had no sibling before it, so no element is current, and a second removal must
  // be refused.
  EXPECT_FALSE(doc.RemoveElement());
}

// ---- attributes -----------------------------------------------------------------------------

TEST(XmlAttributes, SetReplacesInPlaceOrAppendsAfterTheLast) {
  struct Case {
    std::string before;
    const char16_t* name;
    const char16_t* value;
    std::string after;
  };
  // An existing value is replaced between its own quotes, and both kinds of quote are escaped
  // whichever kind encloses it. A new attribute goes right behind the last one and not before the
  // end of the tag, so a blank or line break that stood before the closing bracket stays there.
  const Case cases[] = {
      {"<a v='x' w=\"y\"/>", u"v", u"new", "<a v='new' w=\"y\"/>"},  // quotes kept
      {"<a v='x'/>", u"v", u"it's \"q\"", "<a v='it&apos;s &quot;q&quot;'/>"},
      {"<a x=\"1\" />", u"y", u"2", "<a x=\"1\" y=\"2\" />"},
      {"<a\r\n  x=\"1\"\r\n></a>", u"y", u"2", "<a\r\n  x=\"1\" y=\"2\"\r\n></a>"},
      {"<a/>", u"y", u"", "<a y=\"\"/>"},
      {"<a></a>", u"y", u"<&>", "<a y=\"&lt;&amp;&gt;\"></a>"},
      {"<a v=\"long old value\">text</a>", u"v", u"s", "<a v=\"s\">text</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    CXmlDocument doc;
    Load(doc, c.before);
    ASSERT_TRUE(doc.FindElement(u"a"));
    ASSERT_TRUE(doc.SetAttribute(c.name, c.value));
    EXPECT_EQ(Text8(doc), c.after);
    // Reads the value back decoded: for the value it's "q" the text holds references, but the
    // caller gets the plain characters it passed in.
    EXPECT_EQ(doc.GetAttribute(c.name), c.value);
    EXPECT_TRUE(doc.IndexMatchesText());
  }

  CXmlDocument doc;
  Load(doc, "<a/>");
  // Loading leaves no element current, so there is nothing to set the attribute on until
  // FindElement has succeeded.
  EXPECT_FALSE(doc.SetAttribute(u"v", u"no element yet"));
  ASSERT_TRUE(doc.FindElement(u"a"));
  EXPECT_FALSE(doc.SetAttribute(u"bad name", u"x"));
  // If this name were accepted, it would be written into the tag as markup of its own. The
  // comparison below shows that refused names leave the text unchanged.
  EXPECT_FALSE(doc.SetAttribute(u"x=\"1\"", u"x"));
  EXPECT_EQ(Text8(doc), "<a/>");
  // A missing attribute reads as an empty string, so GetAttribute alone cannot tell it from one
  // that is present and empty.
  EXPECT_EQ(doc.GetAttribute(u"missing"), u"");
}

TEST(XmlAttributes, EveryCharacterRoundTripsWithOnlyTheFiveEscaped) {
  // The value ends in something that already looks like a reference. Its ampersand must be escaped
  // again, or reading it back would give a single ampersand instead of the five characters.
  const std::u16string value = u"\"'<>& CR LF:\r\n tab:\t \u00e9\u20ac\u30dd \U0001F600 &amp;";
  CXmlDocument doc;
  Load(doc, "<r>\r\n<property/>\r\n</r>\r\n");
  // With false as the last argument, Walk stops on the last element instead of entering it, so
  // property is current and can take the attribute.
  ASSERT_TRUE(Walk(doc, {u"r", u"property"}, false));
  ASSERT_TRUE(doc.SetAttribute(u"value", value));
  EXPECT_EQ(Text8(doc), "<r>\r\n<property value=\"&quot;&apos;&lt;&gt;&amp; CR LF:\r\n tab:\t "
                        "\xC3\xA9\xE2\x82\xAC\xE3\x83\x9D \xF0\x9F\x98\x80 &amp;amp;\"/>\r\n</r>\r\n");

  // Read back from the saved bytes: no normalisation of CR LF or tab.
  CXmlDocument reread;
  Load(reread, doc.EncodeDocument());
  ASSERT_FALSE(reread.IsIllFormed());
  ASSERT_TRUE(Walk(reread, {u"r", u"property"}, false));
  // A standard XML parser would turn the line break and the tab into spaces. This comparison holds
  // only because the value comes back exactly as it was set.
  EXPECT_EQ(reread.GetAttribute(u"value"), value);
}

// ---- inner markup ---------------------------------------------------------------------------

TEST(XmlInnerMarkup, ReplacesContentAndIndexesIt) {
  CXmlDocument doc;
  Load(doc, Lines({"<r>", "<a>old<b/><c>", "<d/>", "</c></a>", "<z/>", "</r>"}));
  // Goes two levels below a, so that the saved position lies deep in the content that is replaced
  // later, not just directly under the changed element.
  ASSERT_TRUE(Walk(doc, {u"r", u"a", u"c", u"d"}, false));
  doc.SavePosition(u"inside");
  ASSERT_TRUE(Walk(doc, {u"r"}));
  doc.SavePosition(u"root");
  ASSERT_TRUE(doc.FindElement(u"a"));
  EXPECT_EQ(U8(doc.GetInnerMarkup()), "old<b/><c>\r\n<d/>\r\n</c>");

  EXPECT_FALSE(doc.SetInnerMarkup(u"<x>"));          // not well-formed: nothing changes
  // Pasted between the tags of a, this fragment would give balanced text with two elements. It is
  // refused because a fragment has to be well-formed by itself.
  EXPECT_FALSE(doc.SetInnerMarkup(u"</a><a>"));      // cannot close the element it goes into
  EXPECT_FALSE(doc.SetInnerMarkup(u"<x v='&bad'/>"));
  // Half of a surrogate pair is not a character, so a fragment containing it is refused like
  // malformed markup.
  EXPECT_FALSE(doc.SetInnerMarkup(std::u16string(1, u'\xDC00')));
  EXPECT_EQ(Text8(doc), Lines({"<r>", "<a>old<b/><c>", "<d/>", "</c></a>", "<z/>", "</r>"}));

  ASSERT_TRUE(doc.SetInnerMarkup(u"text <x v='1'><y/></x><!-- note -->"));
  EXPECT_EQ(Text8(doc), Lines({"<r>", "<a>text <x v='1'><y/></x><!-- note --></a>", "<z/>", "</r>"}));
  EXPECT_TRUE(doc.IndexMatchesText());
  EXPECT_FALSE(doc.RestorePosition(u"inside"));  // its element is gone
  // This position lies outside the replaced content, so it survives the edit that dropped the one
  // inside.
  ASSERT_TRUE(doc.RestorePosition(u"root"));
  ASSERT_TRUE(doc.FindElement(u"a"));
  // Entering a and reading from x shows that the new content is in the index and not only in the
  // text.
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"x"));
  EXPECT_EQ(doc.GetAttribute(u"v"), u"1");
  ASSERT_TRUE(doc.RestorePosition(u"root"));
  // z stands behind the replaced content, whose length has changed, so finding it and editing it
  // depends on its place in the index having been shifted.
  ASSERT_TRUE(doc.FindElement(u"z"));

  // An empty-element tag gets its end tag even for empty markup; content can be emptied.
  ASSERT_TRUE(doc.SetInnerMarkup(u""));
  EXPECT_EQ(Text8(doc), Lines({"<r>", "<a>text <x v='1'><y/></x><!-- note --></a>", "<z></z>", "</r>"}));
  ASSERT_TRUE(doc.RestorePosition(u"root"));
  ASSERT_TRUE(doc.FindElement(u"a"));
  ASSERT_TRUE(doc.SetInnerMarkup(u""));
  EXPECT_EQ(Text8(doc), Lines({"<r>", "<a></a>", "<z></z>", "</r>"}));
  EXPECT_EQ(doc.GetInnerMarkup(), u"");
  EXPECT_TRUE(doc.IndexMatchesText());
  doc.ResetLevel();
  // ResetLevel has left no current element, so there is nothing whose content could be set.
  EXPECT_FALSE(doc.SetInnerMarkup(u"<x/>"));
}

// ---- cursor and saved positions across edits -------------------------------------------------

TEST(XmlPositions, SavedPositionsFollowEdits) {
  CXmlDocument doc;
  Load(doc, Lines({"<r>", "<a/>", "<b>", "<c/>", "</b>", "<d/>", "</r>"}));
  ASSERT_TRUE(Walk(doc, {u"r"}));
  // Saved before any child is found. The other positions each have a current element, so the test
  // covers both kinds.
  doc.SavePosition(u"top");
  ASSERT_TRUE(doc.FindElement(u"d"));
  doc.SavePosition(u"at d");
  ASSERT_TRUE(Walk(doc, {u"r", u"b", u"c"}, false));
  doc.SavePosition(u"in b");
  ASSERT_TRUE(doc.RestorePosition(u"top"));
  ASSERT_TRUE(doc.FindElement(u"a"));
  doc.SavePosition(u"at a");

  // Inserting before the saved elements leaves them on the same elements.
  ASSERT_TRUE(doc.AddElement(u"a2"));
  // The inserted a2 stands before both b and d. A position that had kept its old place in the text
  // would now put the attribute in the wrong spot.
  ASSERT_TRUE(doc.RestorePosition(u"at d"));
  EXPECT_TRUE(doc.SetAttribute(u"seen", u"d"));
  ASSERT_TRUE(doc.RestorePosition(u"in b"));
  EXPECT_TRUE(doc.SetAttribute(u"seen", u"c"));
  EXPECT_EQ(Text8(doc), Lines({"<r>", "<a/>", "<a2/>", "<b>", "<c seen=\"c\"/>", "</b>", "<d seen=\"d\"/>", "</r>"}));
  EXPECT_TRUE(doc.IndexMatchesText());

  // Removing b forgets the position inside it and moves one at b to the previous sibling.
  ASSERT_TRUE(doc.RestorePosition(u"top"));
  ASSERT_TRUE(doc.FindElement(u"b"));
  doc.SavePosition(u"at b");
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_FALSE(doc.RestorePosition(u"in b"));
  ASSERT_TRUE(doc.RestorePosition(u"at b"));
  // The position was saved on b, whose previous sibling is a2, the element added earlier in this
  // test. The new attribute must therefore appear on a2.
  EXPECT_TRUE(doc.SetAttribute(u"was", u"before b"));
  ASSERT_TRUE(doc.RestorePosition(u"at d"));
  // d stands behind the removed lines. Its earlier attribute is still there and the new one
  // follows it, so this is the same element as before.
  EXPECT_TRUE(doc.SetAttribute(u"still", u"d"));
  EXPECT_EQ(Text8(doc), Lines({"<r>", "<a/>", "<a2 was=\"before b\"/>", "<d seen=\"d\" still=\"d\"/>", "</r>"}));
  EXPECT_TRUE(doc.IndexMatchesText());

  // A fresh parse forgets every position.
  doc.ParseDocument();
  // This position was still valid just before the parse, and the text has not changed since. Only
  // the parse can have dropped it.
  EXPECT_FALSE(doc.RestorePosition(u"top"));
}

// ---- untouched text --------------------------------------------------------------------------

TEST(XmlLayout, HandEditedFileKeepsEveryUntouchedByte) {
  // The expected bytes start as a copy of the file and get the same edits by plain string
  // operations, so a change to any other byte makes a comparison fail.
  const std::string original = test::ReadBytes(test::CorpusPath("hand-edited.properties"));
  CXmlDocument doc;
  Load(doc, original);
  ASSERT_TRUE(doc.CheckDocument());
  ASSERT_TRUE(Walk(doc, {u"xmlroot", u"type"}));
  ASSERT_TRUE(test::FindByAttribute(doc, u"property", u"id", u"BaudRate"));
  EXPECT_EQ(doc.GetAttribute(u"value"), u"19200");
  ASSERT_TRUE(doc.SetAttribute(u"value", u"9600"));
  ASSERT_TRUE(test::FindByAttribute(doc, u"property", u"id", u"ModelName"));
  EXPECT_EQ(doc.GetAttribute(u"value"), u"Model \"42\" & co");

  std::string expected = original;
  // Seven characters are replaced: five digits and the two single quotes around them. The new
  // value is in single quotes too, because SetAttribute keeps the quotes it finds.
  expected.replace(expected.find("'19200'"), 7, "'9600'");
  EXPECT_EQ(doc.EncodeDocument(), expected);

  // A new leaf after ModelName: rule of the insertion point, foreign element and comments kept.
  ASSERT_TRUE(doc.AddElement(u"property"));
  ASSERT_TRUE(doc.SetAttribute(u"id", u"DataBit"));
  // The white space between ModelName and the note is skipped, so the new line goes directly
  // before the note. The note's old indentation now stands before the new element, and the note
  // itself starts at the beginning of its line.
  expected.replace(expected.find("<note>"), 0, "<property id=\"DataBit\"/>\r\n");
  EXPECT_EQ(doc.EncodeDocument(), expected);

  // The search goes forward from the property just added, which is current and stands directly
  // before the note.
  ASSERT_TRUE(doc.FindElement(u"note"));
  ASSERT_TRUE(doc.RemoveElement());
  // The note takes the line break and the two blanks behind it along, since markup follows them.
  expected.erase(expected.find("<note>"), std::string("<note>kept as it is</note>\r\n  ").size());
  EXPECT_EQ(doc.EncodeDocument(), expected);
  EXPECT_TRUE(doc.IndexMatchesText());
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // text begins with the declaration and the comment, both untouched.
  EXPECT_EQ(expected.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- ports of the front counter -->", 0), 0u);
}

}  // namespace
}  // namespace qlx
