// The text form of a listening address, the same on every system.
#include "platform/listener.h"

#include <cstring>

#include "platform/ipv6_text.h"
#include "platform/text.h"
#include "platform/test_seams.h"

namespace qlx::platform {

namespace {

// Digits only, at most `maxValue`; false for anything else (signs, blanks, empty text).
bool ParseDecimal(const std::u16string& text, uint32_t maxValue, uint32_t& value) {
  // Ten digits hold every uint32_t value, and the cap keeps the 64-bit sum from overflowing: the
  // longest input, 9999999999, still fits. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  // The range is checked before the narrowing cast. `value` is written only on success, so a
  // refusal leaves the caller's value as it was.
  if (v > maxValue) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Takes exactly four decimal parts of one to three digits, each at most 255. Bytes are stored as
// they are parsed, so a refused text such as "10.0.x.1" has already set the first two.
bool ParseDottedQuad(const std::u16string& text, uint8_t bytes[4]) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the text, so surplus parts land in it: "1.2.3.4.5" leaves
    // "4.5", whose dot ParseDecimal refuses.
    const size_t dot = i < 3 ? text.find(u'.', start) : text.size();
    if (dot == std::u16string::npos) return false;
    uint32_t part = 0;
    if (dot - start > 3 || !ParseDecimal(text.substr(start, dot - start), 255, part)) return false;
    bytes[i] = static_cast<uint8_t>(part);
    start = dot + 1;
  }
  return true;
}

// Clears the bits of `bytes` (`bits` long) from bit `from` on.
void ClearBitsFrom(uint8_t* bytes, uint32_t bits, uint32_t from) {
  for (uint32_t bit = from; bit < bits; ++bit) bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

// Counts bits from the top of byte 0, as ClearBitsFrom does. With `bits` 0 the loop does not run
// and any two addresses match.
bool SamePrefix(const uint8_t* a, const uint8_t* b, uint32_t bits) {
  for (uint32_t bit = 0; bit < bits; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

// A host name's first IPv4 address: the test's resolver first, when one is installed.
bool ResolveListenHost(const std::u16string& host, uint8_t bytes[4]) {
  Ipv4Address address{};
  const int answer = seams::AskResolver(host, &address);
  if (answer == 1) std::memcpy(bytes, address.bytes, 4);
  // An answer of 0 is final: the name counts as unresolved and the system is not asked. Only a
  // negative answer falls through to the system's resolver.
  if (answer >= 0) return answer == 1;
  return detail::ResolveHostIpv4(host, bytes);
}

}  // namespace

bool ParseListenAddress(const std::u16string& text, ListenAddress& address, std::u16string& error) {
  if (!text.empty() && text[0] == u'[') {
    const size_t close = text.find(u']');
    // The length test must precede the index, since the bracket may be the last character. In
    // "[::1]:9100" `close` is 4, so the port text starts at 6 and the address is the 3 characters
    // from 1.
    if (close == std::u16string::npos || close + 1 >= text.size() || text[close + 1] != u':') {
      error = u"an IPv6 address is written in brackets, then ':' and the port, as in [::1]:9100";
      return false;
    }
    uint32_t port = 0;
    if (!ParseDecimal(text.substr(close + 2), 65535, port)) {
      error = u"the port must be a number from 0 to 65535";
      return false;
    }
    if (!ParseIpv6Text(std::u16string_view(text).substr(1, close - 1), address.bytes6)) {
      error = u"the address " + text.substr(0, close + 1) + u" is not a numeric IPv6 address";
      return false;
    }
    for (uint8_t& b : address.bytes) b = 0;
    address.port = static_cast<uint16_t>(port);
    address.ipv6 = true;
    return true;
  }
  address.ipv6 = false;
  // The last colon splits off the port, so an unbracketed "::1:9100" yields the host "::1", which
  // the colon test further down refuses with a hint about brackets.
  const size_t colon = text.rfind(u':');
  const std::u16string host = colon == std::u16string::npos ? std::u16string() : text.substr(0, colon);
  const std::u16string portText = colon == std::u16string::npos ? text : text.substr(colon + 1);
  uint32_t port = 0;
  if (!ParseDecimal(portText, 65535, port)) {
    error = u"the port must be a number from 0 to 65535";
    return false;
  }
  address.port = static_cast<uint16_t>(port);
  if (colon == std::u16string::npos) {
    // No address given: this machine only.
    address.bytes[0] = 127;
    address.bytes[1] = 0;
    address.bytes[2] = 0;
    address.bytes[3] = 1;
    return true;
  }
  if (host.empty()) {
    error = u"the address before ':' is empty";
    return false;
  }
  if (host.find(u':') != std::u16string::npos) {
    error = u"an IPv6 address is written in brackets, as in [::1]:9100";
    return false;
  }
  if (host == u"*") {
    for (uint8_t& b : address.bytes) b = 0;
    return true;
  }
  if (ParseDottedQuad(host, address.bytes)) return true;
  if (!ResolveListenHost(host, address.bytes)) {
    error = u"the address " + host + u" has no IPv4 address";
    return false;
  }
  return true;
}

bool ParseAllowedNetwork(const std::u16string& text, AllowedNetwork& network, std::u16string& error) {
  const size_t slash = text.find(u'/');
  // Without a slash `slash` is npos, and substr then takes the whole text as the address.
  const std::u16string host = text.substr(0, slash);
  if (host.find(u':') != std::u16string::npos) {
    uint32_t prefix = 128;
    if (slash != std::u16string::npos && !ParseDecimal(text.substr(slash + 1), 128, prefix)) {
      error = u"the prefix after '/' of an IPv6 address must be a number from 0 to 128";
      return false;
    }
    if (!ParseIpv6Text(host, network.bytes6)) {
      error = u"the address must be a numeric IPv6 address such as 2001:db8::";
      return false;
    }
    for (uint8_t& b : network.bytes) b = 0;
    network.ipv6 = true;
    network.prefix = static_cast<uint8_t>(prefix);
    ClearBitsFrom(network.bytes6, 128, prefix);
    return true;
  }
  uint32_t prefix = 32;
  if (slash != std::u16string::npos && !ParseDecimal(text.substr(slash + 1), 32, prefix)) {
    error = u"the prefix after '/' must be a number from 0 to 32";
    return false;
  }
  if (!ParseDottedQuad(host, network.bytes)) {
    error = u"the address must be a dotted IPv4 address such as 192.0.2.0, or an IPv6 address";
    return false;
  }
  network.ipv6 = false;
  network.prefix = static_cast<uint8_t>(prefix);
  ClearBitsFrom(network.bytes, 32, prefix);
  return true;
}

// The family is tested first, because an IPv6 prefix can reach 128 and would run past the four
// bytes compared here.
bool NetworkContains(const AllowedNetwork& network, const uint8_t address[4]) {
  return !network.ipv6 && SamePrefix(network.bytes, address, network.prefix);
}

bool NetworkContains6(const AllowedNetwork& network, const uint8_t address[16]) {
  return network.ipv6 && SamePrefix(network.bytes6, address, network.prefix);
}

std::u16string FormatListenAddress(const ListenAddress& address) {
  // The brackets keep the port's colon apart from those in the address, the form
  // ParseListenAddress reads.
  if (address.ipv6) return u"[" + FormatIpv6Text(address.bytes6) + u"]:" + FormatUnsigned(address.port);
  std::u16string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.push_back(u'.');
    text += FormatUnsigned(address.bytes[i]);
  }
  text.push_back(u':');
  text += FormatUnsigned(address.port);
  return text;
}

}  // namespace qlx::platform
