// The platform layer's test seams, the same on every system: each keeps what a test installed
// until the test restores the system's own (nullptr or an empty name).
#include "platform/test_seams.h"

#include <atomic>
#include <mutex>

#include "platform/fs.h"
#include "platform/marker.h"
#include "platform/pipe.h"

namespace qlx::platform {

namespace {

std::atomic<const FileSystemOps*> g_fileSystem{nullptr};
std::atomic<ResolveHook> g_resolver{nullptr};
std::atomic<TickSource> g_ticks{nullptr};
std::atomic<uint64_t> g_dataFolderGeneration{0};

// The names and the folder change rarely and are read at every call; one mutex guards them.
std::mutex g_namesMutex;
std::u16string g_dataFolder;
std::u16string g_pipeName;
std::u16string g_markerName;

void Put(std::u16string& slot, const std::u16string& value) {
  std::lock_guard<std::mutex> guard(g_namesMutex);
  slot = value;
}

std::u16string Get(const std::u16string& slot) {
  std::lock_guard<std::mutex> guard(g_namesMutex);
  return slot;
}

}  // namespace

const FileSystemOps& FileSystem() {
  const FileSystemOps* ops = g_fileSystem.load();
  return ops != nullptr ? *ops : SystemFileSystem();
}

// Folders made through one table are not known to be in another.
void SetFileSystemForTesting(const FileSystemOps* ops) {
  g_fileSystem.store(ops);
  seams::NextCommonAppDataGeneration();
}
void SetCommonAppDataFolderForTesting(const std::u16string& folder) {
  Put(g_dataFolder, folder);
  seams::NextCommonAppDataGeneration();
}

uint64_t CommonAppDataGeneration() { return g_dataFolderGeneration.load(); }
void SetLocalPipeNameForTesting(const std::u16string& name) { Put(g_pipeName, name); }
void SetServiceMarkerNameForTesting(const std::u16string& name) { Put(g_markerName, name); }
void SetResolveHookForTesting(ResolveHook hook) { g_resolver.store(hook); }
void SetTickSourceForTesting(TickSource source) { g_ticks.store(source); }

std::u16string LocalPipeName() {
  const std::u16string name = Get(g_pipeName);
  return name.empty() ? PipeNameFor(kPipeBaseName) : name;
}

std::u16string ServiceMarkerName() {
  const std::u16string name = Get(g_markerName);
  return name.empty() ? std::u16string(kServiceMarkerName) : name;
}

namespace seams {

bool CommonAppDataOverride(std::u16string& folder) {
  const std::u16string installed = Get(g_dataFolder);
  if (installed.empty()) return false;
  folder = installed;
  return true;
}

void NextCommonAppDataGeneration() { g_dataFolderGeneration.fetch_add(1); }

ResolveHook Resolver() { return g_resolver.load(); }
TickSource Ticks() { return g_ticks.load(); }

int AskResolver(const std::u16string& host, Ipv4Address* address) {
  const ResolveHook hook = Resolver();
  if (hook == nullptr) return -1;
  return hook(host, address);
}

}  // namespace seams

}  // namespace qlx::platform
