#include "xml/xml_spare_buffers.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace qlx::xml {

namespace {

// Below this a buffer comes from the allocator's own free lists cheaply enough.
constexpr size_t kMinSpareBytes = size_t{16} << 10;

// Set when the spares are destroyed at unload, so that a document that outlives them (a static
// one of some program) frees its buffers instead of handing them to a destroyed object.
std::atomic<bool> g_closed{false};

struct Spares {
  std::mutex mutex;
  std::string bytes;
  std::u16string text;
  std::vector<XmlNode> nodes;

  ~Spares() { g_closed.store(true); }
};

Spares& TheSpares() {
  static Spares spares;
  return spares;
}

template <typename Buffer>
size_t CapacityBytes(const Buffer& buffer) {
  return buffer.capacity() * sizeof(typename Buffer::value_type);
}

// Never waits: a buffer that meets a busy lock is simply allocated or freed as usual.
template <typename Buffer>
Buffer Take(Buffer Spares::*slot) {
  Buffer out;
  if (g_closed.load()) return out;
  Spares& spares = TheSpares();
  std::unique_lock<std::mutex> lock(spares.mutex, std::try_to_lock);
  if (lock.owns_lock()) out.swap(spares.*slot);
  return out;
}

template <typename Buffer>
void Keep(Buffer Spares::*slot, Buffer& buffer) noexcept {
  Buffer dropped;  // freed after the lock is left
  dropped.swap(buffer);
  dropped.clear();
  const size_t size = CapacityBytes(dropped);
  if (size < kMinSpareBytes || size > kMaxSpareBytes || g_closed.load()) return;
  Spares& spares = TheSpares();
  std::unique_lock<std::mutex> lock(spares.mutex, std::try_to_lock);
  if (lock.owns_lock() && CapacityBytes(spares.*slot) < size) dropped.swap(spares.*slot);
}

template <typename Buffer>
void Reserve(Buffer Spares::*slot, Buffer& buffer, size_t count) {
  buffer.clear();
  if (buffer.capacity() >= count) return;
  Buffer spare = Take(slot);
  if (spare.capacity() > buffer.capacity()) spare.swap(buffer);
  Keep(slot, spare);
  buffer.reserve(count);
}

}  // namespace

std::string TakeSpareBytes() { return Take(&Spares::bytes); }
void ReserveWithSpare(std::u16string& buffer, size_t count) { Reserve(&Spares::text, buffer, count); }
void ReserveWithSpare(std::vector<XmlNode>& buffer, size_t count) { Reserve(&Spares::nodes, buffer, count); }

void KeepSpare(std::string& buffer) noexcept { Keep(&Spares::bytes, buffer); }
void KeepSpare(std::u16string& buffer) noexcept { Keep(&Spares::text, buffer); }
void KeepSpare(std::vector<XmlNode>& buffer) noexcept { Keep(&Spares::nodes, buffer); }

}  // namespace qlx::xml
