#include "platform/module.h"

#include <dlfcn.h>

#include "core/text.h"

namespace qlx::platform {

ModuleHandle LoadModuleByPath(const std::u16string& fullPath) {
  // Only a full path: dlopen would otherwise search LD_LIBRARY_PATH and the system folders.
  if (fullPath.empty() || fullPath[0] != u'/') return nullptr;
  return dlopen(Utf16ToUtf8(fullPath).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

void* FindEntryPoint(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

namespace {
void OwnModuleAnchor() {}
}  // namespace

ModuleHandle OwnModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnModuleAnchor), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  // dladdr gives the path; keep it as the "handle" so that ModulePath can return it.
  return const_cast<char*>(info.dli_fname);
}

std::u16string ModulePath(ModuleHandle module) {
  if (module == nullptr) return std::u16string();
  return Utf8ToUtf16(static_cast<const char*>(module));
}

char16_t PathSeparator() { return u'/'; }

}  // namespace qlx::platform
