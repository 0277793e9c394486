// What a write accepts reads back whole, or the write is refused and the file keeps every byte;
// every value that exists can be deleted, "PortConnector." keys included; values that older
// writers left beyond the limits still read as they always did. The one exception to reading back
// whole stays on purpose: numbers above 2147483647 are stored whole as unsigned text, for every
// reader of the file, and read back by this library as 2147483647 (settings_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/local_test_util.h"

namespace qlx::test {
namespace {

using U = std::u16string;

constexpr uint32_t kBaudRate = 5;   // a number setting
constexpr uint32_t kModelName = 4;  // a string setting

enum class Kind { kNumber, kString, kBinary, kNumberSetting, kStringSetting };

// One value of any kind; only the member of its kind counts.
struct Value {
  uint32_t number = 0;
  U text;
  std::string bytes;
};

bool operator==(const Value& a, const Value& b) {
  return a.number == b.number && a.text == b.text && a.bytes == b.bytes;
}

std::string Bytes(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

class StoredValuesTest : public LocalTest {
 protected:
  void SetUp() override {
    InstallDefaultCapabilities();
    port_ = AddPort();
  }

  uint32_t Write(Kind kind, const U& key, const Value& v) {
    switch (kind) {
      case Kind::kNumber:
        return QLX_SetCustomValueNumber(target_, Q(port_), Q(key), v.number);
      case Kind::kString:
        return QLX_SetCustomValueString(target_, Q(port_), Q(key), Q(v.text));
      case Kind::kBinary:
        return QLX_SetCustomValueBinary(target_, Q(port_), Q(key), static_cast<uint32_t>(v.bytes.size()),
                                        reinterpret_cast<const uint8_t*>(v.bytes.data()));
      case Kind::kNumberSetting:
        return QLX_SetPortConfigNumber(target_, Q(port_), kBaudRate, v.number);
      case Kind::kStringSetting:
        return QLX_SetPortConfigString(target_, Q(port_), kModelName, Q(v.text));
    }
    return QLX_ERR_FAILED;
  }

  // The stored value, read whole; the result in `rc`.
  Value Read(Kind kind, const U& key, uint32_t& rc) {
    Value v;
    uint32_t count = 0;
    switch (kind) {
      case Kind::kNumber:
        rc = QLX_GetCustomValueNumber(target_, Q(port_), Q(key), &v.number);
        return v;
      case Kind::kNumberSetting:
        rc = QLX_GetPortConfigNumber(target_, Q(port_), kBaudRate, &v.number);
        return v;
      case Kind::kBinary: {
        rc = QLX_GetCustomValueBinary(target_, Q(port_), Q(key), &count, nullptr);
        if (rc != QLX_ERR_BUFFER_TOO_SMALL) return v;
        std::vector<uint8_t> buffer(count + 1);
        rc = QLX_GetCustomValueBinary(target_, Q(port_), Q(key), &count, buffer.data());
        v.bytes.assign(reinterpret_cast<const char*>(buffer.data()), count);
        return v;
      }
      case Kind::kString:
      case Kind::kStringSetting: {
        const bool custom = kind == Kind::kString;
        rc = custom ? QLX_GetCustomValueString(target_, Q(port_), Q(key), &count, nullptr)
                    : QLX_GetPortConfigString(target_, Q(port_), kModelName, &count, nullptr);
        if (rc != QLX_ERR_BUFFER_TOO_SMALL) return v;
        std::vector<char16_t> buffer(count);
        rc = custom ? QLX_GetCustomValueString(target_, Q(port_), Q(key), &count, Q(buffer.data()))
                    : QLX_GetPortConfigString(target_, Q(port_), kModelName, &count, Q(buffer.data()));
        v.text.assign(buffer.data(), count - 1);
        return v;
      }
    }
    rc = QLX_ERR_FAILED;
    return v;
  }

  U port_;
};

Value NumberValue(uint32_t n) { return Value{n, U(), std::string()}; }
Value TextValue(const U& text) { return Value{0, text, std::string()}; }
Value BinaryValue(size_t length) { return Value{0, U(), Bytes(length)}; }

// The writes run in order on one port. A refused write returns QLX_ERR_INVALID_ARGUMENT, leaves
// the file byte for byte as it was and the earlier value (or its absence) readable as before;
// an accepted one reads back whole under the same key.
TEST_F(StoredValuesTest, EveryWrittenValueReadsBackWholeOrTheWriteIsRefused) {
  struct Case {
    const char* what;
    Kind kind;
    U key;
    Value value;
    bool refused;
  };
  const U lone = U(1, static_cast<char16_t>(0xD800));
  const Case cases[] = {
      {"number 0", Kind::kNumber, u"n", NumberValue(0), false},
      {"largest number", Kind::kNumber, u"n", NumberValue(0x7FFFFFFFu), false},
      {"setting number", Kind::kNumberSetting, u"", NumberValue(0x7FFFFFFFu), false},
      {"one byte", Kind::kBinary, u"b", BinaryValue(1), false},
      {"4092 bytes", Kind::kBinary, u"b", BinaryValue(4092), false},
      {"4093 bytes over a value", Kind::kBinary, u"b", BinaryValue(4093), true},
      {"64 KiB", Kind::kBinary, u"b", BinaryValue(65536), true},
      {"4093 bytes, new key", Kind::kBinary, u"b2", BinaryValue(4093), true},
      {"empty string", Kind::kString, u"s", TextValue(u""), false},
      {"line ends and a pair", Kind::kString, u"s", TextValue(u"a\rb\r\n\tc \U0001F5A8 '\"<>&"), false},
      {"long string", Kind::kString, u"s", TextValue(U(100000, u'y')), false},
      {"lone high surrogate", Kind::kString, u"s", TextValue(u"ab" + lone), true},
      {"lone low surrogate", Kind::kString, u"s", TextValue(U(u"x") + static_cast<char16_t>(0xDC00) + u"y"), true},
      {"setting string", Kind::kStringSetting, u"", TextValue(u"Model 7"), false},
      {"setting string, lone surrogate", Kind::kStringSetting, u"", TextValue(lone), true},
      {"nested key", Kind::kNumber, u"a/b", NumberValue(12), false},
      {"key of '/' alone", Kind::kNumber, u"/", NumberValue(1), true},
      {"key of '//' alone", Kind::kString, u"//", TextValue(u"x"), true},
      {"binary under '/'", Kind::kBinary, u"/", BinaryValue(3), true},
      {"key with a lone surrogate", Kind::kNumber, u"k" + lone, NumberValue(1), true},
      {"connector number", Kind::kNumber, u"PortConnector.n", NumberValue(5), false},
      {"connector binary", Kind::kBinary, u"PortConnector.b", BinaryValue(9), false},
      {"connector string", Kind::kString, u"PortConnector.s", TextValue(u"usb"), false},
      {"connector string, lone surrogate in the key", Kind::kString, u"PortConnector." + lone, TextValue(u"pipe"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = PropertiesBytes();
    uint32_t priorRc = 0;
    const Value prior = Read(c.kind, c.key, priorRc);
    const uint32_t rc = Write(c.kind, c.key, c.value);
    uint32_t readRc = 0;
    const Value read = Read(c.kind, c.key, readRc);
    if (c.refused) {
      EXPECT_EQ(rc, QLX_ERR_INVALID_ARGUMENT);
      EXPECT_EQ(PropertiesBytes(), before);
      EXPECT_EQ(readRc, priorRc);
      EXPECT_TRUE(read == prior);
    } else {
      EXPECT_EQ(rc, QLX_OK);
      EXPECT_EQ(readRc, QLX_OK);
      EXPECT_TRUE(read == c.value);
    }
  }
}

// Values stored under the keys that a write can use, deleted in turn: each delete removes one
// value, and one that finds nothing changes no byte.
TEST_F(StoredValuesTest, EveryValueThatExistsCanBeDeleted) {
  const uint8_t three[] = {1, 2, 3};
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"n"), 1), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"PortConnector.n"), 2), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"PortConnector.b"), 3, three), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"PortConnector.s"), Q(u"usb")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"a/b"), Q(u"nested")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"bin"), 3, three), QLX_OK);
  ASSERT_EQ(CustomKeys(port_), (std::vector<U>{u"n", u"PortConnector.n", u"PortConnector.b", u"PortConnector", u"bin"}));

  struct Case {
    const char16_t* key;
    std::vector<U> listed;  // the port's direct custom values after the delete
    bool changes;
  };
  const Case cases[] = {
      // A value under exactly the "PortConnector." key goes before the string it maps to.
      {u"PortConnector.n", {u"n", u"PortConnector.b", u"PortConnector", u"bin"}, true},
      {u"PortConnector.b", {u"n", u"PortConnector", u"bin"}, true},
      // Nothing under exactly this key: the mapped string goes.
      {u"PortConnector.n", {u"n", u"bin"}, true},
      {u"PortConnector.zzz", {u"n", u"bin"}, false},
      {u"PortConnector", {u"n", u"bin"}, false},
      {u"portconnector.n", {u"n", u"bin"}, false},
      {u"/", {u"n", u"bin"}, false},
      {u"a/b", {u"n", u"bin"}, true},
      {u"n", {u"bin"}, true},
      {u"bin", {}, true},
      {u"bin", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.key));
    const std::string before = PropertiesBytes();
    EXPECT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(c.key)), QLX_OK);
    EXPECT_EQ(CustomKeys(port_), c.listed);
    EXPECT_EQ(PropertiesBytes() != before, c.changes);
  }
  uint32_t count = 16;
  char16_t text[16];
  EXPECT_EQ(QLX_GetCustomValueString(target_, Q(port_), Q(u"a/b"), &count, Q(text)), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(PropertiesBytes().find("<custom"), std::string::npos);
}

// A file written before the limits: a binary value over 4092 bytes reads as empty, a string
// stored under a full "PortConnector." key is reached only by the delete, a number above
// 2147483647 reads as 2147483647; each can be deleted.
TEST_F(StoredValuesTest, ValuesOfOlderFilesReadAsBeforeAndCanBeDeleted) {
  // 4093 zero bytes: 1364 groups of "AAAA" and one "AA==".
  const std::string blob = std::string(5456, 'A') + "AA==";
  WriteProperties("<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n"
                  "<property id=\"BaudRate\" valuetype=\"number\" value=\"4294967295\"/>\r\n"
                  "<custom id=\"big\" valuetype=\"number\" value=\"4294967295\"/>\r\n"
                  "<custom id=\"blob\" valuetype=\"binary\" value=\"\r\n" + blob + "\r\n\"/>\r\n"
                  "<custom id=\"PortConnector.x\" valuetype=\"string\" value=\"exact\"/>\r\n"
                  "<custom id=\"PortConnector\" valuetype=\"string\" value=\"mapped\"/>\r\n"
                  "</type>\r\n</xmlroot>\r\n");
  uint32_t rc = 0;
  EXPECT_EQ(Read(Kind::kNumberSetting, u"", rc).number, 0x7FFFFFFFu);
  EXPECT_EQ(rc, QLX_OK);
  EXPECT_EQ(Read(Kind::kNumber, u"big", rc).number, 0x7FFFFFFFu);
  EXPECT_EQ(rc, QLX_OK);
  uint32_t size = 8;
  uint8_t bytes[8] = {0xEE};
  EXPECT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"blob"), &size, bytes), QLX_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(bytes[0], 0xEE);
  EXPECT_EQ(Read(Kind::kString, u"PortConnector.x", rc).text, u"mapped");

  ASSERT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(u"PortConnector.x")), QLX_OK);
  EXPECT_EQ(CustomKeys(port_), (std::vector<U>{u"big", u"blob", u"PortConnector"}));
  EXPECT_EQ(Read(Kind::kString, u"PortConnector", rc).text, u"mapped");
  for (const char16_t* key : {u"big", u"blob", u"PortConnector"}) {
    ASSERT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(key)), QLX_OK);
  }
  ASSERT_EQ(QLX_DelPortConfig(target_, Q(port_), kBaudRate), QLX_OK);
  EXPECT_EQ(PropertiesBytes(), "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n</type>\r\n</xmlroot>\r\n");
}

}  // namespace
}  // namespace qlx::test
