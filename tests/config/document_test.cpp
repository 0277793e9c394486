// The document reader: what it refuses, and where it says the fault stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/document.h"
#include "core/text.h"

namespace qlx::config {
namespace {

// Passes each text to ReadDocument and catches the DocumentError: the place is checked in e.where,
// the reason in e.what(). Lines and columns count from 1, and a text cut short is faulted one past
// its end: {"ports": { has 11 characters, so the fault stands at 1:12.
TEST(DocumentTest, FaultsAreRefusedWithTheirPlace) {
  struct Case {
    std::string text;
    // A prefix of the expected place. Cases that give just doc:1: fix the line and leave the
    // column open.
    std::string where;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"ports\": {", "doc:1:12", "not JSON"},
      {"", "doc:1:1", "not JSON"},
      {"{\"ports\": {}} x", "doc:1:15", "not JSON"},
      {"{\"ports\": {},\n \"ports\": {}}", "doc:2:2", "\"ports\" is named twice in one object"},
      {R"({"ports": {"LMVPRT001": {}, "LMVPRT001": {}}})", "doc:1:29", "\"LMVPRT001\" is named twice"},
      {R"({"ports": {"LMVPRT001": {"settings": {"ModelName": "a\u0000b"}}}})", "doc:1:52", "NUL character"},
      {R"({"ports": {"LMVPRT001": {"custom": {"fw\u0000y": null}}}})", "doc:1:37", "NUL character"},
      {R"({"ports": {"LMVPRT001": {"settings": {"ModelName": "\ud800"}}}})", "doc:1:", "not JSON"},
      {"{\"ports\": {\"LMVPRT001\": {\"settings\": {\"ModelName\": \"\xC3\"}}}}", "doc:1:", "not JSON"},
      // A character that begins no value: the parser's quote of what it read stops inside it.
      {"{\"ports\": {\"LMVPRT001\": {\"settings\": {\"DataBit\": \xC8\x86}}}}", "doc:1:", "not JSON"},
      {"{\"ports\": " + std::string(100, '[') + std::string(100, ']') + "}", "doc:1:", "nested too deeply"},
      {R"({"ports": {"LMVPRT001": {"settings": {"BaudRate": 1.5}}}})", "doc:1:51", "takes a number"},
      {R"({"ports": {"LMVPRT001": {"settings": {"BaudRate": 4294967296}}}})", "doc:1:51", "takes a number"},
      {"{\n  \"ports\": {\n    \"P\": {\"extra\": 1}\n  }\n}", "doc:3:20", "unknown member \"extra\""},
      {R"({"ports": {"LMVPRT001": {"custom": {"K": {"type": "binary", "value": "0"}}}}})", "doc:1:", "hexadecimal"},
  };
  for (const Case& c : cases) {
    try {
      ReadDocument(c.text, "doc", Vocabulary());
      // Non-fatal, so a text that is read by mistake is reported and the remaining cases still
      // run.
      ADD_FAILURE() << c.text << ": read";
    } catch (const DocumentError& e) {
      // Compares the leading c.where.size() characters of e.where, which is what lets doc:1: match
      // whatever column follows.
      EXPECT_EQ(e.where.compare(0, c.where.size(), c.where), 0) << c.text << "\n" << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << "\n" << e.what();
      // Whatever the document held, the message is text that a JSON reply or a terminal can carry.
      EXPECT_TRUE(IsValidUtf8(e.what())) << c.text << "\n" << e.what();
    }
  }
}

// What the writer writes the reader reads back the same, with every kind of value, removals and
// text that needs escapes.
TEST(DocumentTest, WrittenDocumentsReadBackTheSame) {
  Configuration configuration;
  PortConfiguration port;
  port.name = "Caf\xC3\xA9-\xE3\x83\x9D";
  PortConfiguration::Setting number;
  // The largest value that 32 bits hold; one more, 4294967296, is refused by the reader in the
  // test above.
  number.value.number = 4294967295u;
  port.settings[5] = number;
  PortConfiguration::Setting text;
  text.value.isNumber = false;
  text.value.text = "\"quoted\" \\ \x01 \xF0\x9F\x98\x80\r\n";
  port.settings[4] = text;
  PortConfiguration::Setting removed;
  // A removal is given no value here, so the flag is what must survive the trip.
  removed.remove = true;
  port.settings[7] = removed;
  PortConfiguration::Custom binary;
  binary.data.kind = ValueKind::kBinary;
  // The length is given because the data begins with a NUL: built from the literal alone, the
  // string would be empty.
  binary.data.text = std::string("\x00\xFF\x10", 3);
  port.customs[u"bin"] = binary;
  PortConfiguration::Custom gone;
  gone.remove = true;
  port.customs[u"gone"] = gone;
  PortConfiguration::Custom count;
  count.data.kind = ValueKind::kNumber;
  count.data.number = 7;
  port.customs[u"\u00e9"] = count;
  configuration.ports.push_back(port);
  configuration.ports.push_back(PortConfiguration{"LMVPRT001", {}, {}});
  // The checks below rely on the order of the ports: the name beginning with C stands before
  // LMVPRT001, so it is ports[0] after the round trip.
  configuration.Sort();

  // The second argument names the source in a fault's place, as doc does in the test above.
  const Configuration read = ReadDocument(WriteDocument(configuration), "reply", Vocabulary());
  ASSERT_EQ(read.ports.size(), 2u);
  EXPECT_EQ(read.ports[0].name, "Caf\xC3\xA9-\xE3\x83\x9D");
  const PortConfiguration& back = read.ports[0];
  EXPECT_EQ(back.settings.at(5).value.number, 4294967295u);
  EXPECT_EQ(back.settings.at(4).value.text, text.value.text);
  EXPECT_TRUE(back.settings.at(7).remove);
  EXPECT_EQ(back.customs.at(u"bin").data, binary.data);
  EXPECT_TRUE(back.customs.at(u"gone").remove);
  EXPECT_EQ(back.customs.at(u"\u00e9").data, count.data);
}

}  // namespace
}  // namespace qlx::config
