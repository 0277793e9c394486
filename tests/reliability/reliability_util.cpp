/*
 * Reads name lists through the listing exports in two calls, one that asks for the size and one
 * that fills a buffer, and hands them back as vectors of names. Both public listings differ just
 * in the export they pass to the shared template. The rest starts the helper program and words
 * values for messages.
 */
#include "reliability/reliability_util.h"

#include <system_error>

#include "platform/fs.h"
#include "qlx/qlx.h"
#include "reliability/scenario.h"

namespace qlx::test::reliability {

namespace fs = std::filesystem;

namespace {

// The pointer borrows the string's storage, so the string must outlive the call it is passed to.
const QLX_CHAR* TargetOf(const std::u16string& target) { return target.empty() ? nullptr : Q(target); }

template <typename List>
std::vector<std::u16string> ReadNameList(uint32_t* rc, List list) {
  uint32_t count = 0;
  // With no buffer and a count of 0, a list that has names answers QLX_ERR_BUFFER_TOO_SMALL and
  // leaves the needed size in count.
  uint32_t result = list(&count, nullptr);
  std::vector<std::u16string> names;
  if (result == QLX_ERR_BUFFER_TOO_SMALL && count > 0) {
    std::vector<char16_t> buffer(count);
    result = list(&count, Q(buffer.data()));
    // If the second call fails, its code reaches *rc and names stays empty.
    if (result == QLX_OK) names = SplitNameList(buffer.data(), count);
  } else if (result == QLX_ERR_BUFFER_TOO_SMALL) {
    result = QLX_OK;  // an empty list needs no room
  }
  if (rc != nullptr) *rc = result;
  return names;
}

}  // namespace

std::vector<std::u16string> ListPorts(uint32_t* rc, const std::u16string& target) {
  return ReadNameList(rc, [&](uint32_t* count, QLX_CHAR* buffer) {
    return QLX_EnumPortName(TargetOf(target), count, buffer);
  });
}

std::vector<std::u16string> ListCustomKeys(const std::u16string& port, uint32_t* rc, const std::u16string& target) {
  return ReadNameList(rc, [&](uint32_t* count, QLX_CHAR* buffer) {
    return QLX_EnumCustomValue(TargetOf(target), Q(port), count, buffer);
  });
}

std::u16string HelperPath() { return HostPath(QLX_RELIABILITY_HELPER); }

bool StartHelper(ChildProcess& child, const std::u16string& mode, const DataFolder& folder,
                 const std::vector<std::u16string>& more, std::string* error) {
  std::vector<std::u16string> arguments = {mode, folder.RootU16()};
  // The helper sees the mode first, the data folder second and the extra arguments after them.
  arguments.insert(arguments.end(), more.begin(), more.end());
  return child.Start(HelperPath(), arguments, {}, error);
}

std::string Printable(const std::u16string& text) { return U8(text); }

std::string Describe(const std::optional<std::string>& bytes) {
  return bytes ? std::to_string(bytes->size()) + " bytes" : std::string("absent");
}

}  // namespace qlx::test::reliability
