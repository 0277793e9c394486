/*
 * Turns log calls into single comma-separated text records and hands them to a logging library
 * that is loaded at run time. ErrorLog and InfoLog share DeliverMessage, while ThreadLog and
 * APILog build their own records; all of them finish in Deliver, which passes the record to the
 * process-wide sink, if one is set, and to the library, if it is loaded. The Make functions turn
 * single values into field text. Initialize must succeed before records reach the library, and
 * Terminate cuts that path again; logging before, between or after them is allowed and then
 * reaches the sink alone.
 */
#include "log/log_wrapper.h"

#include <atomic>
#include <new>
#include <utility>

#include "core/result_codes.h"
#include "platform/module.h"

namespace qlx {

namespace {

// Ends a va_list however the scope that started it is left (a throw included).
class VaListEnd {
 public:
  explicit VaListEnd(va_list& args) : args_(args) {}
  ~VaListEnd() { va_end(args_); }
  VaListEnd(const VaListEnd&) = delete;
  VaListEnd& operator=(const VaListEnd&) = delete;

 private:
  // A reference, not a copy, so the guard has to be declared after the va_list it ends and in the
  // same scope.
  va_list& args_;
};

}  // namespace

namespace {

// Shared by all wrapper objects, and atomic so that it can be swapped while other threads log.
std::atomic<CLogWrapper::RecordSink> g_sink{nullptr};

// "MerriwickA64.dll" on Windows.
constexpr char16_t kLibraryBaseName[] = u"MerriwickA64";
// FormatText keeps one unit back, so a formatted message has at most 1023 units; the quoting that
// MakeStr adds later may make the field longer.
constexpr size_t kMessageUnits = 1024;

// Digits come out lowest first and are then popped in reverse; 16 units hold the 16 hex digits of
// the largest 64-bit value. The do loop makes zero give "0" rather than an empty text.
std::u16string Hex(uint64_t value, int minDigits) {
  static const char digits[] = "0123456789abcdef";
  char16_t buffer[16];
  int n = 0;
  do {
    buffer[n++] = static_cast<char16_t>(digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  std::u16string out;
  for (int i = n; i < minDigits; ++i) out.push_back(u'0');
  while (n > 0) out.push_back(buffer[--n]);
  return out;
}

// An id of 0x1a with sub-id 3 gives "1a:3"; kNoLogId leaves the part before the colon empty,
// giving ":3".
std::u16string Identifier(uint64_t logId, uint32_t subId) {
  std::u16string out;
  if (logId != kNoLogId) out = CLogWrapper::MakeNum64(&logId);
  out.push_back(u':');
  out += CLogWrapper::MakeNum(&subId);
  return out;
}

}  // namespace

CLogWrapper::CLogWrapper() = default;

CLogWrapper::~CLogWrapper() {
  Terminate();
  appName_.clear();
}

uint32_t CLogWrapper::Initialize(void* module, const char16_t* appName) {
  // A repeated call on a loaded object succeeds without touching anything, so the first
  // application name stays in force.
  if (module_.Valid()) return 0;
  if (appName != nullptr) appName_ = appName;
  std::u16string folder = platform::ModulePath(module);
  const size_t cut = folder.find_last_of(platform::PathSeparator());
  // The cut keeps the trailing separator, so the library's file name can be appended directly.
  folder = cut == std::u16string::npos ? std::u16string() : folder.substr(0, cut + 1);
  // Without a folder of its own the library is not looked for at all: the current folder and
  // the search path must not supply it.
  if (folder.empty()) return QLX_ERR_FILE_NOT_FOUND;
  platform::Module loaded(platform::LoadModuleByPath(folder + platform::ModuleFileName(kLibraryBaseName)));
  if (!loaded.Valid()) return QLX_ERR_FILE_NOT_FOUND;
  auto initialize = reinterpret_cast<uint32_t (*)()>(platform::FindEntryPoint(loaded.Get(), "MWK_Initialize"));
  auto terminate = reinterpret_cast<uint32_t (*)()>(platform::FindEntryPoint(loaded.Get(), "MWK_Terminate"));
  auto log = reinterpret_cast<uint32_t (*)(const char16_t*, const char16_t*)>(
      platform::FindEntryPoint(loaded.Get(), "MWK_Log"));
  void* logData = platform::FindEntryPoint(loaded.Get(), "MWK_LogData");
  // All four entry points are required; a library that lacks one of them is reported like a
  // missing file.
  if (initialize == nullptr || terminate == nullptr || log == nullptr || logData == nullptr) {
    if (terminate != nullptr) terminate();
    return QLX_ERR_FILE_NOT_FOUND;
  }
  const uint32_t status = initialize();
  // Returning before the members are set leaves the object unloaded, so Terminate will not call
  // into a library that refused to start, and Initialize can be tried again.
  if (status != 0) return status;
  module_ = std::move(loaded);
  mwkInitialize_ = initialize;
  mwkTerminate_ = terminate;
  mwkLog_ = log;
  mwkLogData_ = logData;
  return 0;
}

void CLogWrapper::Terminate() {
  if (!module_.Valid()) return;
  // Has to come before the module is released, because the pointer leads into the library's code.
  // The Valid check above also keeps a second call, such as the destructor's, from calling a null
  // pointer.
  mwkTerminate_();
  module_.Reset();
  mwkInitialize_ = nullptr;
  mwkTerminate_ = nullptr;
  // Deliver tests this pointer to decide whether the library can be called, so it must not outlive
  // the module.
  mwkLog_ = nullptr;
  mwkLogData_ = nullptr;
}

void CLogWrapper::SetRecordSinkForTesting(RecordSink sink) { g_sink.store(sink); }

void CLogWrapper::Deliver(const std::u16string& record) {
  if (RecordSink sink = g_sink.load()) sink(record);
  if (mwkLog_ != nullptr) {
    // An exception from the library is swallowed here, so a failed log call does not disturb the
    // operation being logged.
    try {
      mwkLog_(appName_.c_str(), record.c_str());
    } catch (...) {
    }
  }
}

// Makes one field of a comma-separated record: inner quotes are doubled, and a text with a quote,
// comma or line break is wrapped in quotes. With `quoted`, the added quotes are themselves
// escaped, so ab becomes """ab""", while a null pointer stays a bare NULL and can be told from the
// text "NULL".
std::u16string CLogWrapper::MakeStr(const char16_t* text, bool quoted) {
  try {
    if (text == nullptr) return u"NULL";
    std::u16string raw;
    if (quoted) raw.push_back(u'"');
    raw += text;
    if (quoted) raw.push_back(u'"');
    std::u16string out;
    bool needsQuotes = false;
    for (char16_t c : raw) {
      if (c == u'"') {
        out.push_back(u'"');
        needsQuotes = true;
      } else if (c == u',' || c == u'\r' || c == u'\n') {
        needsQuotes = true;
      }
      out.push_back(c);
    }
    if (needsQuotes) out = u"\"" + out + u"\"";
    return out;
  } catch (...) {
    return u"CLogWrapper::MakeStr";
  }
}

std::u16string CLogWrapper::MakeNum(const uint32_t* value) {
  if (value == nullptr) return u"NULL";
  return Hex(*value, 1);
}

std::u16string CLogWrapper::MakeNum64(const uint64_t* value) {
  if (value == nullptr) return u"NULL";
  const auto upper = static_cast<int32_t>(*value >> 32);
  const uint32_t lower = static_cast<uint32_t>(*value);
  // The lower half is padded to 8 digits so that its leading zeros survive: 0x100000002 has upper
  // 1 and lower 2 and gives "100000002".
  if (upper > 0) return Hex(static_cast<uint32_t>(upper), 1) + Hex(lower, 8);
  return Hex(lower, 1);
}

std::u16string CLogWrapper::MakeBin(const void* data) {
  if (data == nullptr) return u"NULL";
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  return MakeNum64(&address);
}

// A small printf of its own for UTF-16 text. It handles d, i, u, x, X, s and c with a width, the 0
// and - flags, and ll or I64 for 64-bit values; +, space and # are skipped without effect. "%03d"
// with 7 gives "007". Arguments must match the format in number and width, since nothing here can
// check them.
std::u16string CLogWrapper::FormatText(const char16_t* format, va_list args) {
  std::u16string out;
  const size_t limit = kMessageUnits - 1;
  auto put = [&](const std::u16string& piece) {
    if (out.size() < limit) out.append(piece, 0, limit - out.size());
  };
  for (const char16_t* p = format; *p != u'\0' && out.size() < limit; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.push_back(u'%');
      continue;
    }
    bool zero = false, left = false;
    for (; *p == u'0' || *p == u'-' || *p == u'+' || *p == u' ' || *p == u'#'; ++p) {
      if (*p == u'0') zero = true;
      if (*p == u'-') left = true;
    }
    size_t width = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) width = width * 10 + static_cast<size_t>(*p - u'0');
    bool isLong64 = false;
    if (*p == u'l') {
      ++p;
      if (*p == u'l') {
        ++p;
        isLong64 = true;
      }
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
      p += 3;
      isLong64 = true;
    }
    std::u16string piece;
    switch (*p) {
      case u'd':
      case u'i': {
        const int64_t v = isLong64 ? va_arg(args, long long) : va_arg(args, int);
        // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude
        // does not fit a signed one.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::u16string digits;
        uint64_t m = magnitude;
        do {
          digits.insert(digits.begin(), static_cast<char16_t>(u'0' + m % 10));
          m /= 10;
        } while (m != 0);
        piece = (v < 0 ? u"-" : u"") + digits;
        break;
      }
      case u'u': {
        uint64_t v = isLong64 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        do {
          piece.insert(piece.begin(), static_cast<char16_t>(u'0' + v % 10));
          v /= 10;
        } while (v != 0);
        break;
      }
      case u'x':
      case u'X': {
        const uint64_t v = isLong64 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        piece = Hex(v, 1);
        if (*p == u'X') {
          for (char16_t& c : piece) {
            if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
          }
        }
        break;
      }
      case u's': {
        const char16_t* s = va_arg(args, const char16_t*);
        piece = s != nullptr ? s : u"(null)";
        break;
      }
      case u'c':
        piece.push_back(static_cast<char16_t>(va_arg(args, int)));
        break;
      case u'\0':
        // Steps back so that the loop's own increment lands on the terminator again instead of
        // passing it.
        --p;  // a lone '%' at the end
        continue;
      default:
        // An unhandled conversion is copied as it stands and takes no argument, so a later
        // conversion would read the one meant for it.
        piece.push_back(u'%');
        piece.push_back(*p);
        break;
    }
    if (piece.size() < width) {
      const std::u16string pad(width - piece.size(), zero && !left ? u'0' : u' ');
      piece = left ? piece + pad : pad + piece;
    }
    put(piece);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Gives records such as "Thread,1a:3,,worker,Start".
void CLogWrapper::ThreadLog(uint64_t logId, uint32_t subId, const char16_t* threadName, bool end) {
  std::u16string record;
  try {
    record = MakeStr(u"Thread", false) + u"," + Identifier(logId, subId) + u",," + MakeStr(threadName, false) + u"," +
             (end ? u"End" : u"Start");
  } catch (...) {
    record = u"CLogWrapper::ThreadLog";
  }
  Deliver(record);
}

// With `idTwice` the identifier fills two fields: "Error,1a:3,1a:3,,Func" against
// "Info,1a:3,,Func". A null format leaves the message field out altogether. If building fails, a
// fixed text naming the kind is delivered instead.
void CLogWrapper::DeliverMessage(const char16_t* kind, bool idTwice, uint64_t logId, uint32_t subId,
                                 const char16_t* function, const char16_t* format, va_list args) {
  std::u16string record;
  try {
    const std::u16string id = Identifier(logId, subId);
    record = MakeStr(kind, false) + u"," + id + u"," + (idTwice ? id + u"," : std::u16string()) + u"," +
             MakeStr(function, false);
    // The finished message goes through MakeStr, so commas or line breaks in it cannot split the
    // record.
    if (format != nullptr) record += u"," + MakeStr(FormatText(format, args).c_str(), false);
  } catch (...) {
    record = u"CLogWrapper::" + std::u16string(kind) + u"Log";
  }
  Deliver(record);
}

void CLogWrapper::ErrorLog(uint64_t logId, uint32_t subId, const char16_t* function, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const VaListEnd end(args);
  DeliverMessage(u"Error", true, logId, subId, function, format, args);
}

void CLogWrapper::InfoLog(uint64_t logId, uint32_t subId, const char16_t* function, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const VaListEnd end(args);
  DeliverMessage(u"Info", false, logId, subId, function, format, args);
}

// After `function` come pairs of an item code and its value, closed by kItemEnd. Each value must
// have exactly the width its code implies, as va_arg reads it blindly. A kItemNum of 42 with
// returned 0 and error 5 gives "API,1a:3,,Open,0,5,Func,2a".
void CLogWrapper::APILog(uint64_t logId, uint32_t subId, const char16_t* apiName, uint32_t returned, uint32_t error,
                         const char16_t* function, ...) {
  std::u16string record;
  try {
    record = MakeStr(u"API", false) + u"," + Identifier(logId, subId) + u",," + MakeStr(apiName, false) + u"," +
             MakeNum(&returned) + u"," + MakeNum(&error) + u"," + MakeStr(function, false);
  } catch (...) {
    Deliver(u"CLogWrapper::APILog");
    return;
  }
  va_list args;
  va_start(args, function);
  const VaListEnd end(args);
  // Collected apart from the head of the record, so a failure while formatting drops the items
  // together and still delivers the head.
  std::u16string items;
  try {
    for (bool more = true; more;) {
      const uint32_t code = va_arg(args, uint32_t);
      std::u16string text;
      switch (static_cast<LogItem>(code)) {
        case kItemNum: {
          const uint32_t v = va_arg(args, uint32_t);
          text = MakeNum(&v);
          break;
        }
        case kItemNum64:
        case kItemNum64Alt:
        case kItemNum64Alt2: {
          const uint64_t v = va_arg(args, uint64_t);
          text = MakeNum64(&v);
          break;
        }
        case kItemHandle: {
          const uint64_t v = va_arg(args, uint64_t);
          // A handle with all bits set leaves its field empty, but the comma is still written, so
          // later items keep their positions.
          if (v != ~0ull) text = MakeNum64(&v);
          break;
        }
        case kItemStr:
        case kItemStrPtr:
          text = MakeStr(va_arg(args, const char16_t*), true);
          break;
        case kItemNumPtr:
          text = MakeNum(va_arg(args, const uint32_t*));
          break;
        case kItemNum64Ptr:
        case kItemNum64PtrAlt:
        case kItemNum64PtrAlt2:
          text = MakeNum64(va_arg(args, const uint64_t*));
          break;
        case kItemHandlePtr: {
          const uint64_t* v = va_arg(args, const uint64_t*);
          if (v == nullptr) {
            text = u"NULL";
          } else if (*v != ~0ull) {
            text = MakeNum64(v);
          }
          break;
        }
        case kItemBin:
          text = MakeBin(va_arg(args, const void*));
          break;
        case kItemEnd:
        // An unknown code ends the list like kItemEnd, because the size of its value, and so the
        // place of the next code, is not known.
        default:
          more = false;
          continue;
      }
      items += u",";
      items += text;
    }
    record += items;
  } catch (...) {
    // The record as far as it was built; the items that could not be formatted are left out.
  }
  Deliver(record);
}

// Built on first use, which the language makes thread-safe, and shared by all callers. It starts
// unloaded: Initialize has to be called on it before its records reach the library.
CLogWrapper& LibraryLog() {
  static CLogWrapper instance;
  return instance;
}

}  // namespace qlx
