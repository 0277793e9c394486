// One step of a plan run through its export, as the tool's call-by-call path runs it: what the
// one-transaction apply is compared with.
#pragma once

#include <cstdint>
#include <string>

#include "config/configuration.h"
#include "core/text.h"
#include "qlx/qlx.h"

namespace qlx::test {

inline const QLX_CHAR* StepText(const std::u16string& text) { return reinterpret_cast<const QLX_CHAR*>(text.c_str()); }

inline uint32_t RunStepThroughExports(const config::Step& step) {
  using config::Step;
  using config::ValueKind;
  const std::u16string port = Utf8ToUtf16(step.port);
  switch (step.kind) {
    case Step::kAddPort: {
      char16_t made[16] = {};
      uint32_t count = 16;
      const uint32_t rc = QLX_AddPort(nullptr, &count, reinterpret_cast<QLX_CHAR*>(made));
      return rc == QLX_OK && Utf16ToUtf8(made) != step.port ? QLX_ERR_FAILED : rc;
    }
    case Step::kDeletePort:
      return QLX_DelPort(nullptr, StepText(port));
    case Step::kSetSetting:
      return step.afterSetting.isNumber
                 ? QLX_SetPortConfigNumber(nullptr, StepText(port), step.settingId, step.afterSetting.number)
                 : QLX_SetPortConfigString(nullptr, StepText(port), step.settingId,
                                           StepText(Utf8ToUtf16(step.afterSetting.text)));
    case Step::kUnsetSetting:
      return QLX_DelPortConfig(nullptr, StepText(port), step.settingId);
    case Step::kSetCustom:
      switch (step.afterCustom.kind) {
        case ValueKind::kNumber:
          return QLX_SetCustomValueNumber(nullptr, StepText(port), StepText(step.key), step.afterCustom.number);
        case ValueKind::kString:
          return QLX_SetCustomValueString(nullptr, StepText(port), StepText(step.key),
                                          StepText(Utf8ToUtf16(step.afterCustom.text)));
        case ValueKind::kBinary:
          return QLX_SetCustomValueBinary(nullptr, StepText(port), StepText(step.key),
                                          static_cast<uint32_t>(step.afterCustom.text.size()),
                                          reinterpret_cast<const uint8_t*>(step.afterCustom.text.data()));
      }
      return QLX_ERR_FAILED;
    case Step::kDeleteCustom:
      return QLX_DelCustomValue(nullptr, StepText(port), StepText(step.key));
  }
  return QLX_ERR_FAILED;
}

}  // namespace qlx::test
