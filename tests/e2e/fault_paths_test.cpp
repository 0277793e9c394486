// One fault, one answer: each fault of the data files gives the same exit status and the same
// sentence (with " on TARGET" after the file it names) whether the tool works on this machine's
// files, through qlxd over TCP or through its local pipe; a peer that knows only the protocol's
// twenty commands leaves the result code's words; each way a connection can fail has words and
// an exit status of its own.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "qlx/qlx.hpp"
#include "support/os_headers.h"
#include "support/qlxd_process.h"
#include "support/test_peer.h"
#include "support/test_support.h"
#include "tool/tool_runner.h"

namespace qlx::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const char kCapabilities[] =
    "<xmlroot>\r\n<type value=\"BaudRate\">\r\n"
    "<property id=\"list\" valuetype=\"string\" value=\"2400/9600/19200\"/>\r\n"
    "<property id=\"min\" valuetype=\"number\" value=\"2400\"/>\r\n"
    "<property id=\"max\" valuetype=\"number\" value=\"19200\"/>\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"9600\"/>\r\n"
    "</type>\r\n</xmlroot>\r\n";
const char kOnePort[] = "<xmlroot>\r\n<type value=\"LMVPRT001\"></type>\r\n</xmlroot>\r\n";

std::string Describe(const std::string& way, const Args& args, const ToolResult& result) {
  std::string line = way + ": qlx";
  for (const auto& arg : args) line += " '" + arg + "'";
  return line + "\nexit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// The message with every path of a data file shown as <file> and " on TARGET" left out: what must
// be equal on every way.
std::string Normalized(std::string message, const std::string& target) {
  if (!target.empty()) {
    const std::string on = " on " + target;
    for (size_t at = message.find(on); at != std::string::npos; at = message.find(on)) message.erase(at, on.size());
  }
  static const std::regex path(R"([^ ]*(qlx\.properties|qlx\.portcapability|quillane))");
  return std::regex_replace(message, path, "<$1>");
}

struct Fault {
  const char* name;
  std::function<void(const fs::path& folder)> prepare;
  Args command;
  int status;
  const char* words;  // in every message
  // The same operation through the C++ header, whose error must give the tool's reason.
  std::function<void(const qlx::Client&)> cpp;
  bool holdLock = false;
};

// The C++ header's error for `call` gives the reason and the code of the tool's message.
void ExpectTheToolsReason(const std::function<void(const qlx::Client&)>& call, const std::string& target,
                          const std::string& toolMessage) {
  try {
    call(qlx::Client(qlx::Target(Utf8ToUtf16(target))));
    ADD_FAILURE() << "the C++ header's call did not fail";
  } catch (const qlx::error& e) {
    EXPECT_FALSE(e.reason().empty()) << e.what();
    EXPECT_FALSE(e.kind().empty()) << e.what();
    EXPECT_NE(toolMessage.find(e.reason()), std::string::npos) << "C++: " << e.what() << "\ntool: " << toolMessage;
    EXPECT_NE(toolMessage.find(std::string("(") + e.name() + ", "), std::string::npos)
        << "C++: " << e.what() << "\ntool: " << toolMessage;
  }
}

class FaultPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    const std::string why = WhyNotOwnSystemDataFolder();
    if (!why.empty()) GTEST_SKIP() << why;
    std::u16string folder;
    ASSERT_TRUE(platform::CommonAppDataFolder(folder));
    localDir_ = fs::path(folder) / "zorvel" / "quillane";
#else
    setenv("QLX_COMMON_APPDATA", localRoot_.Path().c_str(), 1);
    setenv("QLX_PIPE_DIR", pipeFolder_.Path().c_str(), 1);
    localDir_ = localRoot_.Path() / "zorvel" / "quillane";
#endif
    ASSERT_TRUE(ClearFolder(localDir_));
  }
  void TearDown() override {
#ifndef _WIN32
    unsetenv("QLX_COMMON_APPDATA");
    unsetenv("QLX_PIPE_DIR");
#endif
  }

  TempFolder localRoot_;
  TempFolder pipeFolder_;
  fs::path localDir_;
};

void Files(const fs::path& folder, const char* properties, const char* capabilities) {
  std::error_code ec;
  if (properties != nullptr) WriteBytes(folder / "qlx.properties", properties);
  if (capabilities != nullptr) {
    WriteBytes(folder / "qlx.portcapability", capabilities);
  } else {
    fs::remove(folder / "qlx.portcapability", ec);
  }
}

TEST_F(FaultPathsTest, EachFaultGivesTheSameStatusAndWordsOnEveryWay) {
  QlxdProcess::Options options;
  options.pipeName = platform::PipeNameFor(platform::kPipeBaseName);
  QlxdProcess qlxd(options);
  std::string error;
  ASSERT_TRUE(qlxd.Start(&error)) << error;
  const std::string tcp = U8(qlxd.TcpTarget());

  const std::vector<Fault> faults = {
      {"damaged property file",
       [](const fs::path& f) { Files(f, "garbage", kCapabilities); },
       {"ports"},
       6,
       "is damaged at line 1: text outside the root element; it was left untouched",
       [](const qlx::Client& c) { c.ports(); }},
      // An export of a damaged host fails rather than print an empty document.
      {"damaged property file, export",
       [](const fs::path& f) { Files(f, "garbage", kCapabilities); },
       {"export"},
       6,
       "is damaged at line 1: text outside the root element; it was left untouched",
       {}},
      {"damaged capability file",
       [](const fs::path& f) { Files(f, kOnePort, "<xmlroot>\r\n<type value=\"BaudRate\"\r\n"); },
       {"caps", "BaudRate"},
       6,
       "is damaged at line 2: tag <type> is not closed",
       [](const qlx::Client& c) { c.capability_values(qlx::setting::BaudRate); }},
      {"missing capability file",
       [](const fs::path& f) { Files(f, kOnePort, nullptr); },
       {"get", "LMVPRT001", "BaudRate"},
       3,
       "there is no capability file to give its default",
       {}},
      {"busy lock",
       [](const fs::path& f) { Files(f, kOnePort, kCapabilities); },
       {"add"},
       5,
       "is busy: another process held its lock throughout the wait; try again",
       [](const qlx::Client& c) { c.add_port(); },
       true},
      {"refused value",
       [](const fs::path& f) { Files(f, kOnePort, kCapabilities); },
       {"set", "LMVPRT001", "BaudRate", "12345"},
       7,
       "12345",
       {}},
      {"missing port",
       [](const fs::path& f) { Files(f, kOnePort, kCapabilities); },
       {"get", "LMVPRT009", "BaudRate"},
       3,
       "port LMVPRT009 does not exist",
       {}},
  };
  struct Way {
    const char* name;
    std::string target;
    fs::path folder;
  };
  const std::vector<Way> ways = {
      {"local", "", localDir_}, {"tcp", tcp, qlxd.Data().DataDir()}, {"pipe", ":", qlxd.Data().DataDir()}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::string first;
    for (const Way& way : ways) {
      fault.prepare(way.folder);
      const std::string before = ReadBytes(way.folder / "qlx.properties");
      platform::FileLock lock;
      if (fault.holdLock) {
        ASSERT_EQ(lock.Acquire(PathU16(way.folder / "qlx.properties"), 1000), platform::FileLock::Outcome::kHeld);
      }
      Args args = fault.command;
      if (!way.target.empty()) args.insert(args.begin(), {"--target", way.target});
      const ToolResult result = RunTool(args);
      if (fault.cpp) ExpectTheToolsReason(fault.cpp, way.target, result.err);
      if (fault.holdLock) {
        // qlxd has given up the change as well, rather than make it once the lock is free: a
        // change its client was told had failed.
        lock.Release();
        ASSERT_EQ(lock.Acquire(PathU16(way.folder / "qlx.properties"), 10000), platform::FileLock::Outcome::kHeld);
        lock.Release();
      }
      EXPECT_EQ(ReadBytes(way.folder / "qlx.properties"), before) << way.name;
      EXPECT_EQ(result.exitCode, fault.status) << Describe(way.name, args, result);
      EXPECT_EQ(result.out, "") << Describe(way.name, args, result);
      EXPECT_NE(result.err.find(fault.words), std::string::npos) << Describe(way.name, args, result);
      if (!way.target.empty() && result.err.find("quillane") != std::string::npos) {
        EXPECT_NE(result.err.find(" on " + way.target), std::string::npos) << Describe(way.name, args, result);
      }
      const std::string normalized = Normalized(result.err, way.target);
      if (first.empty()) {
        first = normalized;
      } else {
        EXPECT_EQ(normalized, first) << way.name;
      }
    }
  }
  EXPECT_TRUE(qlxd.Running());
}

#ifdef _WIN32
// This machine's data folder moved for the span of a test, as an administrator moves it: the
// shell's folder "Common AppData" in the registry (the run's own Wine prefix). The tool, started
// afterwards, and this process's own calls ask the shell and find the new one.
class MovedDataFolder {
 public:
  explicit MovedDataFolder(const fs::path& to) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS) return;
    wchar_t old[MAX_PATH] = {};
    DWORD size = sizeof old - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) != ERROR_SUCCESS) return;
    old_ = old;
    oldType_ = type;
    moved_ = Set(to.wstring(), REG_EXPAND_SZ);
    platform::ForgetCommonAppDataFolder();  // this process's own calls ask the shell again
  }
  ~MovedDataFolder() {
    if (moved_) Set(old_, oldType_);
    if (key_ != nullptr) RegCloseKey(key_);
    platform::ForgetCommonAppDataFolder();
  }
  MovedDataFolder(const MovedDataFolder&) = delete;
  MovedDataFolder& operator=(const MovedDataFolder&) = delete;
  bool Moved() const { return moved_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr const wchar_t* kValue = L"Common AppData";
  bool Set(const std::wstring& value, DWORD type) {
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key_, kValue, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes) == ERROR_SUCCESS;
  }
  HKEY key_ = nullptr;
  std::wstring old_;
  DWORD oldType_ = REG_EXPAND_SZ;
  bool moved_ = false;
};
#endif

// A read-only data folder, on a file system of the suite's own that the system itself refuses to
// write (as root a folder's mode refuses nothing): its files are written through one view of it
// and used through the other, read-only one (tests/support/read-only-view.sh). The change names
// the place and the system's reason, with the same status locally and through qlxd.
TEST_F(FaultPathsTest, AReadOnlyFolderGivesTheSameStatusAndWordsOnEveryWay) {
  if (const char* why = std::getenv("QLX_TEST_NO_READ_ONLY_VIEW")) GTEST_SKIP() << why;
  const char* writableView = std::getenv("QLX_TEST_WRITABLE_VIEW");
  const char* readOnlyView = std::getenv("QLX_TEST_READ_ONLY_VIEW");
  if (writableView == nullptr || readOnlyView == nullptr) {
    GTEST_SKIP() << "run without a read-only view (tests/support/read-only-view.sh makes one)";
  }
  const fs::path writable(HostPath(writableView));
  const fs::path readOnly(HostPath(readOnlyView));
  for (const char* side : {"local", "remote"}) {
    const fs::path folder = writable / side / "zorvel" / "quillane";
    ASSERT_TRUE(ClearFolder(folder));
    Files(folder, kOnePort, kCapabilities);
  }
  const fs::path localFiles = readOnly / "local" / "zorvel" / "quillane" / "qlx.properties";
  ASSERT_EQ(ReadBytes(localFiles), kOnePort);
#ifdef _WIN32
  MovedDataFolder moved(readOnly / "local");
  ASSERT_TRUE(moved.Moved());
#else
  setenv("QLX_COMMON_APPDATA", (readOnly / "local").c_str(), 1);
#endif
  QlxdProcess::Options options;
  options.pipeName = platform::PipeNameFor(platform::kPipeBaseName);
  QlxdProcess qlxd(options);
  std::string error;
  ASSERT_TRUE(qlxd.Start(&error, {u"--data-folder", PathU16(readOnly / "remote")})) << error;
#ifdef _WIN32
  // Wine refuses a write to a read-only file system as access denied, and says so.
  const char* words = "access denied";
#else
  const char* words = "read-only file system";
#endif
  std::string first;
  for (const std::string& target : {std::string(), U8(qlxd.TcpTarget()), std::string(":")}) {
    Args args{"custom", "set", "LMVPRT001", "Key", "v"};
    if (!target.empty()) args.insert(args.begin(), {"--target", target});
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 5) << Describe(target, args, result);
    EXPECT_NE(result.err.find(words), std::string::npos) << Describe(target, args, result);
    ExpectTheToolsReason([](const qlx::Client& c) { c.set_custom_string(u"LMVPRT001", u"Key", u"v"); }, target,
                         result.err);
    const std::string normalized = Normalized(result.err, target);
    if (first.empty()) first = normalized;
    EXPECT_EQ(normalized, first) << Describe(target, args, result);
  }
  EXPECT_EQ(ReadBytes(localFiles), kOnePort);
  EXPECT_TRUE(qlxd.Kill());
}

// A peer that knows only the protocol's commands answers the request of our own as unknown: the
// tool keeps the result code's words, and what works goes on working.
TEST_F(FaultPathsTest, APeerWithOnlyTheProtocolsCommandsLeavesTheCodesWords) {
  TestPeer peer;
  ASSERT_TRUE(peer.Valid());
  peer.SetScript([](const std::string& request) {
    const uint32_t command = U32At(request, 16);
    if (command == 0x20000004u) return PeerAction::Send(MakeReply(command, 0, std::string("L\0\0\0\0\0", 6)));
    if (command == 0x20000007u) return PeerAction::Send(MakeReply(command, 0x80000001u));
    return PeerAction::Send(MakeReply(command, 0x80000003u));
  });
  const std::string target = U8(peer.Target());
  const ToolResult ports = RunTool({"--target", target, "ports"});
  EXPECT_EQ(ports.exitCode, 0) << ports.err;
  EXPECT_EQ(ports.out, "L\n");
  const ToolResult failed = RunTool({"--target", target, "custom", "list", "L"});
  EXPECT_NE(failed.exitCode, 0);
  const ToolResult get = RunTool({"--target", target, "get", "L", "BaudRate"});
  EXPECT_EQ(get.exitCode, 1) << get.err;
  EXPECT_EQ(get.err,
            "qlx: reading setting BaudRate of port L failed: the operation failed (QLX_ERR_FAILED, 0x80000001)\n");
}

// Each way a connection fails has a sentence and an exit status of its own, the same in the C++
// header's error.
TEST_F(FaultPathsTest, ConnectionFailuresInWords) {
  TestPeer silent;
  TestPeer halfReply;
  ASSERT_TRUE(silent.Valid() && halfReply.Valid());
  silent.SetScript([](const std::string&) { return PeerAction::Silence(); });
  halfReply.SetScript([](const std::string& request) {
    return PeerAction::Close(MakeReply(U32At(request, 16), 0, U32Bytes(1)).substr(0, 20));
  });
  // A port that nothing listens on: a listener opened and closed again.
  std::u16string refusedTarget;
  {
    TestPeer gone;
    ASSERT_TRUE(gone.Valid());
    refusedTarget = gone.Target();
  }
  struct Case {
    std::string target;
    int status;
    std::string words;
  };
  const std::vector<Case> cases = {
      {U8(refusedTarget), 4, "could not be reached: the connection was refused"},
      {U8(silent.Target()), 9, "did not answer in time"},
      {U8(halfReply.Target()), 10, "closed the connection in the middle of a reply"},
#ifndef _WIN32
      {":", 4, "the local service does not run: there is no socket"},
#else
      {":", 4, "the service ZORVEL_Quillane is not installed; run qlxd install as an administrator"},
#endif
  };
  for (const Case& c : cases) {
    const Args args{"--target", c.target, "ports"};
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, c.status) << Describe(c.target, args, result);
    EXPECT_NE(result.err.find(c.words), std::string::npos) << Describe(c.target, args, result);
    ExpectTheToolsReason([](const qlx::Client& client) { client.ports(); }, c.target, result.err);
  }
}

#ifndef _WIN32
// The local socket refuses an account outside its group: the tool says so and names the group.
// Needs root (to run the tool as another account through setpriv); skipped otherwise.
TEST_F(FaultPathsTest, ASocketOutsideTheAccountsGroupsIsPermissionDenied) {
  if (geteuid() != 0 || !Exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  // qlxd makes the socket 0660 with the group of its data folder; the folders stay open to all.
  std::error_code ec;
  fs::permissions(pipeFolder_.Path(), fs::perms::all, fs::perm_options::replace, ec);
  QlxdProcess::Options options;
  options.pipeName = platform::PipeNameFor(platform::kPipeBaseName);
  QlxdProcess qlxd(options);
  std::string error;
  ASSERT_TRUE(qlxd.Start(&error)) << error;
  // The tool must be within reach of the other account: a build tree under a folder only its
  // owner may enter (mktemp -d makes one) is not.
  const std::vector<std::string> asOther{"--reuid", "65534", "--regid", "65534", "--clear-groups",
                                         U8(HostPath(QLX_TOOL_PATH))};
  std::vector<std::string> version = asOther;
  version.push_back("version");
  if (RunCaptured(u"/usr/bin/setpriv", version, 60000).exitCode != 0) {
    GTEST_SKIP() << "the build tree is out of reach of another account";
  }
  std::vector<std::string> ports = asOther;
  for (const char* word : {"--target", ":", "ports"}) ports.push_back(word);
  const ToolResult result = RunCaptured(u"/usr/bin/setpriv", ports, 60000);
  EXPECT_EQ(result.exitCode, 5) << result.err;
  struct stat socketStat {};
  ASSERT_EQ(stat(U8(platform::PipeNameFor(platform::kPipeBaseName)).c_str(), &socketStat), 0);
  const struct group* owner = getgrgid(socketStat.st_gid);
  ASSERT_NE(owner, nullptr);
  EXPECT_NE(result.err.find("permission denied on the local service's socket " +
                            U8(platform::PipeNameFor(platform::kPipeBaseName)) + "; join the group " + owner->gr_name),
            std::string::npos)
      << result.err;
}
#endif

}  // namespace
}  // namespace qlx::test
