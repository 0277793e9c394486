// What `qlxd install` and `qlxd uninstall` do besides registering the service: the data folder
// and the default capability file in it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qlx::service {

// The default capability file shipped with the service: beside the program, or (POSIX, installed
// layout) in ../share/qlx. Empty when neither exists.
std::u16string DefaultCapabilitySource();

// Creates the data folder ("zorvel/quillane" in the machine-wide application-data folder) and
// copies `source` into it as "qlx.portcapability" unless a capability file is there already; a
// copied file gets the rights that let every account change it. No error, or the error of the
// step that failed (kFileNotFound when there is no source), with a sentence in `message` either
// way.
platform::Error InstallCapabilityFile(const std::u16string& source, std::u16string& message);

}  // namespace qlx::service
