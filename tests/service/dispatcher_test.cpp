// The dispatcher runs each request on this machine's files as the export of the same name would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "platform/file_lock.h"
#include "qlx/qlx.h"
#include "request.h"
#include "service_test_util.h"
#include "support/test_peer.h"
#include "support/test_support.h"

namespace qlx::service {
namespace {

using test::U32At;
using test::UnitBytes;

// Sends requests straight to a dispatcher, without a socket, and takes the replies apart. A reply
// starts with 28 bytes that hold its total length at offset 0, the command at 16 and the result at
// 24; data follows from offset 28.
class DispatcherTest : public ::testing::Test {
 protected:
  // The reply to a request built from its parts; the request must split.
  std::string Ask(uint32_t command, const std::vector<uint32_t>& numbers, const std::vector<std::u16string>& strings,
                  const std::string& bytes = std::string()) {
    const std::vector<uint8_t> frame = test::Bytes(test::RequestFrame(command, numbers, strings, bytes));
    ServiceRequest request;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(SplitRequest(frame.data(), frame.size(), request), SplitError::kNone);
    const std::string reply = test::Str(dispatcher_.Answer(request));
    EXPECT_GE(reply.size(), 28u);
    EXPECT_EQ(U32At(reply, 0), reply.size());
    EXPECT_EQ(U32At(reply, 16), command);
    return reply;
  }
  static uint32_t Result(const std::string& reply) { return U32At(reply, 24); }
  // substr throws if the reply is shorter than the 28 bytes in front of the data.
  static std::string Data(const std::string& reply) { return reply.substr(28); }

  // Declared before the dispatcher, so the data folder is in place when the dispatcher is built
  // and is released after it.
  test::DataFolderScope data_;
  CRequestDispatcher dispatcher_;
};

TEST_F(DispatcherTest, TranslatesAMissingPropertiesFileAsTheExportsDo) {
  struct Case {
    uint32_t command;
    std::vector<uint32_t> numbers;
    std::vector<std::u16string> strings;
    uint32_t result;
  };
  const std::u16string p = u"LMVPRT001";
  const std::vector<Case> cases = {
      {kCmdEnumPortName, {}, {}, QLX_OK},  // an empty list: no reply data
      {kCmdDelPort, {}, {p}, QLX_OK},
      {kCmdDelPortConfig, {5}, {p}, QLX_OK},
      {kCmdDelCustomValue, {}, {p, u"k"}, QLX_OK},
      {kCmdGetPortConfigNumber, {5}, {p}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdGetPortConfigString, {4}, {p}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdSetPortConfigNumber, {5, 1}, {p}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdSetPortConfigString, {4}, {p, u"x"}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdEnumCustomValue, {}, {p}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdGetCustomValueNumber, {}, {p, u"k"}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdGetCustomValueString, {}, {p, u"k"}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdGetCustomValueBinary, {}, {p, u"k"}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdSetCustomValueNumber, {1}, {p, u"k"}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdSetCustomValueString, {}, {p, u"k", u"v"}, QLX_ERR_PORT_NOT_FOUND},
      {kCmdGetPortCapabilityValue, {21, 0}, {p}, QLX_ERR_PORT_NOT_FOUND},
      // No capability file either: reported as it is.
      {kCmdEnumPortCapabilityValue, {5}, {}, QLX_ERR_FILE_NOT_FOUND},
      {kCmdGetPortCapabilityRange, {5}, {}, QLX_ERR_FILE_NOT_FOUND},
      {kCmdGetPortCapabilityDefault, {5}, {}, QLX_ERR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string reply = Ask(c.command, c.numbers, c.strings);
    EXPECT_EQ(Result(reply), c.result);
    EXPECT_EQ(reply.size(), 28u);
  }
  EXPECT_FALSE(test::Exists(data_.Properties()));
}

TEST_F(DispatcherTest, RefusesEmptyNamesAndKeysWithoutTouchingTheFiles) {
  // Covers an empty port name and an empty key, each in requests that read and in requests that
  // change. None of these commands takes numbers, so Ask gets an empty list for them.
  const std::vector<std::pair<uint32_t, std::vector<std::u16string>>> cases = {
      {kCmdDelPort, {u""}},
      {kCmdEnumCustomValue, {u""}},
      {kCmdGetCustomValueNumber, {u"LMVPRT001", u""}},
      {kCmdSetCustomValueString, {u"", u"k", u"v"}},
      {kCmdDelCustomValue, {u"LMVPRT001", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Result(Ask(c.first, {}, c.second)), QLX_ERR_INVALID_ARGUMENT);
  }
  // An empty value is a value.
  EXPECT_EQ(Result(Ask(kCmdAddPort, {}, {})), QLX_OK);
  // Works on the port that the request above has just added, the first one in a fresh folder.
  EXPECT_EQ(Result(Ask(kCmdSetPortConfigString, {4}, {u"LMVPRT001", u""})), QLX_OK);
  const std::string empty = Ask(kCmdGetPortConfigString, {4}, {u"LMVPRT001"});
  EXPECT_EQ(Result(empty), QLX_OK);
  // Two zero bytes are a single UTF-16 terminator, so the stored value came back as an empty
  // string and not as missing data.
  EXPECT_EQ(Data(empty), std::string(2, '\0'));
}

TEST_F(DispatcherTest, AddsOnePortPerRequestAndAnswersWithItsName) {
  // The caller's capacity does not travel; the service must not add a port to learn the size.
  const std::string first = Ask(kCmdAddPort, {}, {});
  ASSERT_EQ(Result(first), QLX_OK);
  // Nine characters and the terminator make 10 units, or 20 bytes.
  EXPECT_EQ(Data(first), UnitBytes(std::u16string(u"LMVPRT001") + u'\0'));
  // Getting 002 here proves that the first request added one port; a hidden second call to learn
  // the size would have used up that number.
  EXPECT_EQ(Data(Ask(kCmdAddPort, {}, {})), UnitBytes(std::u16string(u"LMVPRT002") + u'\0'));
  const std::string list = Ask(kCmdEnumPortName, {}, {});
  // Each name ends with a zero and one more zero closes the list: 10 + 10 + 1 = 21 units. The
  // zeros are appended one by one because a literal with a zero inside would be cut off there when
  // converted to a string.
  EXPECT_EQ(Data(list), UnitBytes(std::u16string(u"LMVPRT001") + u'\0' + u"LMVPRT002" + u'\0' + u'\0'));
}

TEST_F(DispatcherTest, HandsBackWholeValuesWhateverTheirSize) {
  ASSERT_EQ(Result(Ask(kCmdAddPort, {}, {})), QLX_OK);
  // The character takes one unit in UTF-16 but two bytes in UTF-8, so a mix-up of the two lengths
  // would show. The reply data is 3001 units, or 6002 bytes.
  const std::u16string longText(3000, u'\u00e9');
  ASSERT_EQ(Result(Ask(kCmdSetCustomValueString, {}, {u"LMVPRT001", u"long", longText})), QLX_OK);
  EXPECT_EQ(Data(Ask(kCmdGetCustomValueString, {}, {u"LMVPRT001", u"long"})), UnitBytes(longText + u'\0'));

  // 4092 bytes is the largest binary value accepted; the request with one byte more is refused
  // below.
  const std::string bytes(4092, '\x5A');
  ASSERT_EQ(Result(Ask(kCmdSetCustomValueBinary, {}, {u"LMVPRT001", u"bin"}, bytes)), QLX_OK);
  EXPECT_EQ(Data(Ask(kCmdGetCustomValueBinary, {}, {u"LMVPRT001", u"bin"})), bytes);
  // A longer value could not be handed back: the back-end refuses it for every client, and
  // nothing is stored.
  EXPECT_EQ(Result(Ask(kCmdSetCustomValueBinary, {}, {u"LMVPRT001", u"big"}, bytes + "x")), QLX_ERR_INVALID_ARGUMENT);
  // The missing key shows that the refused value was not stored in a shortened form either.
  EXPECT_EQ(Result(Ask(kCmdGetCustomValueBinary, {}, {u"LMVPRT001", u"big"})), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
}

// A port list longer than the operations that look a port up accept refuses them with "too
// small". A value of variable size always travels whole, so there that result would tell the
// client nothing true: it travels as a failure, as in every reply that carries such a value.
TEST_F(DispatcherTest, APortListPastTheLimitIsAFailureWhereAValueWouldTravel) {
  test::WriteBytes(data_.File("qlx.properties"), "<xmlroot><type value=\"LMVPRT001\"/><type value=\"" +
                                                     std::string(9990, 'P') + "\"/></xmlroot>\r\n");
  const std::u16string p = u"LMVPRT001";
  EXPECT_EQ(Result(Ask(kCmdGetPortConfigNumber, {5}, {p})), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Result(Ask(kCmdGetPortConfigString, {4}, {p})), QLX_ERR_FAILED);
  EXPECT_EQ(Result(Ask(kCmdEnumCustomValue, {}, {p})), QLX_ERR_FAILED);
  EXPECT_EQ(Result(Ask(kCmdGetCustomValueBinary, {}, {p, u"k"})), QLX_ERR_FAILED);
  EXPECT_EQ(Result(Ask(kCmdAddPort, {}, {})), QLX_ERR_NO_FREE_PORT_NAME);
  // The list itself is listed whole.
  EXPECT_EQ(Data(Ask(kCmdEnumPortName, {}, {})).size(), 2u * (10 + 9991 + 1));
}

// A client waits 3000 ms for each reply from before the service reads its request. The lock of
// the file is waited for only until 2000 ms after the read, so a busy file is answered while the
// client waits; once the client has stopped waiting, the operation is not begun, lest a change
// be made that its caller was told had failed.
TEST_F(DispatcherTest, AnswersABusyFileWhileTheClientWaitsAndBeginsNothingAfterIt) {
  ASSERT_EQ(Result(Ask(kCmdAddPort, {}, {})), QLX_OK);
  const std::string before = test::ReadBytes(data_.Properties());
  struct Case {
    const char* name;
    int64_t readAgoMs;
    bool lockHeld;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"held, the wait for it over", 2500, true, QLX_ERR_FILE_BUSY},
      {"free, the client gone", 3000, false, QLX_ERR_TIMEOUT},
      {"held, the client gone", 4000, true, QLX_ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileLock other;
    if (c.lockHeld) {
      ASSERT_EQ(other.Acquire(test::PathU16(data_.Properties()), 1000), platform::FileLock::Outcome::kHeld);
    }
    const std::vector<uint8_t> frame = test::Bytes(test::RequestFrame(kCmdAddPort, {}, {}));
    ServiceRequest request;
    ASSERT_EQ(SplitRequest(frame.data(), frame.size(), request), SplitError::kNone);
    const auto now = std::chrono::steady_clock::now();
    request.receivedMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() - c.readAgoMs);
    const std::string reply = test::Str(dispatcher_.Answer(request));
    // Not the lock's full wait of 5000 ms: nothing is left of the client's.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - now);
    EXPECT_LT(took.count(), 2500);
    EXPECT_EQ(Result(reply), c.result);
    other.Release();
    EXPECT_EQ(test::ReadBytes(data_.Properties()), before);
  }
  // A request just read waits as long as it may, and runs once the lock is free.
  EXPECT_EQ(Result(Ask(kCmdAddPort, {}, {})), QLX_OK);
}

}  // namespace
}  // namespace qlx::service
