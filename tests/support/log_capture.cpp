/*
 * Gathers the log wrapper's records into one process-wide list for tests to search. Collect is a
 * free function, so the list, its mutex and its condition variable are globals rather than members
 * of the instance. A constructor clears the list before it installs Collect, so a test starts
 * without an earlier capture's records; the destructor takes the sink out again.
 */
#include "support/log_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/text.h"
#include "log/log_wrapper.h"

namespace qlx::test {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_records;

void Collect(const std::u16string& record) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_records.push_back(Utf16ToUtf8(record));
  }
  // Notifies after the guard's scope has closed, so a woken WaitFor does not block at once on
  // g_mutex.
  g_changed.notify_all();
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_records.clear();
  }
  CLogWrapper::SetRecordSinkForTesting(Collect);
}

LogCapture::~LogCapture() { CLogWrapper::SetRecordSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::Records() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_records;
}

size_t LogCapture::Count(const std::string& part) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  size_t n = 0;
  for (const std::string& r : g_records) {
    if (r.find(part) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::WaitFor(const std::string& part, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate is checked before the first sleep, so a record that arrived earlier counts.
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& r : g_records) {
      if (r.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace qlx::test
