#include "client.h"

#include <algorithm>

#include "network/protocol.h"

namespace qlx::tool {

namespace {

static_assert(sizeof(QLX_CHAR) == sizeof(char16_t), "QLX_CHAR holds UTF-16 code units");

const QLX_CHAR* Q(const std::u16string& text) { return reinterpret_cast<const QLX_CHAR*>(text.c_str()); }
QLX_CHAR* W(char16_t* units) { return reinterpret_cast<QLX_CHAR*>(units); }

// The most a reply may make the tool allocate (units or bytes): a service that names an absurd
// size gets an error instead of an allocation of gigabytes.
constexpr uint32_t kMaxFetch = 64u << 20;
// The file may change between asking for the size and fetching the data (another process can
// add a port in between); a few rounds settle that, and a peer that keeps changing its mind ends
// the loop.
constexpr int kFetchRounds = 8;
// Room offered to AddPort at once: generated names have 9 units.
constexpr uint32_t kAddPortRoom = 256;

// The buffer contract: call with no buffer to learn the needed size, allocate it, call again.
// `call(count, buffer)` is one exported call. On QLX_OK `data` holds exactly the needed size.
template <typename T, typename Call>
uint32_t Fetch(Call call, std::vector<T>& data) {
  std::vector<T> buffer;
  for (int round = 0; round < kFetchRounds; ++round) {
    uint32_t count = static_cast<uint32_t>(buffer.size());
    const uint32_t rc = call(&count, buffer.empty() ? nullptr : buffer.data());
    if (rc == QLX_OK && count <= buffer.size()) {
      data.assign(buffer.begin(), buffer.begin() + count);
      return QLX_OK;
    }
    if (rc != QLX_OK && rc != QLX_ERR_BUFFER_TOO_SMALL) return rc;
    // A buffer of the size named was refused: asking again would not help, and the refusal is a
    // failure whatever size came with it.
    if (!buffer.empty() && count <= buffer.size()) return rc == QLX_OK ? QLX_ERR_FAILED : rc;
    if (count > kMaxFetch) return QLX_ERR_FAILED;
    // An empty list or value names size 0 when asked without a buffer; only a call with a buffer
    // can confirm that (success with count 0), so a size of 0 is asked again with room for one.
    buffer.assign(count == 0 ? 1 : count, T{});
  }
  return QLX_ERR_BUFFER_TOO_SMALL;
}

// The text before the first NUL (the contract puts one at the end; a peer might not).
std::u16string TextOf(const std::vector<char16_t>& units) {
  const auto end = std::find(units.begin(), units.end(), u'\0');
  return std::u16string(units.begin(), end);
}

// Names each followed by a NUL, one more NUL after the last.
std::vector<std::u16string> NamesOf(const std::vector<char16_t>& units) {
  std::vector<std::u16string> names;
  std::u16string current;
  for (char16_t unit : units) {
    if (unit != u'\0') {
      current.push_back(unit);
      continue;
    }
    if (current.empty()) break;
    names.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}

constexpr size_t kFailuresKept = 4;
thread_local LastFailure t_failures[kFailuresKept];
thread_local size_t t_nextFailure = 0;

// The result of one call of `command`, noted when it is a failure.
uint32_t Noted(uint32_t command, uint32_t rc) {
  if (rc != QLX_OK) {
    t_failures[t_nextFailure % kFailuresKept] = LastFailure{command, rc};
    ++t_nextFailure;
  }
  return rc;
}

}  // namespace

void CClient::NoteFailure(uint32_t command, uint32_t result) { (void)Noted(command, result); }

LastFailure CClient::LastFailureWith(uint32_t result) {
  for (size_t back = 1; back <= kFailuresKept && back <= t_nextFailure; ++back) {
    const LastFailure& failure = t_failures[(t_nextFailure - back) % kFailuresKept];
    if (failure.result == result) return failure;
  }
  return LastFailure();
}

uint32_t CClient::Version(std::u16string& version) {
  // The one export outside the buffer contract: it needs room for 9 units and says nothing of
  // the size otherwise, so the tool offers more and reads up to the NUL.
  std::vector<char16_t> buffer(64, u'\0');
  const uint32_t rc = QLX_GetVersion(W(buffer.data()), static_cast<uint32_t>(buffer.size() - 1));
  if (rc == QLX_OK) version = TextOf(buffer);
  return rc;
}

uint32_t CClient::EnumPortNames(std::vector<std::u16string>& names) const {
  std::vector<char16_t> units;
  const uint32_t rc = Fetch<char16_t>(
      [&](uint32_t* count, char16_t* buffer) { return QLX_EnumPortName(Target(), count, W(buffer)); }, units);
  if (rc == QLX_OK) names = NamesOf(units);
  return Noted(kCmdEnumPortName, rc);
}

uint32_t CClient::AddPort(std::u16string& name) const {
  // Not "ask for the size first": the request to a service carries no capacity, so a service
  // adds the port before its client finds the buffer too small, and asking would add a port
  // that nobody learns the name of. The first call therefore offers room for any generated name
  // (9 units and the NUL) and more; only the local files are asked again with the size they
  // named, as they add nothing while the buffer is too small.
  std::vector<char16_t> units(kAddPortRoom, u'\0');
  uint32_t count = static_cast<uint32_t>(units.size());
  uint32_t rc = QLX_AddPort(Target(), &count, W(units.data()));
  if (rc == QLX_ERR_BUFFER_TOO_SMALL && target_.empty()) {
    rc = Fetch<char16_t>([&](uint32_t* needed, char16_t* buffer) { return QLX_AddPort(Target(), needed, W(buffer)); },
                         units);
  }
  // The name ends at its NUL; the rest of the buffer was zero already.
  if (rc == QLX_OK) name = TextOf(units);
  return Noted(kCmdAddPort, rc);
}

uint32_t CClient::DelPort(const std::u16string& port) const { return Noted(kCmdDelPort, QLX_DelPort(Target(), Q(port))); }

uint32_t CClient::GetNumber(const std::u16string& port, uint32_t id, uint32_t& value) const {
  uint32_t result = 0;
  const uint32_t rc = QLX_GetPortConfigNumber(Target(), Q(port), id, &result);
  if (rc == QLX_OK) value = result;
  return Noted(kCmdGetPortConfigNumber, rc);
}

uint32_t CClient::GetString(const std::u16string& port, uint32_t id, std::u16string& value) const {
  std::vector<char16_t> units;
  const uint32_t rc = Fetch<char16_t>(
      [&](uint32_t* count, char16_t* buffer) {
        return QLX_GetPortConfigString(Target(), Q(port), id, count, W(buffer));
      },
      units);
  if (rc == QLX_OK) value = TextOf(units);
  return Noted(kCmdGetPortConfigString, rc);
}

uint32_t CClient::SetNumber(const std::u16string& port, uint32_t id, uint32_t value) const {
  return Noted(kCmdSetPortConfigNumber, QLX_SetPortConfigNumber(Target(), Q(port), id, value));
}

uint32_t CClient::SetString(const std::u16string& port, uint32_t id, const std::u16string& value) const {
  return Noted(kCmdSetPortConfigString, QLX_SetPortConfigString(Target(), Q(port), id, Q(value)));
}

uint32_t CClient::DelSetting(const std::u16string& port, uint32_t id) const {
  return Noted(kCmdDelPortConfig, QLX_DelPortConfig(Target(), Q(port), id));
}

uint32_t CClient::EnumCapabilityValues(uint32_t id, std::vector<uint32_t>& values) const {
  return Noted(kCmdEnumPortCapabilityValue, Fetch<uint32_t>(
      [&](uint32_t* count, uint32_t* buffer) { return QLX_EnumPortCapabilityValue(Target(), id, count, buffer); },
      values));
}

uint32_t CClient::GetCapabilityRange(uint32_t id, uint32_t& minValue, uint32_t& maxValue) const {
  uint32_t low = 0;
  uint32_t high = 0;
  const uint32_t rc = QLX_GetPortCapabilityRange(Target(), id, &low, &high);
  if (rc == QLX_OK) {
    minValue = low;
    maxValue = high;
  }
  return Noted(kCmdGetPortCapabilityRange, rc);
}

uint32_t CClient::GetCapabilityDefault(uint32_t id, uint32_t& value) const {
  uint32_t result = 0;
  const uint32_t rc = QLX_GetPortCapabilityDefault(Target(), id, &result);
  if (rc == QLX_OK) value = result;
  return Noted(kCmdGetPortCapabilityDefault, rc);
}

uint32_t CClient::GetCapabilityValue(const std::u16string& port, uint32_t capabilityId, uint32_t selector,
                                     uint32_t& value) const {
  uint32_t result = 0;
  const uint32_t rc = QLX_GetPortCapabilityValue(Target(), Q(port), capabilityId, selector, &result);
  if (rc == QLX_OK) value = result;
  return Noted(kCmdGetPortCapabilityValue, rc);
}

uint32_t CClient::EnumCustomKeys(const std::u16string& port, std::vector<std::u16string>& keys) const {
  std::vector<char16_t> units;
  const uint32_t rc = Fetch<char16_t>(
      [&](uint32_t* count, char16_t* buffer) { return QLX_EnumCustomValue(Target(), Q(port), count, W(buffer)); },
      units);
  if (rc == QLX_OK) keys = NamesOf(units);
  return Noted(kCmdEnumCustomValue, rc);
}

uint32_t CClient::GetCustomNumber(const std::u16string& port, const std::u16string& key, uint32_t& value) const {
  uint32_t result = 0;
  const uint32_t rc = QLX_GetCustomValueNumber(Target(), Q(port), Q(key), &result);
  if (rc == QLX_OK) value = result;
  return Noted(kCmdGetCustomValueNumber, rc);
}

uint32_t CClient::GetCustomString(const std::u16string& port, const std::u16string& key, std::u16string& value) const {
  std::vector<char16_t> units;
  const uint32_t rc = Fetch<char16_t>(
      [&](uint32_t* count, char16_t* buffer) {
        return QLX_GetCustomValueString(Target(), Q(port), Q(key), count, W(buffer));
      },
      units);
  if (rc == QLX_OK) value = TextOf(units);
  return Noted(kCmdGetCustomValueString, rc);
}

uint32_t CClient::GetCustomBinary(const std::u16string& port, const std::u16string& key, std::string& bytes) const {
  std::vector<uint8_t> data;
  const uint32_t rc =
      Fetch<uint8_t>([&](uint32_t* size,
                         uint8_t* buffer) { return QLX_GetCustomValueBinary(Target(), Q(port), Q(key), size, buffer); },
                     data);
  if (rc == QLX_OK) bytes.assign(data.begin(), data.end());
  return Noted(kCmdGetCustomValueBinary, rc);
}

uint32_t CClient::SetCustomNumber(const std::u16string& port, const std::u16string& key, uint32_t value) const {
  return Noted(kCmdSetCustomValueNumber, QLX_SetCustomValueNumber(Target(), Q(port), Q(key), value));
}

uint32_t CClient::SetCustomString(const std::u16string& port, const std::u16string& key,
                                  const std::u16string& value) const {
  return Noted(kCmdSetCustomValueString, QLX_SetCustomValueString(Target(), Q(port), Q(key), Q(value)));
}

uint32_t CClient::SetCustomBinary(const std::u16string& port, const std::u16string& key,
                                  const std::string& bytes) const {
  return Noted(kCmdSetCustomValueBinary, QLX_SetCustomValueBinary(Target(), Q(port), Q(key), static_cast<uint32_t>(bytes.size()),
                                  reinterpret_cast<const uint8_t*>(bytes.data())));
}

uint32_t CClient::DelCustom(const std::u16string& port, const std::u16string& key) const {
  return Noted(kCmdDelCustomValue, QLX_DelCustomValue(Target(), Q(port), Q(key)));
}

}  // namespace qlx::tool
