// The portable error: each system's codes onto the kinds the code above branches on, the code
// kept for messages, and the words people read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/error.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

using platform::Error;
using platform::ErrorKind;

struct Mapping {
  uint32_t code;
  ErrorKind kind;
};

#ifdef _WIN32
// Win32 and Winsock numbers, written out: the test must not share the mapping's own names.
const Mapping kMappings[] = {
    {2, ErrorKind::kFileNotFound},        {3, ErrorKind::kPathNotFound},
    {5, ErrorKind::kAccessDenied},        {10013, ErrorKind::kAccessDenied},
    {32, ErrorKind::kSharingViolation},   {112, ErrorKind::kNoSpace},
    {39, ErrorKind::kNoSpace},            {19, ErrorKind::kOther},
    {681, ErrorKind::kStoppedOnLink},     {183, ErrorKind::kAlreadyExists},
    {80, ErrorKind::kAlreadyExists},      {6, ErrorKind::kInvalidHandle},
    {109, ErrorKind::kBrokenPipe},        {232, ErrorKind::kBrokenPipe},
    {233, ErrorKind::kBrokenPipe},        {10054, ErrorKind::kBrokenPipe},
    {231, ErrorKind::kPipeBusy},          {234, ErrorKind::kMoreData},
    {997, ErrorKind::kPending},           {996, ErrorKind::kIncomplete},
    {1460, ErrorKind::kTimedOut},         {258, ErrorKind::kTimedOut},
    {10060, ErrorKind::kTimedOut},        {995, ErrorKind::kAborted},
    {50, ErrorKind::kNotSupported},       {8, ErrorKind::kOutOfMemory},
    {14, ErrorKind::kOutOfMemory},        {1073, ErrorKind::kServiceExists},
    {1060, ErrorKind::kServiceDoesNotExist}, {1062, ErrorKind::kServiceNotActive},
    {1056, ErrorKind::kServiceAlreadyRunning}, {1077, ErrorKind::kServiceNeverStarted},
    {1063, ErrorKind::kNoServiceManager}, {87, ErrorKind::kOther},
    {10048, ErrorKind::kOther},
};
const char kLabel[] = "system error";
#else
const Mapping kMappings[] = {
    {ENOENT, ErrorKind::kFileNotFound},   {ECONNREFUSED, ErrorKind::kFileNotFound},
    {ENOTDIR, ErrorKind::kPathNotFound},  {EACCES, ErrorKind::kAccessDenied},
    {EPERM, ErrorKind::kAccessDenied},    {ENOSPC, ErrorKind::kNoSpace},
    {EDQUOT, ErrorKind::kNoSpace},        {EROFS, ErrorKind::kReadOnly},
    {ELOOP, ErrorKind::kStoppedOnLink},   {EEXIST, ErrorKind::kAlreadyExists},
    {EBADF, ErrorKind::kInvalidHandle},   {EPIPE, ErrorKind::kBrokenPipe},
    {ECONNRESET, ErrorKind::kBrokenPipe}, {EAGAIN, ErrorKind::kPipeBusy},
    {ETIMEDOUT, ErrorKind::kTimedOut},    {ECANCELED, ErrorKind::kAborted},
    {ENOTSUP, ErrorKind::kNotSupported},  {ENOSYS, ErrorKind::kNotSupported},
    {ENOMEM, ErrorKind::kOutOfMemory},    {EXDEV, ErrorKind::kOther},
    {EADDRINUSE, ErrorKind::kOther},      {ETXTBSY, ErrorKind::kOther},
};
const char kLabel[] = "errno";
#endif

TEST(ErrorTest, EachSystemCodeMapsToItsKindAndIsKept) {
  for (const Mapping& m : kMappings) {
    SCOPED_TRACE(m.code);
    const Error e = Error::FromSystem(m.code);
    EXPECT_EQ(e.kind(), m.kind);
    EXPECT_EQ(e.code(), m.code);
    EXPECT_FALSE(e.ok());
    EXPECT_TRUE(static_cast<bool>(e));
  }
  EXPECT_TRUE(Error::FromSystem(0).ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

// The code Of gives a kind is one the system itself reports for that kind, so that logs and
// messages show a real code; kinds without one carry none.
TEST(ErrorTest, TheCodeOfAKindMapsBackToTheKind) {
  for (int k = static_cast<int>(ErrorKind::kFileNotFound); k < static_cast<int>(ErrorKind::kOther); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    SCOPED_TRACE(U8(platform::ErrorWords(kind)));
    const Error e = Error::Of(kind);
    EXPECT_EQ(e.kind(), kind);
    if (e.code() != 0) {
      EXPECT_EQ(Error::FromSystem(e.code()).kind(), kind);
    }
  }
}

TEST(ErrorTest, MessagesAreWordsWithTheSystemCodeInBrackets) {
  const std::string label = kLabel;
  EXPECT_EQ(U8(platform::DescribeError(Error())), "no error");
  EXPECT_EQ(U8(platform::DescribeError(Error(ErrorKind::kFileNotFound, 2))), "file not found (" + label + " 2)");
  EXPECT_EQ(U8(platform::DescribeError(Error(ErrorKind::kNoSpace, 28))), "no space left on the device (" + label + " 28)");
  EXPECT_EQ(U8(platform::DescribeError(Error(ErrorKind::kTimedOut, 0))), "timed out");
  EXPECT_EQ(U8(platform::DescribeError(Error(ErrorKind::kOther, 0))), "unexpected failure");
  // A code of no kind is told in the system's own sentence, made part of ours (where the system
  // has one: Wine knows no sentences for Winsock codes).
  int told = 0;
  for (const Mapping& m : kMappings) {
    if (m.kind != ErrorKind::kOther || platform::SystemErrorText(m.code).empty()) continue;
    ++told;
    SCOPED_TRACE(m.code);
    const std::string text = U8(platform::DescribeError(Error::FromSystem(m.code)));
    const std::string tail = " (" + label + " " + std::to_string(m.code) + ")";
    ASSERT_GT(text.size(), tail.size() + 1);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.rfind("unexpected failure", 0), 0u) << text;
    EXPECT_TRUE(text[0] >= 'a' && text[0] <= 'z') << text;
    EXPECT_EQ(text.find_first_of(".\r\n"), std::string::npos) << text;
  }
  EXPECT_GT(told, 0);
}

TEST(ErrorTest, EveryKindHasWordsOfItsOwn) {
  std::vector<std::string> seen;
  for (int k = 0; k <= static_cast<int>(ErrorKind::kOther); ++k) {
    const std::string words = U8(platform::ErrorWords(static_cast<ErrorKind>(k)));
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), words), 0) << words;
    seen.push_back(words);
  }
}

}  // namespace
}  // namespace qlx::test
