// SharedBuffer: the count, the size and the bytes in one allocation.
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "store/property_store.h"

namespace qlx {

static_assert(alignof(SharedBuffer) <= alignof(std::max_align_t), "the bytes follow the header directly");

SharedBuffer* SharedBuffer::Create(const uint8_t* data, uint64_t size) {
  // Taking the header off the limit keeps the check itself from wrapping. With a 32-bit size_t, a
  // size of 0xFFFFFFFF is refused here; added to the header first, it would wrap to a tiny block.
  if (size > std::numeric_limits<size_t>::max() - sizeof(SharedBuffer)) return nullptr;
  void* block = ::operator new(sizeof(SharedBuffer) + static_cast<size_t>(size), std::nothrow);
  if (block == nullptr) return nullptr;
  auto* buffer = new (block) SharedBuffer();
  buffer->size_ = size;
  if (size > 0) {
    // Null data with a non-zero size asks for zeroed bytes, so the buffer does not expose old heap
    // contents.
    if (data != nullptr) {
      std::memcpy(buffer->Data(), data, static_cast<size_t>(size));
    } else {
      std::memset(buffer->Data(), 0, static_cast<size_t>(size));
    }
  }
  return buffer;
}

void SharedBuffer::AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }

void SharedBuffer::Release() {
  // fetch_sub returns the count before the decrement: 1 - 1 = 0 ends the buffer, 2 - 1 = 1 keeps
  // it. The acquire half makes the other holders' writes visible before the destructor runs.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1 < 1) {
    this->~SharedBuffer();
    ::operator delete(static_cast<void*>(this));
  }
}

uint8_t* SharedBuffer::Data() { return reinterpret_cast<uint8_t*>(this + 1); }

SharedBufferRef::SharedBufferRef(const SharedBufferRef& other) : buffer_(other.buffer_) {
  if (buffer_ != nullptr) buffer_->AddRef();
}

SharedBufferRef& SharedBufferRef::operator=(const SharedBufferRef& other) {
  if (this != &other) {
    // Reset takes over a reference without adding one, so it is added here. Two refs to one buffer
    // go from 2 to 3, then back to 2 when Reset releases the old one.
    if (other.buffer_ != nullptr) other.buffer_->AddRef();
    Reset(other.buffer_);
  }
  return *this;
}

SharedBufferRef::SharedBufferRef(SharedBufferRef&& other) noexcept : buffer_(other.buffer_) {
  other.buffer_ = nullptr;
}

SharedBufferRef& SharedBufferRef::operator=(SharedBufferRef&& other) noexcept {
  if (this != &other) {
    SharedBuffer* adopted = other.buffer_;
    other.buffer_ = nullptr;
    Reset(adopted);
  }
  return *this;
}

SharedBufferRef::~SharedBufferRef() { Reset(); }

void SharedBufferRef::Reset(SharedBuffer* adopted) {
  SharedBuffer* previous = buffer_;
  buffer_ = adopted;
  if (previous != nullptr) previous->Release();
}

}  // namespace qlx
