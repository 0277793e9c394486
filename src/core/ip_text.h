// The text form of network targets, over the platform's text form of IPv6 addresses
// (platform/ipv6_text.h, included here for the layers above).
#pragma once

#include <string_view>

#include "platform/ipv6_text.h"

namespace qlx {

// Splits a target into its host and its port text. "[ADDRESS]:PORT" gives ADDRESS (without the
// brackets) when it is a numeric IPv6 address; any other target splits at its first ':'. false
// for a target without ':', and for a bracketed one that is not "[IPv6]:..." exactly.
bool SplitTarget(std::u16string_view target, std::u16string_view* host, std::u16string_view* port);

}  // namespace qlx
