/*
 * Closes descriptors, with the result of close ignored on Release and reported by CloseNow.
 */
#include "platform/system_handle.h"

#include <unistd.h>

namespace qlx::platform {

void DescriptorTraits::Release(int descriptor) { close(descriptor); }

bool CloseNow(UniqueDescriptor& descriptor) {
  if (!descriptor.Valid()) return false;
  return close(descriptor.Release()) == 0;
}

}  // namespace qlx::platform
