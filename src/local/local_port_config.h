// CLocalPortConfig: the back-end that answers every operation from one property file in the
// machine-wide data folder ("qlx.properties" for ports, settings and custom values,
// "qlx.portcapability" for capabilities); an object bound to "qlx.properties" also reads the
// capability file for the default of an unset number setting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/port_config.h"
#include "log/log_wrapper.h"
#include "platform/file_lock.h"

namespace qlx {

class CPropertyStore;

// One object serves one exported call on one thread. Initialize takes the file's cross-process
// lock and loads the file; the lock is held until the object is destroyed, so the load, the
// change and its save of one call happen under it. Every change is saved by the operation that
// makes it; nothing is saved at destruction. Operations never throw: a failure to obtain memory
// is reported as QLX_ERR_FAILED.
//
// An operation called on an object whose Initialize failed (or was never called) returns
// QLX_ERR_FAILED.
class CLocalPortConfig : public IPortConfig {
 public:
  // How long Initialize waits for another holder of the file's lock.
  static constexpr uint32_t kLockTimeoutMs = 5000;
  // While one lives, the lock waits of the objects of its thread end at `steadyMs` (milliseconds
  // of std::chrono::steady_clock) when that comes before kLockTimeoutMs: the service, whose
  // client waits for each reply less long than a local call waits for the lock, answers a busy
  // file while the client still waits. Nested ones keep the earlier end.
  class LockDeadline {
   public:
    explicit LockDeadline(uint64_t steadyMs);
    ~LockDeadline();
    LockDeadline(const LockDeadline&) = delete;
    LockDeadline& operator=(const LockDeadline&) = delete;

   private:
    uint64_t previous_;
  };
  // The longest port list, in units as the exports hand it over (each name with its NUL, and the
  // closing NUL), that the operations which look a port up or generate a name accept: 999
  // generated names of 9 units, each with its NUL, and the closing NUL. A longer list refuses
  // them with QLX_ERR_BUFFER_TOO_SMALL; EnumPortName lists it whole.
  static constexpr uint32_t kPortListCapacity = 9991;
  // Generated names are "LMVPRT001" to "LMVPRT999".
  static constexpr uint32_t kMaxPortNumber = 999;
  // The longest binary value that the file hands back; a longer one is refused with
  // QLX_ERR_INVALID_ARGUMENT and nothing is written. Longer values left in a file by older
  // writers read as empty.
  static constexpr uint32_t kMaxBinaryValueSize = 4092;

  CLocalPortConfig();
  ~CLocalPortConfig() override;
  CLocalPortConfig(const CLocalPortConfig&) = delete;
  CLocalPortConfig& operator=(const CLocalPortConfig&) = delete;

  // `source` is a file name of the data folder. Builds the path, takes the lock (0x20000004 after
  // kLockTimeoutMs, or at the thread's LockDeadline), completes a save that stopped before its replacement, and loads the file.
  // A missing file (or folder) is 0x20000005, unless `createIfMissing`, which creates the file
  // with an empty root. A file that cannot be opened gives its open code and an "fopen" record;
  // a file that fails the document check (not one well-formed "xmlroot" element) gives
  // QLX_ERR_FAILED with the same record, so that no operation reads or writes a damaged file.
  // The capability file opened for the default of a setting is refused the same way.
  // After a failure the object holds neither a file nor the lock. Succeeds once per object: a
  // second call is QLX_ERR_FAILED.
  uint32_t Initialize(const char16_t* source, bool createIfMissing) override;

  // Capabilities: the object is bound to "qlx.portcapability", except for GetPortCapabilityValue,
  // which derives its value from a port of "qlx.properties".
  uint32_t EnumPortCapabilityValue(uint32_t propertyId, std::vector<uint32_t>& values) override;
  uint32_t GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) override;
  uint32_t GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                  uint32_t* value) override;

  // The port list.
  // The names in document order; an empty name is left out (no operation can address it, and in
  // the list as the exports hand it over it would end the list early).
  uint32_t EnumPortName(Names& names) override;
  // Adds no port when the name would not fit `room`.
  uint32_t AddPort(uint32_t room, std::u16string& name) override;
  // 0 also when there is no such port; QLX_ERR_FAILED when the port was removed but the file
  // could not be saved (the file still holds it).
  uint32_t DelPort(const char16_t* portName) override;

  // Settings of a port; an unset number setting is answered with the capability file's default.
  uint32_t GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortConfigString(const char16_t* portName, uint32_t propertyId, std::u16string& value) override;
  // Numbers are written whole as unsigned decimals, but read back as signed 32-bit ones: above
  // 2147483647 they read as 2147483647 (the file keeps them for readers that take them unsigned).
  uint32_t SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) override;
  // A text with a lone surrogate, which the file cannot hold, is refused with
  // QLX_ERR_INVALID_ARGUMENT and nothing is written.
  uint32_t SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) override;
  // 0 when there is nothing to delete; QLX_ERR_FAILED when the removal could not be saved.
  uint32_t DelPortConfig(const char16_t* portName, uint32_t propertyId) override;

  // Custom values of a port. Writes refuse with QLX_ERR_INVALID_ARGUMENT, writing nothing,
  // what would not read back as written or could not be deleted: a binary value longer than
  // kMaxBinaryValueSize, a text with a lone surrogate, and a key that holds a lone surrogate or
  // nothing but '/'. Numbers read back as the settings' do (see SetPortConfigNumber).
  // The keys in document order, an empty one left out as in EnumPortName.
  uint32_t EnumCustomValue(const char16_t* portName, Names& keys) override;
  uint32_t GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) override;
  uint32_t GetCustomValueString(const char16_t* portName, const char16_t* key, std::u16string& value) override;
  uint32_t GetCustomValueBinary(const char16_t* portName, const char16_t* key, std::vector<uint8_t>& bytes) override;
  uint32_t SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) override;
  uint32_t SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) override;
  uint32_t SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                const uint8_t* data) override;
  // Takes the caller's key unmapped: deletes the value stored under exactly `key` when there is
  // one, otherwise, for a key that begins with "PortConnector.", the value "PortConnector". 0
  // when there is nothing to delete (a key of '/' alone names nothing); QLX_ERR_FAILED when the
  // removal could not be saved.
  uint32_t DelCustomValue(const char16_t* portName, const char16_t* key) override;

  // 0 when a port of exactly this name exists, QLX_ERR_PORT_NOT_FOUND when not,
  // QLX_ERR_BUFFER_TOO_SMALL when the port list needs more than kPortListCapacity units (the
  // rule of every operation that looks a port up), QLX_ERR_FAILED without a loaded file.
  uint32_t FindPort(const char16_t* portName);
  // The port names, sorted by code units (a proper prefix first). 0, or FindPort's codes for a
  // list that cannot be read.
  uint32_t GetSortedPortNames(std::vector<std::u16string>& names);
  // The smallest "LMVPRT%03d" name from 1 to kMaxPortNumber not in use; false when every one is
  // taken or the port list cannot be read.
  bool GeneratePortName(std::u16string& name);

  // One transaction of many operations. Called before Initialize, DeferSaves keeps every change
  // in memory (each operation checks the document as its save would, and writes nothing) until
  // SaveDeferred saves the file once through the durable save: 0 (also when nothing changed), the
  // code of a refused save (a link, the size ceiling) or QLX_ERR_FAILED. The operations' results
  // are those of the call-by-call path.
  void DeferSaves();
  // `beforeReplacement`: as SaveThroughBackup's (store/durable_save.h).
  uint32_t SaveDeferred(const std::function<bool()>& beforeReplacement = nullptr);
  // Lets the defaults of unset numbers come from `capabilities`, a back-end bound to the
  // capability file and held open (and locked) by the caller for the object's life, instead of
  // opening that file for each read; `openCode` is its Initialize code (QLX_ERR_FILE_NOT_FOUND
  // when there is no capability file), which such a read returns when it is not 0.
  void ShareCapabilities(CLocalPortConfig* capabilities, uint32_t openCode);

 private:
  // Hands `visit` each name of the port list as EnumPortName lists it; 0, QLX_ERR_FAILED, or
  // QLX_ERR_BUFFER_TOO_SMALL for a list of more than kPortListCapacity units.
  template <typename Visit>
  uint32_t VisitPortList(Visit visit);
  void ReleaseFileLock();
  // Opens a file of the data folder into `store` under `lock`, as Initialize describes: for
  // Initialize itself, and for the capability file when a setting needs its default. After a
  // failure `store` is empty and `lock` is not held.
  uint32_t OpenDataFile(const char16_t* fileName, bool createIfMissing, platform::FileLock& lock,
                        std::unique_ptr<CPropertyStore>& store);
  // The checks shared by the setting reads and writes: the port exists, the identifier is a
  // setting of `valueType` that the operation accepts. 0 with the setting's key path, or the
  // code that refuses the operation.
  uint32_t StartSetting(const char16_t* portName, uint32_t propertyId, const char16_t* valueType, std::u16string& path);
  // Runs one operation's body: keeps a failure to obtain memory (or any other exception) from
  // leaving it.
  template <typename Body>
  uint32_t Guarded(Body body) noexcept;

  std::unique_ptr<CPropertyStore> store_;
  bool deferSaves_ = false;
  bool sharesCapabilities_ = false;
  CLocalPortConfig* capabilities_ = nullptr;
  uint32_t capabilitiesCode_ = 0;
  CLogWrapper logger_;
  platform::FileLock lock_;
};

}  // namespace qlx
