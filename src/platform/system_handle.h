// Owners of the system's own handles for code that calls the system itself: a file descriptor
// on POSIX, a kernel handle on Windows, and a C stream on both. Each closes its handle when it
// goes (UniqueResource gives the shape). The system's headers stay out: a kernel handle is a
// pointer, a descriptor an int.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/unique_resource.h"

namespace qlx::platform {

#ifdef _WIN32
struct KernelHandleTraits {
  using Handle = void*;
  static constexpr void* None() { return nullptr; }
  static void Release(void* handle);  // CloseHandle
};

// A kernel handle (an event, a process, a file, a pipe instance, a job), taken as the system's
// calls hand it out: INVALID_HANDLE_VALUE becomes no handle.
class UniqueHandle : public UniqueResource<KernelHandleTraits> {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : UniqueResource(IsInvalid(handle) ? nullptr : handle) {}

 private:
  static bool IsInvalid(void* handle) { return handle == reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }
};
#else
struct DescriptorTraits {
  using Handle = int;
  static constexpr int None() { return -1; }
  static void Release(int descriptor);  // close(2), not retried on EINTR
};

// A file descriptor; every negative value that open(2) and its kind report counts as none.
class UniqueDescriptor : public UniqueResource<DescriptorTraits> {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int descriptor) : UniqueResource(descriptor < 0 ? -1 : descriptor) {}
};

// Closes the descriptor now and tells whether the close succeeded: after a write, the last
// error of the file may come only here. false as well for no descriptor.
bool CloseNow(UniqueDescriptor& descriptor);
#endif

struct StdioFileTraits {
  using Handle = std::FILE*;
  static constexpr std::FILE* None() { return nullptr; }
  static void Release(std::FILE* file) { std::fclose(file); }
};
// A stream of fopen.
using UniqueStdioFile = UniqueResource<StdioFileTraits>;

}  // namespace qlx::platform
