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

// Beside the capability file in the data folder: a copy of the default that install put there
// last, by which it tells a file changed since from one that is still that default.
constexpr const char16_t* kInstalledDefaultName = u"qlx.portcapability.default";

// Creates the data folder ("zorvel/quillane" in the machine-wide application-data folder) and
// copies `source` into it as "qlx.portcapability" unless a changed capability file is there: a
// missing file, or one that is still the default installed before (the record above), becomes a
// copy of `source`; any other file is kept, and so is every file when there is no source. A
// copied file gets the rights that let every account change it. No error, or the error of the
// step that failed (kFileNotFound when there is no source and no file), with a sentence in
// `message` either way.
platform::Error InstallCapabilityFile(const std::u16string& source, std::u16string& message);

}  // namespace qlx::service
