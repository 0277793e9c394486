// The library's exports for one target, with C++ types: UTF-16 strings, lists and byte strings.
// Every call is one exported call (or, for data of unknown size, the calls of the buffer
// contract: ask for the size, allocate, fetch) and returns the library's result code unchanged.
// Outputs are written only on QLX_OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlx/qlx.h"

namespace qlx::tool {

// An exported call of this thread that did not return QLX_OK: the command of the protocol table
// that it is, and its result. The tool's diagnosis asks for the reason of exactly that call.
struct LastFailure {
  uint32_t command = 0;
  uint32_t result = 0;
};

class CClient {
 public:
  // The latest of the last few failed calls of this thread whose result was `result` (a command
  // may look further before it reports a failure); command 0 when there is none.
  static LastFailure LastFailureWith(uint32_t result);
  // Notes a failure of `command` that this thread learnt of otherwise than through its own call:
  // one operation of a whole-document request that the service, or the local transaction, ran.
  static void NoteFailure(uint32_t command, uint32_t result);

  // An empty target selects the property files of this machine; otherwise "host:port".
  explicit CClient(std::u16string target) : target_(std::move(target)) {}

  static uint32_t Version(std::u16string& version);
  // The target as given: empty for this machine's files.
  const std::u16string& TargetName() const { return target_; }

  uint32_t EnumPortNames(std::vector<std::u16string>& names) const;
  uint32_t AddPort(std::u16string& name) const;
  uint32_t DelPort(const std::u16string& port) const;

  uint32_t GetNumber(const std::u16string& port, uint32_t id, uint32_t& value) const;
  uint32_t GetString(const std::u16string& port, uint32_t id, std::u16string& value) const;
  uint32_t SetNumber(const std::u16string& port, uint32_t id, uint32_t value) const;
  uint32_t SetString(const std::u16string& port, uint32_t id, const std::u16string& value) const;
  uint32_t DelSetting(const std::u16string& port, uint32_t id) const;

  uint32_t EnumCapabilityValues(uint32_t id, std::vector<uint32_t>& values) const;
  uint32_t GetCapabilityRange(uint32_t id, uint32_t& minValue, uint32_t& maxValue) const;
  uint32_t GetCapabilityDefault(uint32_t id, uint32_t& value) const;
  uint32_t GetCapabilityValue(const std::u16string& port, uint32_t capabilityId, uint32_t selector,
                              uint32_t& value) const;

  uint32_t EnumCustomKeys(const std::u16string& port, std::vector<std::u16string>& keys) const;
  uint32_t GetCustomNumber(const std::u16string& port, const std::u16string& key, uint32_t& value) const;
  uint32_t GetCustomString(const std::u16string& port, const std::u16string& key, std::u16string& value) const;
  uint32_t GetCustomBinary(const std::u16string& port, const std::u16string& key, std::string& bytes) const;
  uint32_t SetCustomNumber(const std::u16string& port, const std::u16string& key, uint32_t value) const;
  uint32_t SetCustomString(const std::u16string& port, const std::u16string& key, const std::u16string& value) const;
  uint32_t SetCustomBinary(const std::u16string& port, const std::u16string& key, const std::string& bytes) const;
  uint32_t DelCustom(const std::u16string& port, const std::u16string& key) const;

 private:
  // nullptr for the local files: the library treats an empty target the same way.
  const QLX_CHAR* Target() const {
    return target_.empty() ? nullptr : reinterpret_cast<const QLX_CHAR*>(target_.c_str());
  }

  std::u16string target_;
};

}  // namespace qlx::tool
