// The machine-wide marker that some process (an installer, or a client starting the service) is
// busy with the service. Whoever creates the marker holds it until it closes it or ends; a
// process that finds it existing knows that someone else holds it.
//
// Windows: the named event "Global\QLXService.StateEvent" (manual reset, not set), which every
// account may open; it exists while some process holds a handle to it. POSIX: an abstract
// Unix-domain socket address of the same name, which the kernel frees when its holder ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace qlx::platform {

constexpr const char16_t* kServiceMarkerName = u"Global\\QLXService.StateEvent";

class ServiceMarker {
 public:
  enum class Outcome {
    kCreated,        // this object holds the marker now
    kAlreadyExists,  // another holder has it; nothing is held
    kFailed,         // it could not be created; nothing is held (error in *error)
  };

  ServiceMarker();
  ~ServiceMarker();  // closes a held marker
  ServiceMarker(const ServiceMarker&) = delete;
  ServiceMarker& operator=(const ServiceMarker&) = delete;

  // Creates the marker. Must not be called while this object holds it.
  Outcome Create(Error* error = nullptr);
  bool Held() const;
  // The handle or descriptor, for diagnostics; all bits set when none is held.
  uint64_t HandleValue() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The marker's name in force (kServiceMarkerName unless a test replaced it).
std::u16string ServiceMarkerName();
// Test seam: another name for the marker (empty restores). Not exported.
void SetServiceMarkerNameForTesting(const std::u16string& name);

}  // namespace qlx::platform
