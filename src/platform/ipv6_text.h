// The text form of IPv6 addresses, the same on every system (the listener's addresses and
// networks, the connection's numeric hosts). core/ip_text.h brings it to the layers above.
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

}  // namespace qlx
