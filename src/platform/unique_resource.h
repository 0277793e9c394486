// UniqueResource: the one shape of every owning handle type of the platform layer. It owns one
// OS handle (a socket, a loaded module, a Win32 kernel handle) and releases it when it goes.
// Movable, not copyable. `Traits` names the handle type, the value that means "none" and how a
// handle is released:
//   struct Traits { using Handle = ...; static Handle None(); static void Release(Handle); };
#pragma once

namespace qlx::platform {

template <typename Traits>
class UniqueResource {
 public:
  using Handle = typename Traits::Handle;

  UniqueResource() = default;
  explicit UniqueResource(Handle handle) : handle_(handle) {}
  ~UniqueResource() { Reset(); }
  UniqueResource(UniqueResource&& other) noexcept : handle_(other.Release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  bool Valid() const { return handle_ != Traits::None(); }
  Handle Get() const { return handle_; }
  // Releases the handle held (if any) and takes `handle`.
  void Reset(Handle handle = Traits::None()) {
    if (handle_ != Traits::None() && handle_ != handle) Traits::Release(handle_);
    handle_ = handle;
  }
  // Gives the handle up without releasing it.
  Handle Release() {
    const Handle handle = handle_;
    handle_ = Traits::None();
    return handle;
  }

 private:
  Handle handle_ = Traits::None();
};

}  // namespace qlx::platform
