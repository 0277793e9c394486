// The service reads its requests with the library's frame reader (transport/frame_reader.h).
#pragma once

#include "transport/frame_reader.h"

namespace qlx::service {

using CFrameReader = qlx::CFrameReader;

}  // namespace qlx::service
