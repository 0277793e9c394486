// The reason of a failed operation found in a data folder of the test's own, and its text form.
#include "diagnosis/failure_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/protocol.h"
#include "platform/file_lock.h"
#include "qlx/qlx.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

// Hands DiagnoseFailure a command and a result code directly, without running the operation, and
// checks the reason it finds in the data folder's files. The table covers faults visible in a
// file, faults known from the code alone and failures that leave nothing to report. The later
// tests check that the diagnosis leaves a foreign file alone, and that a reason survives being
// encoded to text and decoded again.
TEST(FailureReasonTest, EachFailureIsTracedToItsFile) {
  DataFolderScope data;
  // The cases keep pointers to these two strings, so both must outlive the table.
  const std::string properties = U8(PathU16(data.File("qlx.properties")));
  const std::string capabilities = U8(PathU16(data.File("qlx.portcapability")));
  struct Case {
    const char* name;
    const char* propertiesBytes;
    const char* capabilityBytes;  // nullptr: no file
    uint32_t command;
    uint32_t result;
    FailureReason::Kind kind;
    const std::string* file;
    uint32_t line;
  };
  const char kGood[] = "<xmlroot/>\r\n";
  const std::vector<Case> cases = {
      {"damaged property file", "<xmlroot>\r\n<type value=\"A\">\r\n", kGood, kCmdEnumPortName, QLX_ERR_FAILED,
       FailureReason::kDamaged, &properties, 2},
      // A number setting without a value reads its default from the capability file.
      {"damaged capability file behind a setting", kGood, "<xmlroot>\r\n<type", kCmdGetPortConfigNumber, QLX_ERR_FAILED,
       FailureReason::kDamaged, &capabilities, 2},
      {"damaged capability file", kGood, "garbage", kCmdGetPortCapabilityRange, QLX_ERR_FAILED, FailureReason::kDamaged,
       &capabilities, 1},
      {"no capability file", kGood, nullptr, kCmdGetPortConfigNumber, QLX_ERR_FILE_NOT_FOUND,
       FailureReason::kNoCapabilityFile, &capabilities, 0},
      {"busy", kGood, kGood, kCmdAddPort, QLX_ERR_FILE_BUSY, FailureReason::kBusy, &properties, 0},
      {"denied", kGood, kGood, kCmdDelPort, QLX_ERR_FILE_ACCESS_DENIED, FailureReason::kDenied, &properties, 0},
      {"a missing port says it all", kGood, kGood, kCmdGetPortConfigNumber, QLX_ERR_PORT_NOT_FOUND,
       FailureReason::kNone, nullptr, 0},
      {"intact files, a read", kGood, kGood, kCmdEnumPortName, QLX_ERR_FAILED, FailureReason::kNone, nullptr, 0},
      {"intact files, a change that can be saved", kGood, kGood, kCmdSetPortConfigNumber, QLX_ERR_FAILED,
       FailureReason::kNone, nullptr, 0},
      {"a time-out without a lock held", kGood, kGood, kCmdAddPort, QLX_ERR_TIMEOUT, FailureReason::kNone, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(data.File("qlx.properties"), c.propertiesBytes);
    std::error_code ec;
    // All cases share one folder, so the previous case's file must go or a nullptr case would
    // still find it. The error code keeps an absent file from throwing.
    std::filesystem::remove(data.File("qlx.portcapability"), ec);
    if (c.capabilityBytes != nullptr) WriteBytes(data.File("qlx.portcapability"), c.capabilityBytes);
    const FailureReason reason = DiagnoseFailure(c.command, c.result);
    EXPECT_EQ(reason.kind, c.kind);
    // A null file marks a case that expects no reason; its file field is left unchecked.
    if (c.file != nullptr) {
      EXPECT_EQ(reason.file, *c.file);
    }
    EXPECT_EQ(reason.line, c.line);
  }
  // Through the service, another holder of the lock shows as a time-out.
  platform::FileLock lock;
  // Taken only after the loop, whose last case expects the same command and code to give kNone
  // while the lock is free. It stays held during the call below.
  ASSERT_EQ(lock.Acquire(PathU16(data.File("qlx.properties")), 1000), platform::FileLock::Outcome::kHeld);
  EXPECT_EQ(DiagnoseFailure(kCmdAddPort, QLX_ERR_TIMEOUT).kind, FailureReason::kBusy);
}

#ifndef _WIN32
// The service runs the write probe for its clients in a folder its group may write to: a link at
// the probe's name is neither followed nor truncated.
TEST(FailureReasonTest, TheWriteProbeFollowsNoLink) {
  DataFolderScope data;
  TempFolder elsewhere;
  const std::filesystem::path target = elsewhere.Path() / "precious";
  WriteBytes(target, "keep me");
  WriteBytes(data.File("qlx.properties"), "<xmlroot/>\r\n");
  const std::filesystem::path probe = data.File("qlx.properties.qlx-check");
  std::filesystem::create_symlink(target, probe);
  EXPECT_EQ(DiagnoseFailure(kCmdSetPortConfigNumber, QLX_ERR_FAILED).kind, FailureReason::kNone);
  // Opening the probe through the link with truncation would have emptied this file.
  EXPECT_EQ(ReadBytes(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(probe));
}
#endif

TEST(FailureReasonTest, TheTextFormCarriesEveryFieldAndRefusesAnyOther) {
  FailureReason reason;
  reason.kind = FailureReason::kReadOnly;
  // The tab here and the line break in the words below would split the tab-separated text, so each
  // comes back as a space.
  reason.file = "/srv/d\tata/qlx.properties";
  reason.folder = true;
  reason.line = 0;
  reason.words = "read-only\nfile system";
  FailureReason back;
  ASSERT_TRUE(DecodeFailureReason(EncodeFailureReason(reason), &back));
  EXPECT_EQ(back.kind, FailureReason::kReadOnly);
  EXPECT_EQ(back.file, "/srv/d ata/qlx.properties");
  EXPECT_TRUE(back.folder);
  EXPECT_EQ(back.words, "read-only file system");
  reason.kind = FailureReason::kDamaged;
  reason.line = 17;
  ASSERT_TRUE(DecodeFailureReason(EncodeFailureReason(reason), &back));
  EXPECT_EQ(back.line, 17u);
  // In order: empty, a field short, an unknown kind, a line that is no number, a folder flag other
  // than 0 or 1, an empty line field, and a field too many.
  for (const std::u16string& text :
       {std::u16string(u""), std::u16string(u"damaged\t3\t0\tf"), std::u16string(u"melted\t3\t0\tf\tw"),
        std::u16string(u"damaged\tx\t0\tf\tw"), std::u16string(u"damaged\t3\t2\tf\tw"),
        std::u16string(u"busy\t\t0\tf\tw"), std::u16string(u"busy\t1\t0\tf\tw\textra")}) {
    EXPECT_FALSE(DecodeFailureReason(text, &back)) << U8(text);
  }
}

}  // namespace
}  // namespace qlx::test
