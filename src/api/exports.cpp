// The 21 exported functions: argument checks, the library-wide lock for local targets, one
// back-end per call, the translation of a missing file reported by the factory, and the buffer
// contract through which a value of variable size reaches the caller. The file of
// each operation, its creation flag, its missing-file rule and the checks of its names, keys and
// values come from the operation's row of the protocol table (network/protocol.h), which the
// service applies as well; the checks of output pointers, which never travel, stand here.
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/factory.h"
#include "core/buffer_contract.h"
#include "core/connector_key.h"
#include "core/result_codes.h"
#include "core/scoped_lock.h"
#include "network/protocol.h"
#include "platform/sync.h"
#include "qlx/qlx.h"

namespace qlx {

namespace {

// Text and StringsValid reinterpret QLX_CHAR pointers as char16_t pointers, and QLX_GetVersion
// copies unit by unit, so both types must have the same width. On a platform where QLX_CHAR were
// four bytes wide, the build stops here instead of strings being misread at run time.
static_assert(sizeof(QLX_CHAR) == sizeof(char16_t), "QLX_CHAR holds UTF-16 code units");

// Serialises the local calls of this process; built when the library is loaded.
platform::CriticalSection g_libraryLock;

// Reinterprets the pointer without copying: null stays null, and the caller's string must stay
// alive and unchanged for the whole call. The exports do not check `target` themselves, so a null
// one passes through here to IsLocalTarget and OpenBackend.
const char16_t* Text(const QLX_CHAR* s) { return reinterpret_cast<const char16_t*>(s); }

// The table's rule for the strings (and bytes) of an operation, given in the order of its row.
bool StringsValid(ServiceCommand command, std::initializer_list<const QLX_CHAR*> strings, uint32_t byteCount = 0,
                  const void* bytes = nullptr) {
  // Slots for which no string is given stay null. The loop below does not bound `i`, so an export
  // may pass at most wire::kMaxStrings strings; the longest list in use has three: port name, key
  // and value.
  const char16_t* s[wire::kMaxStrings] = {};
  size_t i = 0;
  // A string is matched to its rule by position alone, so {portName, key} given as {key, portName}
  // would compile and be checked against the wrong rules.
  for (const QLX_CHAR* string : strings) s[i++] = reinterpret_cast<const char16_t*>(string);
  return StringArgumentsValid(Command(command), s, byteCount, bytes);
}

// Everything an export does once its arguments have been checked: the library-wide lock for a
// local target, a back-end bound to the operation's file, and the operation; a missing file
// that the operation's row makes a success runs nothing (countOnMissing: the count an empty list
// reports).
template <typename Operation>
uint32_t Run(const QLX_CHAR* target, ServiceCommand command, uint32_t* countOnMissing, Operation operation) noexcept {
  // No exception may leave an extern "C" function, and Run is noexcept, so one that escaped would
  // end the process. The try block also covers the operation, whose local strings and vectors can
  // run out of memory; the caller then gets QLX_ERR_FAILED, as for any other exception.
  try {
    const char16_t* t = Text(target);
    // Declared before `backend`, and therefore released after it: the back-end of a local target
    // is destroyed while the lock is still held, so whatever its destructor does is serialised
    // too. A target that is not local passes nullptr, so a slow remote call does not hold up the
    // local ones.
    CScopedLock<platform::CriticalSection> lock(IsLocalTarget(t) ? &g_libraryLock : nullptr);
    std::unique_ptr<IPortConfig> backend;
    const uint32_t rc = OpenBackend(t, Command(command), backend);
    // The back-end pointer decides whether the operation runs, not `rc`. Without a back-end, `rc`
    // is the final result, and QLX_OK then means a missing file that counts as success.
    if (backend != nullptr) return operation(*backend);
    // Only QLX_EnumPortName passes its count here. With the other exports, a missing file that
    // counts as success leaves the caller's output variables as they were.
    if (rc == QLX_OK && countOnMissing != nullptr) *countOnMissing = 0;
    return rc;
  } catch (const std::bad_alloc&) {
    return QLX_ERR_FAILED;
  } catch (...) {
    return QLX_ERR_FAILED;
  }
}

}  // namespace

}  // namespace qlx

using qlx::IPortConfig;
using qlx::Run;
using qlx::ServiceCommand;
using qlx::StringsValid;
using qlx::Text;
using namespace qlx;

extern "C" {

// Answers from a constant, without a target, the library lock or a back-end, so it can be called
// while another call holds the lock.
QLX_API uint32_t QLX_CALL QLX_GetVersion(QLX_CHAR* buffer, uint32_t count) {
  if (buffer == nullptr || count < 9) return QLX_ERR_FAILED;
  const char16_t version[] = u"3.37.0.0";
  for (int i = 0; i < 9; ++i) buffer[i] = static_cast<QLX_CHAR>(version[i]);
  return QLX_OK;
}

QLX_API uint32_t QLX_CALL QLX_EnumPortName(const QLX_CHAR* target, uint32_t* count, QLX_CHAR* buffer) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  // Capturing by reference is sound here and in the exports below, because Run calls the operation
  // before it returns and does not keep it.
  return Run(target, kCmdEnumPortName, count, [&](IPortConfig& c) {
    IPortConfig::Names names;
    const uint32_t rc = c.EnumPortName(names);
    // The names are collected in a local list first, so when the back-end fails Deliver is not
    // called and this code leaves `count` and `buffer` alone.
    return rc != QLX_OK ? rc : Deliver(NameListUnits(names), count, buffer);
  });
}

QLX_API uint32_t QLX_CALL QLX_AddPort(const QLX_CHAR* target, uint32_t* count, QLX_CHAR* buffer) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdAddPort, nullptr, [&](IPortConfig& c) {
    std::u16string name;
    // The back-end learns the room before it adds the port, so that it can report a name that
    // would not fit. Without a buffer the room is 0 whatever `*count` holds: a null buffer with a
    // count of 64 passes 0. For success and for a name too long, the caller gets Deliver's result,
    // not `rc`.
    const uint32_t rc = c.AddPort(buffer != nullptr ? *count : 0, name);
    // A name that would not fit comes back with QLX_ERR_BUFFER_TOO_SMALL, and so does its size.
    return rc != QLX_OK && rc != QLX_ERR_BUFFER_TOO_SMALL ? rc : Deliver(TextUnits(name), count, buffer);
  });
}

QLX_API uint32_t QLX_CALL QLX_DelPort(const QLX_CHAR* target, const QLX_CHAR* portName) {
  // Checked before Run, so a call with bad arguments neither waits for the library lock nor opens
  // a back-end.
  if (!StringsValid(kCmdDelPort, {portName})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdDelPort, nullptr, [&](IPortConfig& c) { return c.DelPort(Text(portName)); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortConfigNumber(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t propertyId,
                                                  uint32_t* value) {
  // StringsValid covers only what the operation's row describes, so the output pointer needs its
  // own test. `propertyId` is not checked here and goes to the back-end as given.
  if (!StringsValid(kCmdGetPortConfigNumber, {portName}) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetPortConfigNumber, nullptr,
             [&](IPortConfig& c) { return c.GetPortConfigNumber(Text(portName), propertyId, value); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortConfigString(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t propertyId,
                                                  uint32_t* count, QLX_CHAR* buffer) {
  // Only `count` is required; a null `buffer` is no argument error and is left to Deliver.
  if (!StringsValid(kCmdGetPortConfigString, {portName}) || count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetPortConfigString, nullptr,
             [&](IPortConfig& c) {
               std::u16string value;
               const uint32_t rc = c.GetPortConfigString(Text(portName), propertyId, value);
               return rc != QLX_OK ? rc : Deliver(TextUnits(value), count, buffer);
             });
}

QLX_API uint32_t QLX_CALL QLX_SetPortConfigNumber(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t propertyId,
                                                  uint32_t value) {
  if (!StringsValid(kCmdSetPortConfigNumber, {portName})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdSetPortConfigNumber, nullptr,
             [&](IPortConfig& c) { return c.SetPortConfigNumber(Text(portName), propertyId, value); });
}

QLX_API uint32_t QLX_CALL QLX_SetPortConfigString(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t propertyId,
                                                  const QLX_CHAR* value) {
  // The value is checked together with the name, in the order of the row: port name first, then
  // value.
  if (!StringsValid(kCmdSetPortConfigString, {portName, value})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdSetPortConfigString, nullptr,
             [&](IPortConfig& c) { return c.SetPortConfigString(Text(portName), propertyId, Text(value)); });
}

QLX_API uint32_t QLX_CALL QLX_DelPortConfig(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t propertyId) {
  if (!StringsValid(kCmdDelPortConfig, {portName})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdDelPortConfig, nullptr,
             [&](IPortConfig& c) { return c.DelPortConfig(Text(portName), propertyId); });
}

QLX_API uint32_t QLX_CALL QLX_EnumPortCapabilityValue(const QLX_CHAR* target, uint32_t propertyId, uint32_t* count,
                                                      uint32_t* values) {
  // The operation takes no strings, so there is no call to StringsValid; `count` is the one
  // pointer that must be given.
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdEnumPortCapabilityValue, nullptr,
             [&](IPortConfig& c) {
               std::vector<uint32_t> list;
               const uint32_t rc = c.EnumPortCapabilityValue(propertyId, list);
               return rc != QLX_OK ? rc : Deliver(list, count, values);
             });
}

QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityRange(const QLX_CHAR* target, uint32_t propertyId, uint32_t* minValue,
                                                     uint32_t* maxValue) {
  // Both pointers are required, even from a caller interested in one bound only.
  if (minValue == nullptr || maxValue == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetPortCapabilityRange, nullptr,
             [&](IPortConfig& c) { return c.GetPortCapabilityRange(propertyId, minValue, maxValue); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityDefault(const QLX_CHAR* target, uint32_t propertyId, uint32_t* value) {
  if (value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetPortCapabilityDefault, nullptr,
             [&](IPortConfig& c) { return c.GetPortCapabilityDefault(propertyId, value); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityValue(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                     uint32_t capabilityId, uint32_t selector, uint32_t* value) {
  // Neither `capabilityId` nor `selector` is checked here; the back-end receives both unchanged.
  if (!StringsValid(kCmdGetPortCapabilityValue, {portName}) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetPortCapabilityValue, nullptr,
             [&](IPortConfig& c) { return c.GetPortCapabilityValue(Text(portName), capabilityId, selector, value); });
}

QLX_API uint32_t QLX_CALL QLX_EnumCustomValue(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t* count,
                                              QLX_CHAR* buffer) {
  if (!StringsValid(kCmdEnumCustomValue, {portName}) || count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  // Unlike QLX_EnumPortName, this passes no count for a missing file, so Run does not set `*count`
  // to 0 on that path.
  return Run(target, kCmdEnumCustomValue, nullptr,
             [&](IPortConfig& c) {
               IPortConfig::Names keys;
               const uint32_t rc = c.EnumCustomValue(Text(portName), keys);
               return rc != QLX_OK ? rc : Deliver(NameListUnits(keys), count, buffer);
             });
}

QLX_API uint32_t QLX_CALL QLX_GetCustomValueNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* value) {
  if (!StringsValid(kCmdGetCustomValueNumber, {portName, key}) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  // The key goes as given: of the reads and writes of custom values, only the two string
  // operations pass it through MapConnectorKey.
  return Run(target, kCmdGetCustomValueNumber, nullptr,
             [&](IPortConfig& c) { return c.GetCustomValueNumber(Text(portName), Text(key), value); });
}

QLX_API uint32_t QLX_CALL QLX_GetCustomValueString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* count, QLX_CHAR* buffer) {
  if (!StringsValid(kCmdGetCustomValueString, {portName, key}) || count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetCustomValueString, nullptr, [&](IPortConfig& c) {
    std::u16string value;
    // The key is mapped just as in QLX_SetCustomValueString, so a string written under a key is
    // read back under the same one; changing the mapping in one of them alone would break that.
    // StringsValid has checked the key as the caller wrote it, before mapping.
    const uint32_t rc = c.GetCustomValueString(Text(portName), qlx::MapConnectorKey(Text(key)), value);
    return rc != QLX_OK ? rc : Deliver(TextUnits(value), count, buffer);
  });
}

QLX_API uint32_t QLX_CALL QLX_GetCustomValueBinary(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* size, uint8_t* buffer) {
  if (!StringsValid(kCmdGetCustomValueBinary, {portName, key}) || size == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdGetCustomValueBinary, nullptr,
             [&](IPortConfig& c) {
               std::vector<uint8_t> bytes;
               const uint32_t rc = c.GetCustomValueBinary(Text(portName), Text(key), bytes);
               // The bytes go to Deliver as they are, without the TextUnits step that strings
               // take.
               return rc != QLX_OK ? rc : Deliver(bytes, size, buffer);
             });
}

QLX_API uint32_t QLX_CALL QLX_SetCustomValueNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t value) {
  if (!StringsValid(kCmdSetCustomValueNumber, {portName, key})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdSetCustomValueNumber, nullptr,
             [&](IPortConfig& c) { return c.SetCustomValueNumber(Text(portName), Text(key), value); });
}

QLX_API uint32_t QLX_CALL QLX_SetCustomValueString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, const QLX_CHAR* value) {
  if (!StringsValid(kCmdSetCustomValueString, {portName, key, value})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdSetCustomValueString, nullptr, [&](IPortConfig& c) {
    // Only the key is mapped; the port name and the value reach the back-end unchanged.
    return c.SetCustomValueString(Text(portName), qlx::MapConnectorKey(Text(key)), Text(value));
  });
}

QLX_API uint32_t QLX_CALL QLX_SetCustomValueBinary(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t size, const uint8_t* data) {
  // The one export that passes bytes to the check; the others leave the defaults, a size of 0 and
  // a null pointer. Whether a size and data pointer are acceptable together is decided by the
  // operation's row, not here.
  if (!StringsValid(kCmdSetCustomValueBinary, {portName, key}, size, data)) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdSetCustomValueBinary, nullptr,
             [&](IPortConfig& c) { return c.SetCustomValueBinary(Text(portName), Text(key), size, data); });
}

QLX_API uint32_t QLX_CALL QLX_DelCustomValue(const QLX_CHAR* target, const QLX_CHAR* portName, const QLX_CHAR* key) {
  // The check sees the key in the caller's spelling, which is also the spelling the back-end
  // receives.
  if (!StringsValid(kCmdDelCustomValue, {portName, key})) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, kCmdDelCustomValue, nullptr,
             // The key goes as given: the back-end deletes the value stored under exactly this key
             // when there is one, and otherwise the one a "PortConnector." key maps to, so that a
             // number or binary value stored under such a key can be deleted too.
             [&](IPortConfig& c) { return c.DelCustomValue(Text(portName), Text(key)); });
}

}  // extern "C"
