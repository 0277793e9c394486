// The C++ header qlx/qlx.hpp: its tables against the library's, every result code through both
// error forms, and the operations on the local files, through qlxd over TCP and over the pipe.
#include "qlx/qlx.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/property_catalogue.h"
#include "core/result_codes.h"
#include "support/qlxd_process.h"
#include "support/test_peer.h"
#include "support/test_support.h"

namespace {

using qlx::test::PeerAction;

// One result code as the C header lists it, the reference for both the table test and the error
// test.
struct Row {
  uint32_t value;
  const char* name;
  const char* text;
};

// The list macro applies this to each of its entries, and #name turns the identifier into text. A
// code added to the list is therefore covered by both loops over kResults.
#define QLX_ROW(value, name, text) {value, #name, text},
const Row kResults[] = {QLX_RESULT_CODES(QLX_ROW)};
#undef QLX_ROW

// Three sources have to agree on a name: the list macro, the C++ header's own table and the
// library's ResultName.
TEST(HppTables, ResultNamesAndTextsAreTheLibrarys) {
  for (const Row& row : kResults) {
    SCOPED_TRACE(row.name);
    // Stops at a missing entry before its name is compared as text.
    ASSERT_NE(qlx::result_name(row.value), nullptr);
    EXPECT_STREQ(qlx::result_name(row.value), row.name);
    EXPECT_STREQ(qlx::result_text(row.value), row.text);
    EXPECT_STREQ(qlx::result_name(row.value), qlx::ResultName(row.value));
  }
  // A code outside the table gives null here, whereas qlx::error puts a substitute text in its
  // place.
  EXPECT_EQ(qlx::result_name(0x20000002u), nullptr);
  EXPECT_EQ(qlx::result_text(0x20000002u), nullptr);
}

// Both tables must hold the same rows in the same order, since they are compared index by index.
TEST(HppTables, CatalogueIsTheLibrarys) {
  for (size_t i = 0; i < 27; ++i) {
    const qlx::PropertyEntry& row = qlx::PropertyCatalogue[i];
    SCOPED_TRACE(qlx::test::U8(row.name));
    EXPECT_EQ(qlx::catalogue[i].id, row.id);
    EXPECT_EQ(qlx::catalogue[i].name, qlx::test::U8(row.name));
    EXPECT_EQ(qlx::catalogue[i].type == qlx::ValueType::string ? u"string" : u"number", std::u16string(row.valueType));
    // Compares addresses: the lookup has to return the table's own row, not an equal copy.
    EXPECT_EQ(qlx::find_setting(row.id), &qlx::catalogue[i]);
  }
  // The terminator right after the loop's last index shows that no library row was left out.
  EXPECT_EQ(qlx::PropertyCatalogue[27].name[0], u'\0');
  EXPECT_EQ(qlx::find_setting(21), nullptr);
  // Checked at compile time, so a wrong constant stops the build instead of failing a run.
  static_assert(qlx::setting::KeepaliveTimeout == 27 && qlx::setting::UseGetCount == 26, "swapped rows");
  static_assert(qlx::setting::NICMACAddress == 22 && qlx::setting::BaudRate_RP == 6, "gap at 21");
}

// The message is made of the function, the text, the symbolic name and the code in eight hex
// digits. Without a function name the prefix and its colon are left out, as the timeout shows.
TEST(HppTables, ErrorCarriesCodeNameAndFunction) {
  const qlx::error e(QLX_ERR_PORT_NOT_FOUND, "QLX_DelPort");
  EXPECT_EQ(e.result(), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_STREQ(e.name(), "QLX_ERR_PORT_NOT_FOUND");
  EXPECT_STREQ(e.function(), "QLX_DelPort");
  EXPECT_EQ(e.code(), qlx::errc::port_not_found);
  EXPECT_STREQ(e.what(), "QLX_DelPort: the port does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)");
  EXPECT_STREQ(qlx::error(0x20000002u).name(), "unknown result");
  EXPECT_STREQ(qlx::error(QLX_ERR_TIMEOUT).what(), "no reply arrived in time (QLX_ERR_TIMEOUT, 0x8000000D)");
  EXPECT_EQ(qlx::error(0x20000002u).code().message(), "an unknown result (unknown result, 0x20000002)");

  // The portable conditions.
  EXPECT_EQ(std::error_code(qlx::errc::timeout), std::errc::timed_out);
  EXPECT_EQ(std::error_code(qlx::errc::invalid_argument), std::errc::invalid_argument);
  EXPECT_EQ(std::error_code(qlx::errc::file_access_denied), std::errc::permission_denied);
  // A missing port must not pass for a missing file, which MissingCapabilityFile does expect to
  // match this condition.
  EXPECT_NE(std::error_code(qlx::errc::port_not_found), std::errc::no_such_file_or_directory);
  EXPECT_EQ(qlx::result_of(qlx::errc::value_unavailable), QLX_ERR_VALUE_UNAVAILABLE);
  EXPECT_EQ(qlx::result_of(std::error_code()), QLX_OK);
  // A code of a foreign category has no result of its own, so it becomes the general failure
  // rather than lending its raw number.
  EXPECT_EQ(qlx::result_of(std::make_error_code(std::errc::io_error)), QLX_ERR_FAILED);
}

// No text, a null pointer and an empty string all mean the local files, while ":" names the local
// service. An IPv6 host is put in brackets, because its own colons would otherwise be taken for
// the one before the port.
TEST(HppTarget, Forms) {
  EXPECT_TRUE(qlx::Target().is_local());
  EXPECT_EQ(qlx::Target().c_str(), nullptr);
  EXPECT_EQ(qlx::Target(u""), qlx::Target::local());
  EXPECT_TRUE(qlx::Target(static_cast<const char16_t*>(nullptr)).is_local());
  EXPECT_EQ(qlx::Target::host(u"127.0.0.1", 9100).u16string(), u"127.0.0.1:9100");
  EXPECT_EQ(qlx::Target::host(u"h", 0).u16string(), u"h:0");
  EXPECT_EQ(qlx::Target(L"h:65535"), qlx::Target::host(u"h", 65535));
  EXPECT_EQ(qlx::Target::host(u"::1", 9100).u16string(), u"[::1]:9100");
  EXPECT_EQ(qlx::Target::local_service().wstring(), L":");
  // A NUL inside would reach another target; it is refused at every call instead.
  const qlx::Target cut(std::u16string(u"127.0.0.1\0:1", 12));
  // The explicit length 12 covers nine address characters, the NUL and ":1". Without it the string
  // would end at the NUL and the target would hold no NUL at all.
  EXPECT_FALSE(cut.valid());
  std::error_code ec;
  EXPECT_TRUE(qlx::Client(cut).ports(ec).empty());
  EXPECT_EQ(ec, qlx::errc::invalid_argument);
  EXPECT_EQ(qlx::version(), u"3.37.0.0");
}

// A peer that answers every request with one result: each code reaches the caller as a
// qlx::error, and as the same std::error_code in the other form.
TEST(HppErrors, EveryResultCodeThroughBothForms) {
  qlx::test::TestPeer peer;
  ASSERT_TRUE(peer.Valid());
  const qlx::Client client{qlx::Target(peer.Target())};
  for (const Row& row : kResults) {
    if (row.value == QLX_OK) continue;
    SCOPED_TRACE(row.name);
    const uint32_t result = row.value;
    peer.SetScript([result](const std::string& request) {
      return PeerAction::Send(qlx::test::MakeReply(qlx::test::U32At(request, 16), result));
    });
    try {
      client.delete_port(u"LMVPRT001");
      ADD_FAILURE() << "no exception";
    } catch (const qlx::error& e) {
      EXPECT_EQ(e.result(), result);
      EXPECT_STREQ(e.name(), row.name);
      EXPECT_STREQ(e.function(), "QLX_DelPort");
      EXPECT_NE(std::strstr(e.what(), row.name), nullptr);
      // The peer knows only the protocol's commands: asked why, it fails, and the code's words stay.
      EXPECT_EQ(e.reason(), "") << e.what();
    }
    std::error_code ec;
    EXPECT_EQ(client.get_number(u"LMVPRT001", qlx::setting::BaudRate, ec), 0u);
    EXPECT_EQ(qlx::result_of(ec), result);
    EXPECT_EQ(ec.category(), qlx::result_category());
  }
}

// Three ways to get no answer: a peer that accepts but stays silent, a port where nobody listens,
// and a target without a colon. They must stay distinguishable as timeout, connect_failed and
// invalid_argument.
TEST(HppErrors, ServiceFailures) {
  {
    qlx::test::TestPeer silent;
    ASSERT_TRUE(silent.Valid());
    silent.SetScript([](const std::string&) { return PeerAction::Silence(); });
    std::error_code ec;
    EXPECT_TRUE(qlx::Client(qlx::Target(silent.Target())).ports(ec).empty());
    EXPECT_EQ(ec, qlx::errc::timeout);
    // The same code also matches the portable condition, so callers can test for a timeout without
    // knowing qlx::errc.
    EXPECT_EQ(ec, std::errc::timed_out);
  }
  uint16_t closed = 0;
  {
    // The inner scope matters: the peer must be destroyed before its port number is used,
    // otherwise the connection would succeed.
    qlx::test::TestPeer gone;  // a port that was just free, and is free again
    closed = gone.Port();
  }
  EXPECT_THROW(qlx::Client(qlx::Target::host(u"127.0.0.1", closed)).add_port(), qlx::error);
  std::error_code ec;
  qlx::Client(qlx::Target::host(u"127.0.0.1", closed)).add_port(ec);
  EXPECT_EQ(ec, qlx::errc::connect_failed);
  // Each call overwrites the code that the previous one left in ec.
  qlx::Client(qlx::Target(u"no-colon")).ports(ec);
  EXPECT_EQ(ec, qlx::errc::invalid_argument);
}

// ---- the operations, three ways -------------------------------------------------------------

enum class Way { kLocal, kTcp, kPipe };

class HppOperations : public ::testing::TestWithParam<Way> {
 protected:
  static void SetUpTestSuite() {
    service_ = new qlx::test::QlxdProcess(qlx::test::QlxdProcess::SharedDataFolder());
    std::string error;
    if (!service_->Start(&error)) {
      delete service_;
      service_ = nullptr;
      FAIL() << error;
    }
  }
  static void TearDownTestSuite() {
    delete service_;  // stops qlxd by its process id
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    const auto& data = service_->Data();
    std::filesystem::remove(data.File("qlx.properties"));
    std::filesystem::remove(data.File("qlx.propertiesbackup"));
    qlx::test::WriteBytes(data.File("qlx.portcapability"),
                          qlx::test::ReadBytes(qlx::test::DefaultCapabilityFile()));
    switch (GetParam()) {
      case Way::kLocal: target_ = qlx::Target(); break;
      case Way::kTcp: target_ = qlx::Target(service_->TcpTarget()); break;
      case Way::kPipe: target_ = qlx::Target(qlx::test::QlxdProcess::PipeTarget()); break;
    }
    client_ = qlx::Client(target_);
  }

  static qlx::test::QlxdProcess* service_;
  qlx::Target target_;
  qlx::Client client_;
};

qlx::test::QlxdProcess* HppOperations::service_ = nullptr;

// The last character takes a surrogate pair in UTF-16 and four bytes in UTF-8, so a conversion
// that handles single units only would damage it.
const std::u16string kModel = u"Modell \u00c4 \U0001F600";  // outside ASCII and the basic plane

TEST_P(HppOperations, Ports) {
  EXPECT_TRUE(client_.ports().empty());
  EXPECT_EQ(client_.add_port(), u"LMVPRT001");
  EXPECT_EQ(client_.add_port(), u"LMVPRT002");
  EXPECT_EQ(client_.add_port(), u"LMVPRT003");
  client_.delete_port(u"LMVPRT002");
  // Deleting a port that is already gone succeeds.
  client_.delete_port(u"LMVPRT002");
  EXPECT_EQ(client_.ports(), (std::vector<std::u16string>{u"LMVPRT001", u"LMVPRT003"}));
  // The lowest free number is used again: with 001 and 003 taken, the new port is 002, not 004.
  EXPECT_EQ(client_.add_port(), u"LMVPRT002");
}

TEST_P(HppOperations, Settings) {
  const std::u16string port = client_.add_port();
  EXPECT_EQ(client_.get_number(port, qlx::setting::BaudRate), 9600u);  // the capability file's default
  client_.set_number(port, qlx::setting::BaudRate, 19200);
  EXPECT_EQ(client_.get_number(port, qlx::setting::BaudRate), 19200u);
  // Deleting a setting removes only the stored value, so the next read falls back to the default
  // of 9600.
  client_.delete_setting(port, qlx::setting::BaudRate);
  EXPECT_EQ(client_.get_number(port, qlx::setting::BaudRate), 9600u);
  client_.set_string(port, qlx::setting::ModelName, kModel);
  EXPECT_EQ(client_.get_string(port, qlx::setting::ModelName), kModel);
  client_.set_string(port, qlx::setting::NICMACAddress, u"");
  // A stored empty string is a value: it reads back as empty and raises no error.
  EXPECT_EQ(client_.get_string(port, qlx::setting::NICMACAddress), u"");
  const std::u16string long_text(3000, u'x');  // grows the buffer past any first guess
  client_.set_string(port, qlx::setting::PortName, long_text);
  EXPECT_EQ(client_.get_string(port, qlx::setting::PortName), long_text);
}

TEST_P(HppOperations, Capabilities) {
  EXPECT_EQ(client_.capability_values(qlx::setting::DeviceType), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(client_.capability_range(qlx::setting::BaudRate), (qlx::Range{1200, 115200}));
  EXPECT_EQ(client_.capability_default(qlx::setting::PortType), 1u);
  const std::u16string port = client_.add_port();
  // The value follows the port's type. A fresh port gives 9; once PortType is 3, the same port
  // gives 13 for the argument 2 and 7 for 0.
  EXPECT_EQ(client_.capability_value(port), 9u);
  client_.set_number(port, qlx::setting::PortType, 3);
  EXPECT_EQ(client_.capability_value(port, 2), 13u);
  EXPECT_EQ(client_.capability_value(port, 0), 7u);
}

// get_custom finds out how a value was stored and returns a variant holding that type. std::get
// throws if it holds another one, so these reads check the type as well as the content.
TEST_P(HppOperations, CustomValuesWithTheirStoredType) {
  const std::u16string port = client_.add_port();
  // Zero bytes at both ends show that the length is kept and that no NUL ends the value.
  const std::vector<uint8_t> blob = {0, 1, 2, 0xFF, 0};
  client_.set_custom(port, u"count", uint32_t{0x7FFFFFFF});
  client_.set_custom(port, u"label", kModel);
  client_.set_custom(port, u"blob", blob);
  client_.set_custom_number(port, u"n", 7);
  client_.set_custom_string(port, u"PortConnector.A", u"usb");
  client_.set_custom_binary(port, u"b", {9});
  // Keys come back in the order they were set. "PortConnector.A" is listed without its suffix,
  // which is why the read of "PortConnector.B" below finds the same value.
  EXPECT_EQ(client_.custom_keys(port),
            (std::vector<std::u16string>{u"count", u"label", u"blob", u"n", u"PortConnector", u"b"}));
  EXPECT_EQ(std::get<uint32_t>(client_.get_custom(port, u"count")), 0x7FFFFFFFu);
  EXPECT_EQ(std::get<std::u16string>(client_.get_custom(port, u"label")), kModel);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(client_.get_custom(port, u"blob")), blob);
  EXPECT_EQ(client_.get_custom_number(port, u"n"), 7u);
  EXPECT_EQ(client_.get_custom_string(port, u"PortConnector.B"), u"usb");
  EXPECT_EQ(client_.get_custom_binary(port, u"b"), std::vector<uint8_t>{9});
  client_.delete_custom(port, u"count");
  // Deleting a missing custom value succeeds, while reading it is an error.
  client_.delete_custom(port, u"count");
  try {
    client_.get_custom(port, u"count");
    ADD_FAILURE() << "no exception";
  } catch (const qlx::error& e) {
    EXPECT_EQ(e.code(), qlx::errc::custom_value_not_found);
    EXPECT_STREQ(e.function(), "QLX_GetCustomValueBinary");  // the last of the three reads
  }
}

TEST_P(HppOperations, WideStrings) {
  // Shares the target with client_, so what one client writes the other can read.
  const qlx::WClient wide(target_);
  const std::wstring port = wide.add_port();
  EXPECT_EQ(port, L"LMVPRT001");
  const std::wstring model = L"Modell \u00c4 \U0001F600";
  wide.set_string(port, qlx::setting::ModelName, model);
  EXPECT_EQ(wide.get_string(port, qlx::setting::ModelName), model);
  EXPECT_EQ(client_.get_string(u"LMVPRT001", qlx::setting::ModelName), kModel);  // the same UTF-16
  // Passed as a wstring so that it is stored as text, which the std::get below relies on.
  wide.set_custom(port, L"k", std::wstring(L"v"));
  EXPECT_EQ(wide.custom_keys(port), std::vector<std::wstring>{L"k"});
  EXPECT_EQ(std::get<std::wstring>(wide.get_custom(port, L"k")), L"v");
  EXPECT_EQ(wide.ports(), std::vector<std::wstring>{L"LMVPRT001"});
  EXPECT_EQ(wide.version(), L"3.37.0.0");
}

// Each error form of each kind of operation, on a port that exists and one that does not.
TEST_P(HppOperations, ErrorsOfTheOperations) {
  const std::u16string port = client_.add_port();
  // Type 7 has no capability value, which one case below needs; the read after the loop expects
  // the 7 again.
  client_.set_number(port, qlx::setting::PortType, 7);
  struct Case {
    const char* what;
    std::function<void(std::error_code&)> call;
    qlx::errc expected;
  };
  const std::u16string missing = u"lmvprt001";  // names are case-sensitive
  const qlx::Client& c = client_;
  // A read with the wrong type reports unknown_property, just like an identifier that does not
  // exist. For capability_value the rule is different: 21 is the accepted identifier although no
  // setting has it, so that call gets as far as the port's type and fails with value_unavailable.
  const Case cases[] = {
      {"number of a missing port", [&](std::error_code& ec) { c.get_number(missing, 5, ec); }, qlx::errc::port_not_found},
      {"string of a missing port", [&](std::error_code& ec) { c.get_string(missing, 4, ec); }, qlx::errc::port_not_found},
      {"set on a missing port", [&](std::error_code& ec) { c.set_number(missing, 5, 1, ec); }, qlx::errc::port_not_found},
      {"custom keys of a missing port", [&](std::error_code& ec) { c.custom_keys(missing, ec); },
       qlx::errc::port_not_found},
      {"custom value of a missing port", [&](std::error_code& ec) { c.get_custom(missing, u"k", ec); },
       qlx::errc::port_not_found},
      {"identifier 21", [&](std::error_code& ec) { c.get_number(port, 21, ec); }, qlx::errc::unknown_property},
      {"string read of a number", [&](std::error_code& ec) { c.get_string(port, 5, ec); }, qlx::errc::unknown_property},
      {"no list", [&](std::error_code& ec) { c.capability_values(qlx::setting::DeviceID, ec); },
       qlx::errc::unknown_property},
      {"unknown range", [&](std::error_code& ec) { c.capability_range(99, ec); }, qlx::errc::unknown_property},
      {"capability other than 21", [&](std::error_code& ec) { c.capability_value(port, 0, 20, ec); },
       qlx::errc::unknown_property},
      {"type without a capability value", [&](std::error_code& ec) { c.capability_value(port, 0, 21, ec); },
       qlx::errc::value_unavailable},
      {"no custom value", [&](std::error_code& ec) { c.get_custom_string(port, u"none", ec); },
       qlx::errc::custom_value_not_found},
      {"empty binary value", [&](std::error_code& ec) { c.set_custom_binary(port, u"k", {}, ec); },
       qlx::errc::invalid_argument},
      {"empty port name", [&](std::error_code& ec) { c.delete_port(u"", ec); }, qlx::errc::invalid_argument},
      {"NUL inside a key", [&](std::error_code& ec) { c.delete_custom(port, std::u16string(u"a\0b", 3), ec); },
       qlx::errc::invalid_argument},
      {"NUL inside a value", [&](std::error_code& ec) { c.set_string(port, 4, std::u16string(u"a\0b", 3), ec); },
       qlx::errc::invalid_argument},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    // Starts with a code that no case expects, so a call that leaves ec untouched is noticed.
    std::error_code ec = qlx::errc::failed;
    item.call(ec);
    EXPECT_EQ(ec, item.expected) << ec.message();
  }
  // Preset to an error again, this time to show that a successful call clears it.
  std::error_code ec = qlx::errc::failed;
  EXPECT_EQ(c.get_number(port, qlx::setting::PortType, ec), 7u);
  EXPECT_FALSE(ec) << "success clears the code";
  EXPECT_THROW(c.get_number(missing, 5), qlx::error);
  // A NUL-cut key must not have deleted "a".
  c.set_custom_number(port, u"a", 1);
  // Cut at the NUL, this key would be "a", the value just stored. Its code is already checked in
  // the cases above; what counts here is that the value is still there.
  c.delete_custom(port, std::u16string(u"a\0b", 3), ec);
  EXPECT_EQ(c.get_custom_number(port, u"a"), 1u);
}

// set() checks against the capability file and refuses in the words of `qlx set` (the table is
// shared with the tool's and the Python package's tests); nothing is stored.
TEST_P(HppOperations, TypedSetterRefusesInTheToolsWords) {
  const std::u16string port = client_.add_port();
  const std::string table = qlx::test::ReadBytes(qlx::test::CorpusPath("value_refusals.tsv"));
  const auto capabilities = service_->Data().File("qlx.portcapability");
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> column;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) column.push_back(cell);
    ASSERT_EQ(column.size(), 4u) << line;
    SCOPED_TRACE(line);
    const std::string& kind = column[2];
    if (kind == "nofile") {
      std::filesystem::remove(capabilities);
    } else {
      qlx::test::WriteBytes(capabilities, qlx::test::ReadBytes(qlx::test::DefaultCapabilityFile()));
    }
    const qlx::SettingInfo* info = nullptr;
    for (const qlx::SettingInfo& row : qlx::catalogue) {
      if (column[0] == row.name) info = &row;
    }
    ASSERT_NE(info, nullptr);
    const std::u16string text = qlx::test::U16(column[1]);
    const bool storable = kind == "refused" || kind == "nofile";
    const std::string words = column[3] + (storable ? "; nothing was stored (qlx::force stores it anyway)" : "");
    const uint32_t code = kind == "nofile" ? QLX_ERR_FILE_NOT_FOUND : QLX_ERR_INVALID_ARGUMENT;
    const std::string before = qlx::test::ReadBytes(service_->Data().File("qlx.properties"));
    std::vector<std::function<void()>> calls = {[&] { client_.set(port, info->id, text); }};
    uint32_t number = 0;
    if (qlx::detail::parse_unsigned32(column[1], number)) {
      calls.push_back([&] { client_.set(port, info->id, number); });  // a number in the same words as its text
    }
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const qlx::value_refused& e) {
        EXPECT_EQ(std::string(e.what()), words);
        EXPECT_EQ(e.result(), code);
        EXPECT_EQ(e.capability_file_missing(), kind == "nofile");
      }
    }
    std::error_code ec;
    client_.set(port, info->id, text, ec);
    EXPECT_EQ(ec, static_cast<qlx::errc>(code));
    EXPECT_EQ(qlx::test::ReadBytes(service_->Data().File("qlx.properties")), before);
    if (storable) {
      client_.set(port, info->id, text, qlx::force);
      uint32_t expected = 0;
      ASSERT_TRUE(qlx::detail::parse_setting_number(info->id, column[1], expected));
      EXPECT_EQ(client_.get_number(port, info->id), expected);
    }
  }
}

TEST_P(HppOperations, TypedSetterTakesNamesAndTheCatalogueType) {
  const std::u16string port = client_.add_port();
  client_.set(port, qlx::setting::Parity, u"EVEN");
  client_.set(port, qlx::setting::FlowControl, u"rts-cts");
  client_.set(port, qlx::setting::DeviceID, u"0x1F");
  client_.set(port, qlx::setting::BaudRate, 19200);
  client_.set(port, qlx::setting::ModelName, kModel);
  ASSERT_EQ(port, u"LMVPRT001");
  qlx::WClient(target_).set(L"LMVPRT001", qlx::setting::KeepaliveEnable, L"on");
  EXPECT_EQ(client_.get_number(port, qlx::setting::Parity), 2u);
  EXPECT_EQ(client_.get_number(port, qlx::setting::FlowControl), 2u);
  EXPECT_EQ(client_.get_number(port, qlx::setting::DeviceID), 31u);
  EXPECT_EQ(client_.get_number(port, qlx::setting::BaudRate), 19200u);
  EXPECT_EQ(client_.get_string(port, qlx::setting::ModelName), kModel);
  EXPECT_EQ(client_.get_number(port, qlx::setting::KeepaliveEnable), 1u);

  struct Case {
    std::function<void()> call;
    std::string words;
  };
  const Case cases[] = {
      {[&] { client_.set(port, qlx::setting::ModelName, 5); }, "ModelName is a string setting, not a number"},
      {[&] { client_.set(port, qlx::setting::ModelName, std::u16string(u"a\0b", 3)); },
       "the value holds a NUL character, which the property files cannot keep"},
      {[&] { client_.set(port, qlx::setting::ModelName, std::u16string(u"a\0b", 3), qlx::force); },
       "the value holds a NUL character, which the property files cannot keep"},
      {[&] { client_.set(port, qlx::setting::WiredOffCount, 0x80000000u, qlx::force); }, ""},
  };
  for (const Case& item : cases) {
    if (item.words.empty()) {
      item.call();  // forced past the capability file: the library stores it
      continue;
    }
    try {
      item.call();
      ADD_FAILURE() << "no exception for " << item.words;
    } catch (const qlx::value_refused& e) {
      EXPECT_EQ(std::string(e.what()), item.words);
      EXPECT_EQ(e.result(), QLX_ERR_INVALID_ARGUMENT);
    }
  }
  EXPECT_EQ(client_.get_number(port, qlx::setting::WiredOffCount), 0x7FFFFFFFu);
  EXPECT_EQ(client_.get_string(port, qlx::setting::ModelName), kModel);
}

// The running qlxd has to notice the removal too, so a copy kept in memory from earlier tests
// would fail the TCP and pipe ways. SetUp restores the file for the next test.
TEST_P(HppOperations, MissingCapabilityFile) {
  std::filesystem::remove(service_->Data().File("qlx.portcapability"));
  try {
    client_.capability_default(qlx::setting::BaudRate);
    ADD_FAILURE() << "no exception";
  } catch (const qlx::error& e) {
    EXPECT_EQ(e.result(), QLX_ERR_FILE_NOT_FOUND);
    // Unlike a missing port, a missing file also matches the portable condition.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HppOperations, ::testing::Values(Way::kLocal, Way::kTcp, Way::kPipe),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           // Gives each way a readable suffix in the test's name. GoogleTest
                           // requires these names to be unique, so a further Way needs its own
                           // case here as well as in SetUp.
                           switch (info.param) {
                             case Way::kLocal: return std::string("Local");
                             case Way::kTcp: return std::string("Tcp");
                             default: return std::string("Pipe");
                           }
                         });

}  // namespace
