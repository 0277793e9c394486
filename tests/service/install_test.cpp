// What `qlxd install` does with the capability file in the data folder, on every platform: a
// missing file and one that is still the default installed before take the default that comes
// with the program; a file changed since is kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "install.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

constexpr const char* kOldDefault = "<xmlroot><type value=\"BaudRate\"/></xmlroot>\r\n";
constexpr const char* kNewDefault = "<xmlroot><type value=\"BaudRate\"/><type value=\"Parity\"/></xmlroot>\r\n";
constexpr const char* kEdited = "<xmlroot><type value=\"DataBits\"/></xmlroot>\r\n";

struct Case {
  const char* what;
  std::optional<std::string> file;    // in the data folder before; nullopt: none
  std::optional<std::string> record;  // the default installed before; nullopt: none
  bool withSource;                    // a default beside the program (kNewDefault)
  std::optional<std::string> fileAfter;
  std::optional<std::string> recordAfter;
  const char* said;
  platform::ErrorKind result;
};

TEST(InstallCapabilityFile, ReplacesOnlyAFileThatIsStillTheDefaultInstalledBefore) {
  const Case cases[] = {
      {"no file yet", std::nullopt, std::nullopt, true, kNewDefault, kNewDefault, "installed the capability file",
       platform::ErrorKind::kNone},
      {"the old default, unchanged", kOldDefault, kOldDefault, true, kNewDefault, kNewDefault,
       "replaced the capability file", platform::ErrorKind::kNone},
      {"changed since the old default", kEdited, kOldDefault, true, kEdited, kOldDefault,
       "kept the changed capability file", platform::ErrorKind::kNone},
      {"a file of before any record", kOldDefault, std::nullopt, true, kOldDefault, std::nullopt,
       "kept the changed capability file", platform::ErrorKind::kNone},
      {"the new default already", kNewDefault, std::nullopt, true, kNewDefault, kNewDefault,
       "kept the capability file", platform::ErrorKind::kNone},
      {"no default to install, a file there", kEdited, kOldDefault, false, kEdited, kOldDefault,
       "kept the capability file", platform::ErrorKind::kNone},
      {"no default to install, no file", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
       "no default capability file", platform::ErrorKind::kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataFolderScope data;
    const TempFolder program;
    const auto source = program.Path() / "qlx.portcapability";
    WriteBytes(source, kNewDefault);
    const auto file = data.File("qlx.portcapability");
    const auto record = data.File("qlx.portcapability.default");
    if (c.file) WriteBytes(file, *c.file);
    if (c.record) WriteBytes(record, *c.record);

    std::u16string message;
    const platform::Error rc = service::InstallCapabilityFile(c.withSource ? PathU16(source) : u"", message);
    EXPECT_EQ(rc.kind(), c.result) << U8(message);
    EXPECT_EQ(U8(message).rfind(c.said, 0), 0u) << U8(message);
    EXPECT_EQ(Exists(file) ? std::optional<std::string>(ReadBytes(file)) : std::nullopt, c.fileAfter);
    EXPECT_EQ(Exists(record) ? std::optional<std::string>(ReadBytes(record)) : std::nullopt, c.recordAfter);
    EXPECT_FALSE(Exists(data.File("qlx.portcapabilitybackup")));
  }
}

}  // namespace
}  // namespace qlx::test
