// What the reliability suites and their helper process share: the property files they start
// from, the changes whose every crash point is tried, the endless loop of changes that a killed
// process runs, and the size of the long scenarios.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlx/qlx.h"

namespace qlx::test::reliability {

// The long scenarios run in their reduced form unless the environment variable QLX_SOAK is "1"
// (scripts/soak sets it).
bool SoakRun();
int Scaled(int reduced, int full);

inline const QLX_CHAR* Q(const char16_t* text) { return reinterpret_cast<const QLX_CHAR*>(text); }
inline const QLX_CHAR* Q(const std::u16string& text) { return reinterpret_cast<const QLX_CHAR*>(text.c_str()); }
inline QLX_CHAR* Q(char16_t* text) { return reinterpret_cast<QLX_CHAR*>(text); }

// "LMVPRT%03d".
std::u16string PortName(int number);

// The bytes of a property file in the library's own layout (built by the property store itself)
// holding ports LMVPRT001 to LMVPRT<ports>, each with two number settings, a string setting and a
// custom number, string and binary value.
std::string PortsFixture(int ports);

// One change made through the exports on a fixture, for the crash-point and failure tests.
struct Change {
  const char* name;
  // Ports in the fixture it starts from (0: no property file at all).
  int fixturePorts;
  uint32_t (*apply)();
  // The code that the call returns when its save fails.
  uint32_t saveFailureCode;
};
const std::vector<Change>& FixtureChanges();
const Change* FindChange(const std::string& name);

// Calls that find nothing to change on the 100-port fixture: they must not write at all.
struct NoChange {
  const char* name;
  uint32_t (*apply)();
};
const std::vector<NoChange>& FixtureNoChanges();

// The loop of changes of the kill test: step i is one exported call, the same for the same i on
// the same file, so that a second copy of the files replaying the steps holds the same bytes.
// LoopFixture is the file the loop starts from.
std::string LoopFixture();
uint32_t LoopStep(uint64_t i);

// The key and value that process `process` sets as its `index`-th custom number in the lost-update
// test.
std::u16string LostUpdateKey(int process, int index);
uint32_t LostUpdateValue(int process, int index);

}  // namespace qlx::test::reliability
