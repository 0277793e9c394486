// The property store's key paths: a script of reads, writes and deletes with key paths made of
// few, colliding components (empty ones, duplicates, markup characters), on a fresh document, on
// a property file, or on arbitrary bytes. The files live in memory (the platform's file table
// replaced), so every save really happens. Properties:
//   - the index always matches the text;
//   - a write that reports success is read back with its value (unless its last component also
//     names a level at that place, where the reading walk goes into the level instead);
//   - a save that reports success leaves a file that reads back as one well-formed "xmlroot"
//     with the same text, and no temporary file; a failed save leaves the file as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_check.h"
#include "platform/fs.h"
#include "store/property_store.h"

namespace {

using qlx::CPropertyStore;
using qlx::DeleteOutcome;

// ---- files in memory ----

std::map<std::u16string, std::string> g_files;

// A missing path gives kFileNotFound and leaves `bytes` as it was; an empty file is an entry with
// an empty string, so it reads successfully.
qlx::platform::Error MemRead(const std::u16string& path, std::string& bytes) {
  auto it = g_files.find(path);
  if (it == g_files.end()) return qlx::platform::Error::Of(qlx::platform::ErrorKind::kFileNotFound);
  bytes = it->second;
  return qlx::platform::Error();
}
// Creates the entry or replaces its whole content. It reports success every time, so a failed save
// in a run cannot come from this step.
qlx::platform::Error MemWrite(const std::u16string& path, const void* data, size_t size) {
  g_files[path].assign(static_cast<const char*>(data), size);
  return qlx::platform::Error();
}
// An existing file is emptied rather than refused, since operator[] finds the old entry or makes a
// new one.
qlx::platform::Error MemCreateEmpty(const std::u16string& path) {
  g_files[path].clear();
  return qlx::platform::Error();
}
qlx::platform::Error MemAttributes(const std::u16string& path) {
  return g_files.count(path) != 0 ? qlx::platform::Error() : qlx::platform::Error::Of(qlx::platform::ErrorKind::kFileNotFound);
}
// Both files must exist, which sets this apart from MemMove, where the target may be absent. On
// failure neither entry changes; on success the replacement's name is gone.
qlx::platform::Error MemReplace(const std::u16string& replaced, const std::u16string& replacement) {
  auto source = g_files.find(replacement);
  if (g_files.count(replaced) == 0 || source == g_files.end()) return qlx::platform::Error::Of(qlx::platform::ErrorKind::kFileNotFound);
  g_files[replaced] = std::move(source->second);
  g_files.erase(replacement);
  return qlx::platform::Error();
}
// Files are keyed by their full path, so there are no folders to create and success is the only
// answer.
qlx::platform::Error MemCreateFolder(const std::u16string&) { return qlx::platform::Error(); }
qlx::platform::Error MemDelete(const std::u16string& path) {
  return g_files.erase(path) != 0 ? qlx::platform::Error() : qlx::platform::Error::Of(qlx::platform::ErrorKind::kFileNotFound);
}
void MemGrant(const std::u16string&) {}
// The last path is ignored: the map keeps no attributes that could be carried over from another
// file.
qlx::platform::Error MemWriteReplacement(const std::u16string& path, const void* data, size_t size, const std::u16string&) {
  return MemWrite(path, data, size);
}
// An existing name is refused instead of overwritten. The bytes are copied, so unlike a real hard
// link, a later write through one name does not show under the other.
qlx::platform::Error MemLink(const std::u16string& existing, const std::u16string& added) {
  auto source = g_files.find(existing);
  if (source == g_files.end()) return qlx::platform::Error::Of(qlx::platform::ErrorKind::kFileNotFound);
  if (g_files.count(added) != 0) return qlx::platform::Error::Of(qlx::platform::ErrorKind::kAlreadyExists);
  g_files[added] = source->second;
  return qlx::platform::Error();
}
qlx::platform::Error MemMove(const std::u16string& target, const std::u16string& source) {
  auto found = g_files.find(source);
  if (found == g_files.end()) return qlx::platform::Error::Of(qlx::platform::ErrorKind::kFileNotFound);
  // The bytes are taken out before the entry is erased and the target written, so moving a file
  // onto itself keeps its content.
  std::string bytes = std::move(found->second);
  g_files.erase(found);
  g_files[target] = std::move(bytes);
  return qlx::platform::Error();
}

// The initialisers are positional and must follow the member order of FileSystemOps. Several
// functions share a signature, such as MemReplace, MemLink and MemMove, so swapping two of them
// would still compile.
const qlx::platform::FileSystemOps kMemoryOps = {MemRead,    MemWrite,        MemCreateEmpty, MemAttributes,
                                                 MemReplace, MemCreateFolder, MemDelete,      MemGrant,
                                                 MemWriteReplacement, MemLink, MemMove};

const std::u16string kPath = u"/memory/qlx.properties";
// CheckSave requires this name to be absent after a successful save. If it differed from the
// temporary name the store really uses, that check would pass without testing anything.
const std::u16string kBackup = u"/memory/qlx.propertiesbackup";

// Inside level A the id B is both a number property and a nested level, the case
// LastComponentIsALevel exists for. The file also holds an escaped character, a binary value
// wrapped in line breaks and an empty level.
const char kPropertyFile[] =
    "<xmlroot>\r\n<type value=\"A\">\r\n<property id=\"B\" valuetype=\"number\" value=\"9600\"/>\r\n"
    "<custom id=\"C\" valuetype=\"string\" value=\"a&lt;b\"/>\r\n<type value=\"B\">\r\n"
    "<custom id=\"A\" valuetype=\"binary\" value=\"\r\nAQID\r\n\"/>\r\n</type>\r\n</type>\r\n"
    "<type value=\"LMVPRT001\"></type>\r\n</xmlroot>\r\n";

// ---- the script ----

const char16_t* const kPieces[] = {u"/", u"/", u"A", u"B", u"C", u"LMVPRT001", u"\u00e9", u"<&\"", u"", u"AB"};

// Each input byte picks a piece by its remainder modulo 10. Bytes 2, 0, 3 give "A/B", while 2, 3
// give "AB", the same path as the single byte 9. Bytes 0, 1 give "//", a path of empty components,
// and no bytes give an empty path.
std::u16string KeyPath(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(12);
  std::u16string path;
  for (unsigned char c : raw) path += kPieces[c % (sizeof(kPieces) / sizeof(kPieces[0]))];
  return path;
}

const char16_t* ElementName(FuzzedDataProvider& in) { return in.ConsumeBool() ? u"property" : u"custom"; }

// Arbitrary bytes need not be valid UTF-8, so reads are later compared with this converted text
// and not with the raw input.
std::u16string Value(FuzzedDataProvider& in) { return qlx::Utf8ToUtf16(in.ConsumeRandomLengthString(24)); }

// true when the last component of `path` also names a level inside the level before it.
bool LastComponentIsALevel(CPropertyStore& store, const std::u16string& path) {
  const std::vector<std::u16string> components = CPropertyStore::SplitPath(path);
  if (components.empty()) return false;
  std::u16string parent;
  // Rebuilds the path without its last component: "A/B" gives "A/", and a single component gives
  // an empty parent, so the top level is searched.
  for (size_t i = 0; i + 1 < components.size(); ++i) parent += components[i] + u"/";
  std::vector<std::u16string> levels;
  (void)store.EnumTypes(parent, levels);
  return std::find(levels.begin(), levels.end(), components.back()) != levels.end();
}

// After an operation that reports whether it saved.
void CheckSave(CPropertyStore& store, bool saved, const std::string& fileBefore, bool existedBefore) {
  // Checked before the outcome is looked at, so the index must match after a failed operation too.
  FUZZ_CHECK(store.Document().IndexMatchesText());
  FUZZ_CHECK(g_files.count(kBackup) == 0 || !saved);
  auto file = g_files.find(kPath);
  if (!saved) {
    // A failure must neither create the file nor remove it: on a fresh document it has to stay
    // absent.
    FUZZ_CHECK((file != g_files.end()) == existedBefore);
    if (existedBefore) FUZZ_CHECK(file->second == fileBefore);
    return;
  }
  FUZZ_CHECK(file != g_files.end());
  // A second store reads the file from scratch, so the comparison below tests the saved bytes and
  // not the state in memory.
  CPropertyStore reread;
  FUZZ_CHECK(reread.Load(kPath) == 0);
  // FUZZ_CHECK prints only its condition, so both texts and the raw bytes are written out here,
  // before the same condition aborts the run below.
  if (!reread.Document().CheckDocument()) {
    auto dump = [](const char* what, const std::u16string& t) {
      std::fprintf(stderr, "%s (%zu units):", what, t.size());
      for (char16_t c : t) std::fprintf(stderr, c >= 32 && c < 127 ? " %c" : " U+%04X", static_cast<unsigned>(c));
      std::fprintf(stderr, "\n");
    };
    dump("saved", store.Document().DocumentText());
    dump("reread", reread.Document().DocumentText());
    std::fprintf(stderr, "encoding %d -> %d\n", static_cast<int>(store.Document().Encoding()), static_cast<int>(reread.Document().Encoding()));
    std::string hex;
    // Four chars hold two hex digits, the space and the closing NUL.
    for (unsigned char c : file->second) { char b[4]; std::snprintf(b, sizeof b, "%02x ", c); hex += b; }
    std::fprintf(stderr, "bytes: %s\n", hex.c_str());
  }
  FUZZ_CHECK(reread.Document().CheckDocument());
  FUZZ_CHECK(reread.Document().DocumentText() == store.Document().DocumentText());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // libFuzzer calls this function many times in one process, so files left by the previous input
  // must go, or a crash would not reproduce from its input alone.
  g_files.clear();
  qlx::platform::SetFileSystemForTesting(&kMemoryOps);

  CPropertyStore store;
  // The fresh document of case 0 never calls Load, so this is where it gets the path it saves to.
  store.SetFilePath(kPath);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      break;
    case 1:
      g_files[kPath] = kPropertyFile;
      FUZZ_CHECK(store.Load(kPath) == 0);
      break;
    default:
      g_files[kPath] = in.ConsumeRandomLengthString(512);
      // Loading must succeed for any content, even bytes that are no property file at all.
      FUZZ_CHECK(store.Load(kPath) == 0);
      break;
  }

  // Every value drawn from `in` shifts what the later ones mean, so adding or reordering a draw
  // changes what existing corpus inputs do.
  for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
    // Operations 4 to 6 share one case and 11 lands in the default; a new operation needs both a
    // case and a higher upper bound.
    const int op = in.ConsumeIntegralInRange(0, 11);
    const std::u16string path = KeyPath(in);
    const bool existed = g_files.count(kPath) != 0;
    // The snapshot must precede the operation. The lookup is guarded because operator[] on an
    // absent path would itself create an empty file.
    const std::string before = existed ? g_files[kPath] : std::string();
    switch (op) {
      case 0: {
        const char16_t* element = ElementName(in);
        const std::u16string value = Value(in);
        const bool saved = store.SetValue(path, element, u"string", value) == QLX_OK;
        CheckSave(store, saved, before, existed);
        if (saved && !LastComponentIsALevel(store, path)) {
          std::u16string read;
          FUZZ_CHECK(store.GetValue(path, element, u"string", &read));
          FUZZ_CHECK(read == value);
        }
        break;
      }
      case 1: {
        const char16_t* element = ElementName(in);
        const uint32_t value = in.ConsumeIntegral<uint32_t>();
        const bool saved = store.SetNumber(path, element, value) == QLX_OK;
        CheckSave(store, saved, before, existed);
        if (saved && !LastComponentIsALevel(store, path)) {
          uint32_t read = 0;
          FUZZ_CHECK(store.GetNumber(path, element, &read));
          // Numbers are capped at the largest signed 32-bit value: 0x80000000 is expected back as
          // 0x7FFFFFFF, while 9600 comes back unchanged.
          FUZZ_CHECK(read == (value > 0x7FFFFFFFu ? 0x7FFFFFFFu : value));
        }
        break;
      }
      case 2: {
        const std::string bytes = in.ConsumeRandomLengthString(64);
        const bool saved =
            store.SetBinary(path, u"custom", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == QLX_OK;
        CheckSave(store, saved, before, existed);
        if (saved && !LastComponentIsALevel(store, path)) {
          std::vector<uint8_t> read;
          FUZZ_CHECK(store.GetBinary(path, u"custom", read));
          FUZZ_CHECK(std::string(read.begin(), read.end()) == bytes);
        }
        break;
      }
      case 3: {
        // The content is either empty or a small document with one level; only the save is
        // checked, not what was added.
        const bool saved =
            store.AddType(path, in.ConsumeBool() ? u"" : u"<xmlroot><type value=\"X\"/></xmlroot>") == QLX_OK;
        CheckSave(store, saved, before, existed);
        break;
      }
      case 4:
      case 5:
      case 6: {
        const DeleteOutcome outcome = op == 4   ? store.DeleteType(path)
                                      : op == 5 ? store.DeleteProperty(path)
                                                : store.DeleteValue(path, u"custom");
        // A removal whose save failed counts as not saved, so the file must then still hold its
        // earlier bytes.
        CheckSave(store, outcome.removed && outcome.result == QLX_OK, before, existed);
        // Finding nothing to delete is a success that leaves the file alone. The count test comes
        // first so that operator[] cannot create the file.
        if (!outcome.removed) FUZZ_CHECK(outcome.result == QLX_OK && (g_files.count(kPath) == 0 || g_files[kPath] == before));
        break;
      }
      // The path may name nothing, so the result is ignored; the read only has to finish and leave
      // the index matching.
      case 7: {
        std::u16string read;
        (void)store.GetValue(path, ElementName(in), in.ConsumeBool() ? u"string" : u"binary", &read);
        break;
      }
      case 8: {
        uint32_t read = 0;
        (void)store.GetNumber(path, ElementName(in), &read);
        break;
      }
      case 9: {
        std::vector<std::u16string> out;
        // Must report success even when the path names no level.
        FUZZ_CHECK(store.EnumTypes(path, out));
        break;
      }
      case 10: {
        std::vector<std::u16string> out;
        FUZZ_CHECK(store.EnumValueIds(path, ElementName(in), out));
        break;
      }
      default: {
        std::vector<uint8_t> read;
        (void)store.GetBinary(path, u"custom", read);
        break;
      }
    }
    // Repeated after every step so that the read-only operations, which skip CheckSave, are
    // covered as well.
    FUZZ_CHECK(store.Document().IndexMatchesText());
  }
  qlx::platform::SetFileSystemForTesting(nullptr);
  return 0;
}
