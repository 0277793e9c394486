// Loading a module (DLL or shared object) by path and finding its entry points.
#pragma once

#include <string>

#include "platform/unique_resource.h"

namespace qlx::platform {

using ModuleHandle = void*;

// Loads the module at a full path. A relative path or a bare name is refused (nullptr):
// neither the current folder nor the search path may supply a module.
ModuleHandle LoadModuleByPath(const std::u16string& fullPath);
void UnloadModule(ModuleHandle module);
void* FindEntryPoint(ModuleHandle module, const char* name);

// Owns one loaded module and unloads it when it goes.
struct ModuleTraits {
  using Handle = ModuleHandle;
  static constexpr ModuleHandle None() { return nullptr; }
  static void Release(ModuleHandle module) { UnloadModule(module); }
};
using Module = UniqueResource<ModuleTraits>;

// The handle of the module that contains this code (the library itself), or nullptr.
ModuleHandle OwnModule();
// The full path of a module; empty when it cannot be obtained. Uses the system's separator.
std::u16string ModulePath(ModuleHandle module);
// The system's path separator: '\\' on Windows, '/' elsewhere.
char16_t PathSeparator();
// The file name of a module of the given base name: "<base>.dll" on Windows, "<base>.so" elsewhere.
std::u16string ModuleFileName(const std::u16string& baseName);

}  // namespace qlx::platform
