// Diagnostic records: one comma-separated line per event, with CSV quoting, handed to the
// outside logging library "MerriwickA64" when an instance is bound to it.
//
// Nothing in the library binds an instance, so records are built and dropped; the record
// operations never fail and never throw. Records may be produced from several threads at once
// through one instance; Initialize, Terminate and the destructor must not run meanwhile.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/module.h"

namespace qlx {

// Item codes of APILog: each code is followed by one value of the stated type. Some kinds have
// more than one code; they are logged alike.
enum LogItem : uint32_t {
  kItemNum = 0,             // uint32_t
  kItemNum64 = 1,           // uint64_t
  kItemNum64Alt = 2,        // uint64_t, as kItemNum64
  kItemHandle = 3,          // uint64_t handle; empty when all bits are set
  kItemNum64Alt2 = 4,       // uint64_t, as kItemNum64
  kItemStr = 5,             // const char16_t*, quoted
  kItemNumPtr = 100,        // const uint32_t*
  kItemNum64Ptr = 101,      // const uint64_t*
  kItemNum64PtrAlt = 102,   // const uint64_t*, as kItemNum64Ptr
  kItemHandlePtr = 103,     // const uint64_t*: NULL when null, empty when all bits are set
  kItemNum64PtrAlt2 = 104,  // const uint64_t*, as kItemNum64Ptr
  kItemStrPtr = 105,        // const char16_t*, quoted, as kItemStr
  kItemBin = 200,           // const void*: the address is logged, not the data
  kItemEnd = 900,           // ends the items (so does any code not listed here)
};

constexpr uint64_t kNoLogId = ~0ull;

class CLogWrapper {
 public:
  CLogWrapper();
  ~CLogWrapper();
  CLogWrapper(const CLogWrapper&) = delete;
  CLogWrapper& operator=(const CLogWrapper&) = delete;

  // Binds the instance to the logging library found beside `module`. 0, the status of
  // MWK_Initialize, or 0x20000005 when the library or one of its entry points is missing.
  uint32_t Initialize(void* module, const char16_t* appName);
  void Terminate();

  void ThreadLog(uint64_t logId, uint32_t subId, const char16_t* threadName, bool end);
  void ErrorLog(uint64_t logId, uint32_t subId, const char16_t* function, const char16_t* format, ...);
  void InfoLog(uint64_t logId, uint32_t subId, const char16_t* function, const char16_t* format, ...);
  // The items follow `function` as (code, value) pairs and end with kItemEnd.
  void APILog(uint64_t logId, uint32_t subId, const char16_t* apiName, uint32_t returned, uint32_t error,
              const char16_t* function, ...);

  bool IsBound() const { return module_.Valid(); }

  // Field formatting.
  static std::u16string MakeStr(const char16_t* text, bool quoted);
  static std::u16string MakeNum(const uint32_t* value);
  static std::u16string MakeNum64(const uint64_t* value);
  static std::u16string MakeBin(const void* data);
  // The printf-style expansion of a message (%d %u %x %X %s %c %% with flags and width;
  // %s takes a char16_t*), cut at 1023 units.
  static std::u16string FormatText(const char16_t* format, va_list args);

  // Test seam: every record built by any instance is also handed to this sink. Not exported.
  using RecordSink = void (*)(const std::u16string& record);
  static void SetRecordSinkForTesting(RecordSink sink);

 private:
  void Deliver(const std::u16string& record);
  // An Error or Info record: `kind`, the identifier (twice for Error), the function and the
  // expanded message when there is one.
  void DeliverMessage(const char16_t* kind, bool idTwice, uint64_t logId, uint32_t subId, const char16_t* function,
                      const char16_t* format, va_list args);

  platform::Module module_;
  uint32_t (*mwkInitialize_)() = nullptr;
  uint32_t (*mwkTerminate_)() = nullptr;
  uint32_t (*mwkLog_)(const char16_t* appName, const char16_t* record) = nullptr;
  void* mwkLogData_ = nullptr;
  std::u16string appName_;
};

// The library-wide instance, alive from load to unload.
CLogWrapper& LibraryLog();

}  // namespace qlx
