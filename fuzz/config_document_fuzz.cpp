// The documents of `qlx apply` and `qlx diff`, through the tool's reader of them, on any bytes:
//   - it accepts, or refuses with a DocumentError that names the document; nothing else escapes;
//   - what it accepts holds nothing that the exports would read otherwise: no NUL in a port name,
//     a custom key or a string (the exports end their texts at the first), no '/' in a key,
//     no empty name, key or binary value; ports sorted by UTF-16 units, each name once;
//   - what it accepts (without the values it names for removal) exports as a document that reads
//     back as the same configuration, and exports as the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "config_data.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

using qlx::tool::Configuration;
using qlx::tool::PortConfiguration;

const char kSource[] = "fleet.json";

void CheckHeld(const Configuration& configuration) {
  for (size_t i = 0; i < configuration.ports.size(); ++i) {
    const PortConfiguration& port = configuration.ports[i];
    FUZZ_CHECK(!port.name.empty());
    FUZZ_CHECK(port.name.find('\0') == std::string::npos);
    if (i > 0) FUZZ_CHECK(qlx::Utf8ToUtf16(configuration.ports[i - 1].name) < qlx::Utf8ToUtf16(port.name));
    for (const auto& [id, setting] : port.settings) {
      if (!setting.remove && !setting.value.isNumber) FUZZ_CHECK(setting.value.text.find('\0') == std::string::npos);
    }
    for (const auto& [key, custom] : port.customs) {
      FUZZ_CHECK(!key.empty());
      FUZZ_CHECK(key.find(u'\0') == std::u16string::npos && key.find(u'/') == std::u16string::npos);
      if (custom.remove) continue;
      if (custom.data.kind == qlx::tool::ValueKind::kString) FUZZ_CHECK(custom.data.text.find('\0') == std::string::npos);
      if (custom.data.kind == qlx::tool::ValueKind::kBinary) FUZZ_CHECK(!custom.data.text.empty());
    }
  }
}

// The configuration without what it names for removal.
Configuration Kept(Configuration configuration) {
  for (PortConfiguration& port : configuration.ports) {
    for (auto it = port.settings.begin(); it != port.settings.end();) it = it->second.remove ? port.settings.erase(it) : ++it;
    for (auto it = port.customs.begin(); it != port.customs.end();) it = it->second.remove ? port.customs.erase(it) : ++it;
  }
  return configuration;
}

bool Same(const Configuration& a, const Configuration& b) {
  if (a.ports.size() != b.ports.size()) return false;
  for (size_t i = 0; i < a.ports.size(); ++i) {
    const PortConfiguration& p = a.ports[i];
    const PortConfiguration& q = b.ports[i];
    if (p.name != q.name || p.settings.size() != q.settings.size() || p.customs.size() != q.customs.size()) return false;
    for (const auto& [id, setting] : p.settings) {
      const auto other = q.settings.find(id);
      if (other == q.settings.end() || other->second.value != setting.value) return false;
    }
    for (const auto& [key, custom] : p.customs) {
      const auto other = q.customs.find(key);
      if (other == q.customs.end() || other->second.data != custom.data) return false;
    }
  }
  return true;
}

bool Read(const std::string& text, Configuration& configuration) {
  try {
    configuration = qlx::tool::ParseConfiguration(text, kSource);
    return true;
  } catch (const qlx::tool::DocumentError& error) {
    FUZZ_CHECK(error.where.compare(0, sizeof kSource - 1, kSource) == 0);
    FUZZ_CHECK(std::string(error.what()).size() > error.where.size() + 2);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the reader threw: %s\n", error.what());
    FUZZ_CHECK(false);
  } catch (...) {
    FUZZ_CHECK(false);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512 * 1024) return 0;
  Configuration configuration;
  if (!Read(std::string(reinterpret_cast<const char*>(data), size), configuration)) return 0;
  CheckHeld(configuration);

  const Configuration kept = Kept(configuration);
  const std::string exported = qlx::tool::ExportDocument(kept);
  Configuration again;
  FUZZ_CHECK(Read(exported, again));
  FUZZ_CHECK(Same(again, kept));
  FUZZ_CHECK(qlx::tool::ExportDocument(again) == exported);
  return 0;
}
