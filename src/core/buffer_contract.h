// The buffer contract of every operation with data of variable size, in one place: the caller
// passes its capacity in *count; the needed size is stored there; a smaller capacity or a missing
// buffer gives QLX_ERR_BUFFER_TOO_SMALL with the buffer untouched; otherwise `fill` writes the
// data (exactly `needed` elements) and its result is returned.
#pragma once

#include <cstdint>
#include <limits>

#include "qlx/qlx.h"

namespace qlx {

template <typename T, typename Fill>
uint32_t DeliverWithBufferContract(uint64_t needed, uint32_t* count, T* buffer, Fill fill) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  if (needed > std::numeric_limits<uint32_t>::max()) return QLX_ERR_FAILED;
  const uint32_t capacity = *count;
  *count = static_cast<uint32_t>(needed);
  if (buffer == nullptr || capacity < needed) return QLX_ERR_BUFFER_TOO_SMALL;
  return fill(buffer);
}

}  // namespace qlx
