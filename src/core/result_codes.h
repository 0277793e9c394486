// The one table of the library's result codes: value, name and a sentence for people.
// The public header, the tool's messages and the tests all read from it.
#pragma once

#include <cstdint>

#include "qlx/qlx.h"

namespace qlx {

// X(value, name, text)
#define QLX_RESULT_CODES(X)                                                                         \
  X(0x00000000u, QLX_OK, "success")                                                                \
  X(0x80000001u, QLX_ERR_FAILED, "the operation failed")                                           \
  X(0x80000003u, QLX_ERR_INVALID_ARGUMENT, "an argument is missing or invalid")                    \
  X(0x80000004u, QLX_ERR_NOT_CONNECTED, "there is no open connection")                             \
  X(0x80000009u, QLX_ERR_BUFFER_TOO_SMALL, "the buffer is too small")                              \
  X(0x8000000Au, QLX_ERR_CONNECT_FAILED, "the service could not be reached")                       \
  X(0x8000000Bu, QLX_ERR_SEND_FAILED, "the request could not be sent")                             \
  X(0x8000000Du, QLX_ERR_TIMEOUT, "no reply arrived in time")                                      \
  X(0x20000001u, QLX_ERR_NO_FREE_PORT_NAME, "no free port name is left")                           \
  X(0x20000003u, QLX_ERR_FILE_ACCESS_DENIED, "access to the property file was denied")             \
  X(0x20000004u, QLX_ERR_FILE_BUSY, "the property file is in use by another process")              \
  X(0x20000005u, QLX_ERR_FILE_NOT_FOUND, "the property file does not exist")                       \
  X(0x20000006u, QLX_ERR_PATH_NOT_FOUND, "a folder of the property file's path is missing")        \
  X(0x20000008u, QLX_ERR_UNKNOWN_PROPERTY, "the setting is unknown or not available")              \
  X(0x20000009u, QLX_ERR_CUSTOM_VALUE_NOT_FOUND, "the custom value does not exist")                \
  X(0x2000000Au, QLX_ERR_VALUE_UNAVAILABLE, "the value is not available")                          \
  X(0x2000000Bu, QLX_ERR_PORT_NOT_FOUND, "the port does not exist")

// The public header spells the same codes as macros for C callers; the code inside the
// library uses those macros, and this check keeps them equal to the table.
#define QLX_CHECK_RESULT(value, name, text) static_assert(name == value, #name " differs from the table");
QLX_RESULT_CODES(QLX_CHECK_RESULT)
#undef QLX_CHECK_RESULT

// Name of a code ("QLX_ERR_PORT_NOT_FOUND"), or nullptr for a value outside the table.
const char* ResultName(uint32_t code);
// Sentence for a code, or nullptr for a value outside the table.
const char* ResultText(uint32_t code);

}  // namespace qlx
