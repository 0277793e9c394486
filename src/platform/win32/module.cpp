#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/module.h"
#include "platform/win32/wide.h"

#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace qlx::platform {

namespace {

bool IsAbsolute(const std::u16string& p) {
  if (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) return true;
  return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\';
}

}  // namespace

ModuleHandle LoadModuleByPath(const std::u16string& fullPath) {
  // A bare name would let the current folder or PATH supply the module; refuse it.
  if (!IsAbsolute(fullPath)) return nullptr;
  // The module's own folder and System32 resolve its dependencies, never the current folder.
  HMODULE module = LoadLibraryExW(W(fullPath), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Systems without the safe search flags: a full path still names exactly one file.
    module = LoadLibraryExW(W(fullPath), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return module;
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void* FindEntryPoint(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

ModuleHandle OwnModule() {
  HMODULE module = nullptr;
  static const char anchor = 0;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&anchor), &module)) {
    return nullptr;
  }
  return module;
}

std::u16string ModulePath(ModuleHandle module) {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::u16string();
  return U(path);
}

char16_t PathSeparator() { return u'\\'; }

std::u16string ModuleFileName(const std::u16string& baseName) { return baseName + u".dll"; }

}  // namespace qlx::platform
