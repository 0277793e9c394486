// Values of variable size as the C interface and the wire carry them, and the buffer contract
// under which an export hands one to its caller: the caller passes its capacity in *count; the
// needed size is stored there; a smaller capacity or a missing buffer gives
// QLX_ERR_BUFFER_TOO_SMALL with the buffer untouched; otherwise the value is copied (exactly the
// needed number of elements, nothing beyond).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qlx/qlx.h"

namespace qlx {

// A text as units: its own units, then its NUL.
inline std::u16string TextUnits(const std::u16string& text) { return std::u16string(text.c_str(), text.size() + 1); }

// A list of names as units: each name followed by a NUL, then one closing NUL; no names, no units.
inline std::u16string NameListUnits(const std::vector<std::u16string>& names) {
  std::u16string units;
  if (names.empty()) return units;
  for (const std::u16string& name : names) {
    units.append(name);
    units.push_back(u'\0');
  }
  units.push_back(u'\0');
  return units;
}

// The buffer contract for `needed` elements that `fill` writes to the buffer.
template <typename T, typename Fill>
uint32_t DeliverWithBufferContract(uint64_t needed, uint32_t* count, T* buffer, Fill fill) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  if (needed > std::numeric_limits<uint32_t>::max()) return QLX_ERR_FAILED;
  const uint32_t capacity = *count;
  *count = static_cast<uint32_t>(needed);
  if (buffer == nullptr || capacity < needed) return QLX_ERR_BUFFER_TOO_SMALL;
  return fill(buffer);
}

// The buffer contract for the elements of `value` (units, numbers or bytes), copied as they are
// into a buffer of type T of the same size.
template <typename T, typename Value>
uint32_t Deliver(const Value& value, uint32_t* count, T* buffer) {
  static_assert(sizeof(T) == sizeof(typename Value::value_type), "the caller's elements are the value's");
  return DeliverWithBufferContract(value.size(), count, buffer, [&](T* out) {
    std::transform(value.begin(), value.end(), out, [](typename Value::value_type e) { return static_cast<T>(e); });
    return static_cast<uint32_t>(QLX_OK);
  });
}

}  // namespace qlx
