// The connector key: every custom-value key that begins with "PortConnector." (compared
// case-sensitively over its first 14 units) names the one string value "PortConnector".
#pragma once

namespace qlx {

constexpr char16_t kConnectorKey[] = u"PortConnector";

// true when `key` begins with "PortConnector.".
inline bool IsConnectorKey(const char16_t* key) {
  constexpr char16_t kPrefix[] = u"PortConnector.";
  for (size_t i = 0; kPrefix[i] != u'\0'; ++i) {
    if (key[i] != kPrefix[i]) return false;
  }
  return true;
}

// "PortConnector" for a key that begins with "PortConnector.", the key itself otherwise.
inline const char16_t* MapConnectorKey(const char16_t* key) { return IsConnectorKey(key) ? kConnectorKey : key; }

}  // namespace qlx
