// The service's listening addresses in text, and a TCP listener on the IPv6 loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/text.h"
#include "platform/listener.h"
#include "platform/net.h"
#include "support/test_peer.h"

namespace qlx {
namespace {

TEST(ListenAddress, ReadsPortsIpv4AndBracketedIpv6AndRefusesBadForms) {
  struct Good {
    std::u16string text;
    std::u16string formatted;
    bool ipv6;
  };
  for (const Good& g : {Good{u"9100", u"127.0.0.1:9100", false}, Good{u"*:0", u"0.0.0.0:0", false},
                        Good{u"192.0.2.7:65535", u"192.0.2.7:65535", false}, Good{u"[::1]:9100", u"[::1]:9100", true},
                        Good{u"[::]:0", u"[::]:0", true}, Good{u"[2001:DB8:0:0::7]:1", u"[2001:db8::7]:1", true}}) {
    platform::ListenAddress address;
    std::u16string error;
    ASSERT_TRUE(platform::ParseListenAddress(g.text, address, error)) << Utf16ToUtf8(g.text) << Utf16ToUtf8(error);
    EXPECT_EQ(address.ipv6, g.ipv6) << Utf16ToUtf8(g.text);
    EXPECT_EQ(platform::FormatListenAddress(address), g.formatted);
  }
  platform::ListenAddress loopback;
  std::u16string error;
  ASSERT_TRUE(platform::ParseListenAddress(u"[::1]:5", loopback, error));
  // Compares the raw 16 bytes, so that a parser and a formatter wrong in the same way could not
  // hide it, as they could in the text comparison above.
  EXPECT_EQ(std::memcmp(loopback.bytes6, platform::kLoopback6.bytes, 16), 0);
  EXPECT_EQ(loopback.port, 5);

  struct Bad {
    std::u16string text;
    std::u16string reason;
  };
  // 65536 is one past the largest port. `::1:9100` must be refused because, without brackets, 9100
  // could as well be the last group of the address as a port.
  for (const Bad& b : {Bad{u"[::1]", u"in brackets"}, Bad{u"[::1]9100", u"in brackets"},
                       Bad{u"[::1:9100", u"in brackets"}, Bad{u"[::1]:", u"the port"}, Bad{u"[::1]:65536", u"the port"},
                       Bad{u"[::1]:-1", u"the port"}, Bad{u"[]:1", u"not a numeric IPv6"},
                       Bad{u"[localhost]:1", u"not a numeric IPv6"}, Bad{u"[fe80::1%lo]:1", u"not a numeric IPv6"},
                       Bad{u"::1:9100", u"in brackets"}}) {
    platform::ListenAddress address;
    std::u16string reason;
    EXPECT_FALSE(platform::ParseListenAddress(b.text, address, reason)) << Utf16ToUtf8(b.text);
    // Only a fragment of the message is compared, enough to tell which check refused the text.
    EXPECT_NE(reason.find(b.reason), std::u16string::npos) << Utf16ToUtf8(b.text) << ": " << Utf16ToUtf8(reason);
  }
}

// A name is resolved by the installed resolver, so that no name server is asked.
int TestResolver(const std::u16string& host, platform::Ipv4Address* address) {
  // A result of 0 makes the parse fail with the "has no IPv4 address" message expected below.
  if (host != u"printer-host") return 0;
  *address = platform::Ipv4Address{{192, 0, 2, 44}};
  return 1;
}

TEST(ListenAddress, ANameIsResolvedByTheInstalledResolver) {
  platform::SetResolveHookForTesting(TestResolver);
  platform::ListenAddress named;
  platform::ListenAddress unknown;
  std::u16string error;
  const bool namedRead = platform::ParseListenAddress(u"printer-host:9100", named, error);
  const bool unknownRead = platform::ParseListenAddress(u"other-host:9100", unknown, error);
  // The hook outlives the test unless removed, and a failed ASSERT returns at once, so it is taken
  // out before any result is checked.
  platform::SetResolveHookForTesting(nullptr);
  ASSERT_TRUE(namedRead);
  EXPECT_EQ(platform::FormatListenAddress(named), u"192.0.2.44:9100");
  EXPECT_FALSE(unknownRead);
  EXPECT_EQ(error, u"the address other-host has no IPv4 address");
}

TEST(ListenAddress, AListenerOnTheIpv6LoopbackReportsItsAddressAndItsPeers) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  platform::ListenAddress address;
  std::u16string error;
  // Port 0 lets the system choose a free port, so the real one has to be read from BoundAddress
  // after Listen.
  ASSERT_TRUE(platform::ParseListenAddress(u"[::1]:0", address, error));
  platform::TcpListener listener;
  ASSERT_EQ(listener.Listen(address), platform::ErrorKind::kNone);
  const platform::ListenAddress bound = listener.BoundAddress();
  ASSERT_TRUE(bound.ipv6);
  ASSERT_NE(bound.port, 0);
  EXPECT_EQ(platform::FormatListenAddress(bound), u"[::1]:" + FormatUnsigned(bound.port));

  platform::Socket client;
  ASSERT_EQ(platform::OpenTcp6Socket(&client), platform::ErrorKind::kNone);
  // One thread can play both sides: the system completes the connection for a listening socket,
  // and it waits in the queue until Accept takes it.
  ASSERT_EQ(platform::ConnectIpv6(client.Get(), platform::kLoopback6, bound.port), platform::ErrorKind::kNone);
  std::unique_ptr<platform::ServerConnection> connection;
  ASSERT_EQ(listener.Accept(connection, 5000), platform::ErrorKind::kNone);
  // The server's peer is the client's own end, so the port expected here is the client's local
  // one, not the listener's.
  EXPECT_EQ(connection->PeerName(), u"[::1]:" + FormatUnsigned(platform::LocalPort(client.Get())));
  platform::Error socketError;
  ASSERT_EQ(platform::SendSome(client.Get(), "x", 1, &socketError), 1);
  char byte = 0;
  size_t received = 0;
  ASSERT_EQ(connection->Read(&byte, 1, 5000, &received), platform::ServerConnection::ReadOutcome::kData);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace qlx
