// IPv6 address text and the split of a target into host and port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ip_text.h"
#include "core/text.h"

namespace qlx {
namespace {

TEST(Ipv6Text, ParsesEveryShortFormAndFormatsTheShortestOne) {
  struct Case {
    std::u16string text;
    uint8_t bytes[16];
    std::u16string formatted;
  };
  // The longest zero run is the one shortened: 1:0:0:2:0:0:0:3 has runs of two and three, so the
  // later one becomes "::". A dotted tail fills the last two groups and comes back as hex: 192.0
  // is c000, and 2.1 is 0201, written 201. In 1:2:3:4:5:6:7:: the "::" stands for one group, which
  // is written back as 0.
  const Case cases[] = {
      {u"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, u"::1"},
      {u"::", {}, u"::"},
      {u"0:0:0:0:0:0:0:1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, u"::1"},
      {u"2001:DB8::7", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, u"2001:db8::7"},
      {u"fe80::", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, u"fe80::"},
      {u"1:0:0:2:0:0:0:3", {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}, u"1:0:0:2::3"},
      // A lone zero group stays written out; the first of two equal runs is shortened.
      {u"1:0:2:3:4:5:6:7", {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, u"1:0:2:3:4:5:6:7"},
      {u"1:0:0:2:3:0:0:4", {0, 1, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4}, u"1::2:3:0:0:4"},
      {u"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, u"::ffff:c000:201"},
      {u"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, u"1:2:3:4:5:6:7:0"},
  };
  for (const Case& c : cases) {
    // Left uninitialised, so the parser has to write all sixteen bytes, including the zeros that
    // "::" stands for.
    uint8_t bytes[16];
    ASSERT_TRUE(ParseIpv6Text(c.text, bytes)) << Utf16ToUtf8(c.text);
    EXPECT_EQ(std::memcmp(bytes, c.bytes, 16), 0) << Utf16ToUtf8(c.text);
    EXPECT_EQ(FormatIpv6Text(bytes), c.formatted) << Utf16ToUtf8(c.text);
  }
}

TEST(Ipv6Text, RefusesWhatIsNotANumericAddress) {
  // Eight groups leave nothing for "::" to stand for, and seven groups before a dotted tail would
  // make nine. Brackets and zone suffixes are refused too.
  for (const char16_t* text :
       {u"", u":", u":::", u"1", u"1:2:3:4:5:6:7", u"1:2:3:4:5:6:7:8:9", u"1:2:3:4:5:6:7:8::", u"::1::2",
        u":1::2", u"1::2:", u"12345::", u"g::1", u"::1%lo", u"fe80::1%2", u"[::1]", u"::1.2.3", u"::256.0.0.1",
        u"::01.2.3.4", u"::1.2.3.4:5", u"1:2:3:4:5:6:7:1.2.3.4", u"localhost", u"127.0.0.1", u" ::1"}) {
    uint8_t bytes[16] = {};
    EXPECT_FALSE(ParseIpv6Text(text, bytes)) << Utf16ToUtf8(text);
  }
}

TEST(SplitTarget, BracketsNameAnIpv6AddressAndEveryOtherTargetSplitsAtItsFirstColon) {
  struct Case {
    std::u16string target;
    bool ok;
    std::u16string host;
    std::u16string port;
  };
  // A bracket counts only as the first character, so "a]:1" splits as an ordinary host. Inside
  // brackets there must be a numeric IPv6 address, and the colon must follow the closing bracket
  // directly. The port is whatever remains, unchecked: "1:2" passes.
  const Case cases[] = {
      {u"[::1]:9100", true, u"::1", u"9100"},
      {u"[::1]:", true, u"::1", u""},
      {u"[2001:db8::7]:1:2", true, u"2001:db8::7", u"1:2"},
      {u"host:9100", true, u"host", u"9100"},
      {u"::1:9100", true, u"", u":1:9100"},  // as it always was: the local pipe
      {u":", true, u"", u""},
      {u"a]:1", true, u"a]", u"1"},
      {u"[::1]", false, u"", u""},
      {u"[::1]9100", false, u"", u""},
      {u"[::1:9100", false, u"", u""},
      {u"[]:9100", false, u"", u""},
      {u"[host]:9100", false, u"", u""},
      {u"[fe80::1%lo]:1", false, u"", u""},
      {u"host", false, u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string_view host;
    std::u16string_view port;
    ASSERT_EQ(SplitTarget(c.target, &host, &port), c.ok) << Utf16ToUtf8(c.target);
    // After a refusal the host and port are not part of the checked result.
    if (!c.ok) continue;
    EXPECT_EQ(std::u16string(host), c.host) << Utf16ToUtf8(c.target);
    EXPECT_EQ(std::u16string(port), c.port) << Utf16ToUtf8(c.target);
  }
}

}  // namespace
}  // namespace qlx
