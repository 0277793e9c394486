// What the test seams of the platform layer have installed, for the code of both systems. The
// seams themselves (Set...ForTesting, declared beside what each one replaces) and the state they
// keep are written once, in test_seams.cpp; each system's code only asks here.
#pragma once

#include <string>

#include "platform/net.h"
#include "platform/sync.h"

namespace qlx::platform::seams {

// The folder installed by SetCommonAppDataFolderForTesting; false when none is.
bool CommonAppDataOverride(std::u16string& folder);
// Marks that the folder CommonAppDataFolder names may have changed (CommonAppDataGeneration).
void NextCommonAppDataGeneration();
// The resolver and the clock installed for a test; nullptr when none is.
ResolveHook Resolver();
TickSource Ticks();
// What the installed resolver says of a name (see ResolveHook): 1 resolved (address filled), 0
// refused, -1 when it leaves the name to the system, and -1 when none is installed.
int AskResolver(const std::u16string& host, Ipv4Address* address);

}  // namespace qlx::platform::seams
