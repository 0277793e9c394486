// Stands in for the outside logging library: exports its four entry points and keeps what it
// receives, for the tests to read back through MWK_Test* entry points.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define MWK_EXPORT extern "C" __declspec(dllexport)
#else
#define MWK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
std::mutex g_mutex;
std::vector<std::u16string> g_records;
std::u16string g_lastApp;
uint32_t g_initStatus = 0;
int g_initCalls = 0;
int g_terminateCalls = 0;
}  // namespace

MWK_EXPORT uint32_t MWK_Initialize() {
  std::lock_guard<std::mutex> guard(g_mutex);
  ++g_initCalls;
  return g_initStatus;
}

MWK_EXPORT uint32_t MWK_Terminate() {
  std::lock_guard<std::mutex> guard(g_mutex);
  ++g_terminateCalls;
  return 0;
}

MWK_EXPORT uint32_t MWK_Log(const char16_t* app, const char16_t* record) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_lastApp = app != nullptr ? app : u"(null)";
  g_records.push_back(record != nullptr ? record : u"(null)");
  return 0;
}

#ifndef QLX_MWK_WITHOUT_LOGDATA
MWK_EXPORT uint32_t MWK_LogData(const char16_t*, const void*, uint32_t) { return 0; }
#endif

MWK_EXPORT void MWK_TestSetInitStatus(uint32_t status) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_initStatus = status;
}

// Copies the newest record and the application name into the caller's buffers; returns the
// number of records received so far.
MWK_EXPORT int MWK_TestLast(char16_t* record, int recordUnits, char16_t* app, int appUnits) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto copy = [](const std::u16string& s, char16_t* out, int units) {
    if (out == nullptr || units <= 0) return;
    const size_t n = s.size() < static_cast<size_t>(units - 1) ? s.size() : static_cast<size_t>(units - 1);
    s.copy(out, n);
    out[n] = u'\0';
  };
  copy(g_records.empty() ? std::u16string() : g_records.back(), record, recordUnits);
  copy(g_lastApp, app, appUnits);
  return static_cast<int>(g_records.size());
}

MWK_EXPORT int MWK_TestCalls(int* initCalls, int* terminateCalls) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (initCalls != nullptr) *initCalls = g_initCalls;
  if (terminateCalls != nullptr) *terminateCalls = g_terminateCalls;
  return 0;
}
