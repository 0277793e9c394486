/*
 * Answers two questions about a command's row: which property file it works on, and whether given
 * strings and bytes satisfy it.
 */
#include "network/protocol.h"

#include "core/port_config.h"

namespace qlx {

const char16_t* FileNameOf(const CommandInfo& command) {
  return command.file == CommandFile::kCapability ? kCapabilityFileName : kPropertiesFileName;
}

bool StringArgumentsValid(const CommandInfo& command, const char16_t* const* strings, uint32_t byteCount,
                          const void* bytes) {
  for (uint32_t i = 0; i < command.strings; ++i) {
    if (strings[i] == nullptr) return false;
    // Relies on the null test above, because it reads the string's first unit.
    if (i < command.named && strings[i][0] == u'\0') return false;
  }
  return !command.bytes || (byteCount != 0 && bytes != nullptr);
}

}  // namespace qlx
