// A long run of mixed calls, local and through qlxd over TCP and the pipe: afterwards this process
// and the service hold no more handles and threads than before, and no more memory than a bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qlx/qlx.h"
#include "support/qlxd_process.h"
#include "reliability/reliability_util.h"
#include "reliability/resource_meter.h"
#include "reliability/scenario.h"

namespace qlx::test::reliability {
namespace {

constexpr int kPorts = 10;

// Call i of the mix on `target` (empty: local); false when it did not do what it should.
bool MixedCall(int i, const std::u16string& target) {
  const QLX_CHAR* t = target.empty() ? nullptr : Q(target);
  const std::u16string port = PortName(1 + i % kPorts);
  switch (i % 12) {
    case 0:
      return QLX_SetPortConfigNumber(t, Q(port), 5, static_cast<uint32_t>(i)) == QLX_OK;
    case 1: {
      uint32_t value = 0;
      return QLX_GetPortConfigNumber(t, Q(port), 7, &value) == QLX_OK;  // the default, from the capability file
    }
    case 2:
      return QLX_SetPortConfigString(t, Q(port), 4, Q(u"model " + std::u16string(20, u'm'))) == QLX_OK;
    case 3: {
      char16_t buffer[64];
      uint32_t count = 64;
      return QLX_GetPortConfigString(t, Q(port), 4, &count, Q(buffer)) == QLX_OK;
    }
    case 4:
      return QLX_SetCustomValueNumber(t, Q(port), Q(u"n"), static_cast<uint32_t>(i)) == QLX_OK;
    case 5: {
      const uint8_t bytes[100] = {1, 2, 3};
      return QLX_SetCustomValueBinary(t, Q(port), Q(u"b"), sizeof bytes, bytes) == QLX_OK;
    }
    case 6: {
      uint8_t bytes[200];
      uint32_t size = sizeof bytes;
      const uint32_t rc = QLX_GetCustomValueBinary(t, Q(port), Q(u"b"), &size, bytes);
      return rc == QLX_OK || rc == QLX_ERR_CUSTOM_VALUE_NOT_FOUND;
    }
    case 7: {
      uint32_t count = 0;
      const uint32_t rc = QLX_EnumPortName(t, &count, nullptr);
      return rc == QLX_ERR_BUFFER_TOO_SMALL && count > 0;
    }
    case 8: {
      char16_t name[16];
      uint32_t count = 16;
      return QLX_AddPort(t, &count, Q(name)) == QLX_OK && QLX_DelPort(t, Q(name)) == QLX_OK;
    }
    case 9: {
      uint32_t minimum = 0;
      uint32_t maximum = 0;
      return QLX_GetPortCapabilityRange(t, 12, &minimum, &maximum) == QLX_OK;
    }
    case 10:
      return QLX_DelCustomValue(t, Q(port), Q(u"n")) == QLX_OK;
    default: {
      char16_t buffer[256];
      uint32_t count = 256;
      return QLX_EnumCustomValue(t, Q(port), &count, Q(buffer)) == QLX_OK;
    }
  }
}

TEST(LongRunTest, ManyCallsLeaveNoHandlesThreadsOrMemoryBehind) {
  const int localCalls = Scaled(2000, 20000);
  const int networkCalls = Scaled(400, 5000);
  QlxdProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  service.Data().Install(PortsFixture(kPorts));
  const std::vector<std::u16string> targets = {service.TcpTarget(), QlxdProcess::PipeTarget()};
  DataFolderUse use(service.Data());

  // What is set up once per process (sockets, the log, buffers kept for reuse) is set up first.
  int failures = 0;
  for (int i = 0; i < 48; ++i) {
    failures += MixedCall(i, u"") ? 0 : 1;
    failures += MixedCall(i, targets[i % 2]) ? 0 : 1;
  }
  const ResourceCounts before = CountResources();
  const ResourceCounts serviceBefore = CountResources(service.ProcessId());

  for (int i = 0; i < localCalls; ++i) failures += MixedCall(i, u"") ? 0 : 1;
  const ResourceCounts afterLocal = CountResources();
  for (int i = 0; i < networkCalls; ++i) failures += MixedCall(i, targets[i % 2]) ? 0 : 1;
  EXPECT_EQ(failures, 0);

  const ResourceCounts after = CountResources();
  ResourceCounts serviceAfter;
  // The service ends a session's thread just after the client has gone.
  EXPECT_TRUE(WaitUntil(
      [&] {
        serviceAfter = CountResources(service.ProcessId());
        return serviceAfter.handles <= serviceBefore.handles && serviceAfter.threads <= serviceBefore.threads;
      },
      10000))
      << serviceBefore.Text() << " -> " << serviceAfter.Text();
  EXPECT_LE(after.handles, before.handles) << before.Text() << " -> " << after.Text();
  EXPECT_LE(after.threads, before.threads) << before.Text() << " -> " << after.Text();
  if (!UnderAddressSanitizer()) {
    EXPECT_LT(after.residentKb, before.residentKb + 8 * 1024) << before.Text() << " -> " << after.Text();
    EXPECT_LT(serviceAfter.residentKb, serviceBefore.residentKb + 8 * 1024)
        << serviceBefore.Text() << " -> " << serviceAfter.Text();
  }
  std::printf("[ figures  ] %d local and %d network calls, %d failed; this process %s -> %s (after the local "
              "calls %s); qlxd %s -> %s\n",
              localCalls, networkCalls, failures, before.Text().c_str(), after.Text().c_str(),
              afterLocal.Text().c_str(), serviceBefore.Text().c_str(), serviceAfter.Text().c_str());
}

}  // namespace
}  // namespace qlx::test::reliability
