/*
 * Cuts a target into host and port views of the caller's text; both outputs stay untouched on
 * failure.
 */
#include "core/ip_text.h"

namespace qlx {

bool SplitTarget(std::u16string_view target, std::u16string_view* host, std::u16string_view* port) {
  if (!target.empty() && target[0] == u'[') {
    const size_t close = target.find(u']');
    if (close == std::u16string_view::npos || close + 1 >= target.size() || target[close + 1] != u':') return false;
    uint8_t bytes[16];
    const std::u16string_view inside = target.substr(1, close - 1);
    if (!ParseIpv6Text(inside, bytes)) return false;
    *host = inside;
    *port = target.substr(close + 2);
    return true;
  }
  // Unbracketed IPv6 text is cut here too: "::1:80" gives an empty host and the port text ":1:80".
  const size_t colon = target.find(u':');
  if (colon == std::u16string_view::npos) return false;
  *host = target.substr(0, colon);
  *port = target.substr(colon + 1);
  return true;
}

}  // namespace qlx
