// The text forms of IPv6 addresses and of network targets, the same on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlx {

// A numeric IPv6 address ("::1", "2001:db8::7", "::ffff:192.0.2.1") into its 16 bytes in network
// order. Names, zones ("%eth0") and brackets are refused.
bool ParseIpv6Text(std::u16string_view text, uint8_t bytes[16]);
// The short form: lower-case hex groups, the longest run of two or more zero groups as "::".
std::u16string FormatIpv6Text(const uint8_t bytes[16]);

// Splits a target into its host and its port text. "[ADDRESS]:PORT" gives ADDRESS (without the
// brackets) when it is a numeric IPv6 address; any other target splits at its first ':'. false
// for a target without ':', and for a bracketed one that is not "[IPv6]:..." exactly.
bool SplitTarget(std::u16string_view target, std::u16string_view* host, std::u16string_view* port);

}  // namespace qlx
