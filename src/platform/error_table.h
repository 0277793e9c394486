// Internal to src/platform: what each system's error.cpp gives the portable one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.h"

namespace qlx::platform::detail {

// How messages name this system's codes: "errno", "system error".
const char16_t* SystemCodeLabel();
// This system's codes and their kinds; the first entry of a kind gives its code for Error::Of.
struct SystemCodeKind {
  uint32_t code;
  ErrorKind kind;
};
const SystemCodeKind* SystemCodeKinds(size_t* count);

}  // namespace qlx::platform::detail
