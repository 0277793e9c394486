// Loading a module (DLL or shared object) by path and finding its entry points.
#pragma once

#include <string>

namespace qlx::platform {

using ModuleHandle = void*;

// Loads the module at a full path. A relative path or a bare name is refused (nullptr):
// neither the current folder nor the search path may supply a module.
ModuleHandle LoadModuleByPath(const std::u16string& fullPath);
void UnloadModule(ModuleHandle module);
void* FindEntryPoint(ModuleHandle module, const char* name);

// Owns one loaded module and unloads it when it goes. Movable, not copyable.
class Module {
 public:
  Module() = default;
  explicit Module(ModuleHandle handle) : handle_(handle) {}
  ~Module() { Reset(); }
  Module(Module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Module& operator=(Module&& other) noexcept {
    if (this != &other) {
      Reset(other.handle_);
      other.handle_ = nullptr;
    }
    return *this;
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool Valid() const { return handle_ != nullptr; }
  ModuleHandle Get() const { return handle_; }
  void* EntryPoint(const char* name) const { return FindEntryPoint(handle_, name); }
  // Unloads the module held (if any) and takes `handle`.
  void Reset(ModuleHandle handle = nullptr) {
    if (handle_ != nullptr && handle_ != handle) UnloadModule(handle_);
    handle_ = handle;
  }

 private:
  ModuleHandle handle_ = nullptr;
};

// The handle of the module that contains this code (the library itself), or nullptr.
ModuleHandle OwnModule();
// The full path of a module; empty when it cannot be obtained. Uses the system's separator.
std::u16string ModulePath(ModuleHandle module);
// The system's path separator: '\\' on Windows, '/' elsewhere.
char16_t PathSeparator();
// The file name of a module of the given base name: "<base>.dll" on Windows, "<base>.so" elsewhere.
std::u16string ModuleFileName(const std::u16string& baseName);

}  // namespace qlx::platform
