// The texts that name an address: targets ("HOST:PORT", "[IPV6]:PORT", ':' for the pipe) as the
// tool checks them and as the network back-end reads them, the service's --listen and --allow
// texts, and numeric IPv6 addresses. Host names go to a resolver installed here, never to a name
// server. Byte 0 chooses the parser; the rest is the text.
//   0  a target typed at the tool (UTF-8): one the tool accepts reaches, through the library's
//      reading of it, exactly the host and port the tool checked (or the pipe for an empty host);
//      its conversion to UTF-16 holds no lone surrogate and, for well-formed UTF-8, converts back;
//   1  a target from a caller of the library (UTF-16 units, lone surrogates and all): the reading
//      never fails on a host it hands on, a host with ':' is a numeric IPv6 address, and the
//      conversion to UTF-8 and back changes nothing but lone surrogates (into U+FFFD);
//   2  --listen: an accepted address is formatted into a text that reads back as the same address,
//      without the resolver; a name's address is the resolver's answer;
//   3  --allow: an accepted network has no bits beyond its prefix, contains its own address, and
//      its text form reads back as the same network;
//   4  a numeric IPv6 address: accepted exactly when the system's inet_pton accepts it, with the
//      same bytes, and its short form reads back as the same bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/ip_text.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "network/network_port_config.h"
#include "operands.h"
#include "platform/listener.h"
#include "platform/net.h"

namespace {

using qlx::CNetworkPortConfig;
namespace platform = qlx::platform;

// ---- the resolver: a name resolves when its hash is odd, to an address made of the hash ----

int g_resolverCalls = 0;
std::u16string g_resolvedHost;

uint32_t Hash(const std::u16string& text) {
  uint32_t h = 2166136261u;
  for (char16_t c : text) h = (h ^ c) * 16777619u;
  return h;
}

int Resolve(const std::u16string& host, platform::Ipv4Address* address) {
  ++g_resolverCalls;
  g_resolvedHost = host;
  const uint32_t h = Hash(host);
  if ((h & 1) == 0) return 0;
  for (int i = 0; i < 4; ++i) address->bytes[i] = static_cast<uint8_t>(h >> (8 * i));
  return 1;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint64_t DecimalValue(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) value = value > 99999 ? 100000 : value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// ---- 0: the tool's check against the library's reading ----

// UTF-8 to UTF-16: never a lone surrogate, and well-formed UTF-8 comes back as it was.
void CheckUtf8ToUtf16(std::string_view text) {
  const std::u16string wide = qlx::Utf8ToUtf16(text);
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF) {
      FUZZ_CHECK(i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF);
      ++i;
    } else {
      FUZZ_CHECK(wide[i] < 0xDC00 || wide[i] > 0xDFFF);
    }
  }
  if (qlx::IsValidUtf8(text)) FUZZ_CHECK(qlx::Utf16ToUtf8(wide) == text);
}

void ToolTarget(std::string_view text) {
  CheckUtf8ToUtf16(text);
  std::string why;
  if (!qlx::tool::CheckTarget(text, why)) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  // What the tool meant: the address in brackets, or the text before the first ':'.
  std::string_view host;
  std::string_view port;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::u16string wide = qlx::Utf8ToUtf16(text);
  FUZZ_CHECK(wide.find(u'\0') == std::u16string::npos);  // the library reads up to a NUL
  std::u16string readHost;
  uint16_t readPort = 0;
  FUZZ_CHECK(CNetworkPortConfig::ReadTarget(wide.c_str(), &readHost, &readPort) == 0);
  FUZZ_CHECK(readHost == qlx::Utf8ToUtf16(host));
  if (host.empty()) return;  // the pipe: the port means nothing
  FUZZ_CHECK(AllDigits(port));
  const uint64_t number = DecimalValue(port);
  FUZZ_CHECK(number >= 1 && number <= 65535);
  FUZZ_CHECK(readPort == number);
  // A host with ':' is taken for an IPv6 address by the connection; every other one is a name.
  uint8_t bytes[16];
  FUZZ_CHECK((readHost.find(u':') != std::u16string::npos) == (text[0] == '['));
  if (text[0] == '[') FUZZ_CHECK(qlx::ParseIpv6Text(readHost, bytes));
}

// ---- 1: the library's reading of any UTF-16 text ----

void LibraryTarget(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

  // UTF-16 to UTF-8 and back: the same units, with each lone surrogate as U+FFFD.
  std::u16string expected;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      expected.push_back(c);
      expected.push_back(text[++i]);
    } else {
      expected.push_back(c >= 0xD800 && c <= 0xDFFF ? u'\xFFFD' : c);
    }
  }
  const std::string narrow = qlx::Utf16ToUtf8(text);
  FUZZ_CHECK(qlx::IsValidUtf8(narrow));
  FUZZ_CHECK(qlx::Utf8ToUtf16(narrow) == expected);

  std::u16string host;
  uint16_t port = 0;
  if (CNetworkPortConfig::ReadTarget(text.c_str(), &host, &port) != 0) return;
  FUZZ_CHECK(host.size() <= CNetworkPortConfig::kMaxHostLength);
  FUZZ_CHECK(host.find(u'\0') == std::u16string::npos);
  uint8_t bytes[16];
  if (host.find(u':') != std::u16string::npos) FUZZ_CHECK(qlx::ParseIpv6Text(host, bytes));
}

// ---- 2: --listen ----

bool SameListenAddress(const platform::ListenAddress& a, const platform::ListenAddress& b) {
  if (a.ipv6 != b.ipv6 || a.port != b.port) return false;
  return a.ipv6 ? std::memcmp(a.bytes6, b.bytes6, 16) == 0 : std::memcmp(a.bytes, b.bytes, 4) == 0;
}

void Listen(const std::u16string& text) {
  g_resolverCalls = 0;
  platform::ListenAddress address{};
  std::u16string error;
  if (!platform::ParseListenAddress(text, address, error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  FUZZ_CHECK(error.empty());
  if (g_resolverCalls != 0) {
    // A name: it stands before the last ':', and its address is the resolver's.
    FUZZ_CHECK(g_resolverCalls == 1 && !address.ipv6);
    FUZZ_CHECK(text.compare(0, g_resolvedHost.size() + 1, g_resolvedHost + u":") == 0);
    platform::Ipv4Address answer{};
    FUZZ_CHECK(Resolve(g_resolvedHost, &answer) == 1);
    FUZZ_CHECK(std::memcmp(answer.bytes, address.bytes, 4) == 0);
  }
  const std::u16string formatted = platform::FormatListenAddress(address);
  g_resolverCalls = 0;
  platform::ListenAddress again{};
  FUZZ_CHECK(platform::ParseListenAddress(formatted, again, error));
  FUZZ_CHECK(g_resolverCalls == 0);
  FUZZ_CHECK(SameListenAddress(address, again));
}

// ---- 3: --allow ----

bool BitsBeyondPrefixClear(const uint8_t* bytes, uint32_t bits, uint32_t prefix) {
  for (uint32_t bit = prefix; bit < bits; ++bit) {
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) return false;
  }
  return true;
}

void Allow(const std::u16string& text) {
  platform::AllowedNetwork network{};
  std::u16string error;
  if (!platform::ParseAllowedNetwork(text, network, error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  std::u16string formatted;
  if (network.ipv6) {
    FUZZ_CHECK(network.prefix <= 128);
    FUZZ_CHECK(BitsBeyondPrefixClear(network.bytes6, 128, network.prefix));
    FUZZ_CHECK(platform::NetworkContains6(network, network.bytes6));
    FUZZ_CHECK(!platform::NetworkContains(network, network.bytes));
    formatted = qlx::FormatIpv6Text(network.bytes6);
  } else {
    FUZZ_CHECK(network.prefix <= 32);
    FUZZ_CHECK(BitsBeyondPrefixClear(network.bytes, 32, network.prefix));
    FUZZ_CHECK(platform::NetworkContains(network, network.bytes));
    FUZZ_CHECK(!platform::NetworkContains6(network, network.bytes6));
    for (int i = 0; i < 4; ++i) formatted += (i > 0 ? u"." : u"") + qlx::FormatUnsigned(network.bytes[i]);
  }
  formatted += u"/" + qlx::FormatUnsigned(network.prefix);
  platform::AllowedNetwork again{};
  FUZZ_CHECK(platform::ParseAllowedNetwork(formatted, again, error));
  FUZZ_CHECK(again.ipv6 == network.ipv6 && again.prefix == network.prefix);
  FUZZ_CHECK(std::memcmp(again.bytes, network.bytes, 4) == 0 && std::memcmp(again.bytes6, network.bytes6, 16) == 0);
}

// ---- 4: numeric IPv6 addresses ----

void Ipv6(const uint8_t* data, size_t size) {
  if (size >= 16) {
    // Any sixteen bytes: the short form reads back as them.
    uint8_t back[16];
    FUZZ_CHECK(qlx::ParseIpv6Text(qlx::FormatIpv6Text(data), back));
    FUZZ_CHECK(std::memcmp(back, data, 16) == 0);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = qlx::Utf8ToUtf16(text);
  uint8_t bytes[16];
  const bool ours = qlx::ParseIpv6Text(wide, bytes);
  // The system's reading, for texts it can be given whole: ASCII without NUL.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c != 0 && c < 0x80;
  if (ascii) {
    uint8_t theirs[16];
    const bool system = inet_pton(AF_INET6, text.c_str(), theirs) == 1;
    FUZZ_CHECK(ours == system);
    if (ours) FUZZ_CHECK(std::memcmp(bytes, theirs, 16) == 0);
  }
  if (!ours) return;
  uint8_t back[16];
  FUZZ_CHECK(qlx::ParseIpv6Text(qlx::FormatIpv6Text(bytes), back));
  FUZZ_CHECK(std::memcmp(back, bytes, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  platform::SetResolveHookForTesting(Resolve);
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(rest), length);
  switch (data[0] % 5) {
    case 0:
      ToolTarget(text);
      break;
    case 1:
      LibraryTarget(rest, length);
      break;
    case 2:
      Listen(qlx::Utf8ToUtf16(text));  // the service reads its arguments as UTF-8
      break;
    case 3:
      Allow(qlx::Utf8ToUtf16(text));
      break;
    default:
      Ipv6(rest, length);
      break;
  }
  return 0;
}
