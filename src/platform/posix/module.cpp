#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>

#include "platform/text.h"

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
  if (dladdr(reinterpret_cast<void*>(&OwnModuleAnchor), &info) == 0) return nullptr;
  // The module stays loaded while this code runs, so the extra reference is dropped at once.
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle;
}

std::u16string ModulePath(ModuleHandle module) {
  if (module == nullptr) return std::u16string();
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::u16string();
  if (map->l_name != nullptr && map->l_name[0] == '/') return Utf8ToUtf16(map->l_name);
  // The main program has no name in its link map.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::u16string();
  return Utf8ToUtf16(std::string(path, static_cast<size_t>(n)));
}

char16_t PathSeparator() { return u'/'; }

std::u16string ModuleFileName(const std::u16string& baseName) { return baseName + u".so"; }

}  // namespace qlx::platform
