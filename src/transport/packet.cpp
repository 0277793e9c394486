/*
 * Releases the ranges of an owning packet with free, matching the calloc in AllocateBytes, so
 * memory from new must not be handed over.
 */
#include "transport/packet.h"

#include <cstdlib>

namespace qlx {

CPacket::~CPacket() {
  if (owns_) {
    FreeBytes(first_);
    FreeBytes(second_);
  }
  first_ = nullptr;
  second_ = nullptr;
  firstSize_ = 0;
  secondSize_ = 0;
}

uint8_t* CPacket::AllocateBytes(size_t size) {
  if (size == 0) return nullptr;
  return static_cast<uint8_t*>(std::calloc(size, 1));
}

void CPacket::FreeBytes(uint8_t* bytes) { std::free(bytes); }

}  // namespace qlx
