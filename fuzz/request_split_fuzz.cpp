// The service's request splitter against the client's request builder, both ways:
//   - an arbitrary frame: the splitter never reads past it; a frame it accepts is exactly the frame
//     that the client builds from the parts it found (reserved fields aside), so nothing of a
//     request is dropped, invented or read from outside the frame;
//   - parts chosen by the input for one of the commands: what the client builds, the splitter
//     accepts and splits into the same parts.
// Input: byte 0 chooses the direction (bit 0) and the command; the rest is the frame, or the parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "network/message.h"
#include "network/protocol.h"
#include "request.h"

namespace {

namespace service = qlx::service;

std::vector<uint8_t> Build(const qlx::Request& request) {
  std::vector<uint8_t> bytes;
  FUZZ_CHECK(qlx::BuildRequest(request, &bytes) == 0);
  return bytes;
}

void SplitArbitrary(const uint8_t* data, size_t size) {
  // A copy of exactly the frame's size, so that a read beyond it is caught.
  std::vector<uint8_t> frame(data, data + size);
  service::ServiceRequest request;
  const service::SplitError error = service::SplitRequest(frame.empty() ? nullptr : frame.data(), frame.size(), request);
  if (error != service::SplitError::kNone) return;
  const qlx::CommandInfo* layout = qlx::FindCommand(request.command);
  FUZZ_CHECK(layout != nullptr);
  FUZZ_CHECK(request.numberCount == layout->numbers && request.stringCount == layout->strings);
  qlx::Request rebuilt(request.command);
  for (uint32_t i = 0; i < request.numberCount; ++i) rebuilt.Number(request.numbers[i]);
  for (uint32_t i = 0; i < request.stringCount; ++i) {
    FUZZ_CHECK(request.strings[i].find(u'\0') == std::u16string::npos);
    rebuilt.String(request.strings[i].c_str());
  }
  if (!request.bytes.empty()) rebuilt.Bytes(request.bytes.data(), static_cast<uint32_t>(request.bytes.size()));
  std::vector<uint8_t> expected = frame;
  std::memset(expected.data() + qlx::wire::kReserved1Offset, 0, 8);
  FUZZ_CHECK(Build(rebuilt) == expected);
}

std::u16string Text(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(40);
  std::u16string text;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
    if (unit != u'\0') text.push_back(unit);  // a request's strings end at their first NUL
  }
  return text;
}

void BuildThenSplit(uint8_t selector, FuzzedDataProvider& in) {
  static const uint32_t kCommands[] = {
      0x20000001, 0x20000002, 0x20000003, 0x20000004, 0x20000005, 0x20000006, 0x20000007,
      0x20000008, 0x20000009, 0x2000000A, 0x2000000B, 0x2000000C, 0x2000000D, 0x2000000E,
      0x2000000F, 0x20000010, 0x20000011, 0x20000012, 0x20000013, 0x20000014};
  const uint32_t command = kCommands[(selector >> 1) % 20];
  const qlx::CommandInfo* layout = qlx::FindCommand(command);
  FUZZ_CHECK(layout != nullptr);
  uint32_t numbers[2] = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
  std::u16string strings[3] = {Text(in), Text(in), Text(in)};
  std::string bytes = in.ConsumeRandomLengthString(64);
  if (layout->bytes && bytes.empty()) bytes = "x";  // the client never sends an empty binary value
  qlx::Request request(command);
  for (uint32_t i = 0; i < layout->numbers; ++i) request.Number(numbers[i]);
  for (uint32_t i = 0; i < layout->strings; ++i) request.String(strings[i].c_str());
  if (layout->bytes) request.Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  const std::vector<uint8_t> frame = Build(request);

  service::ServiceRequest split;
  FUZZ_CHECK(service::SplitRequest(frame.data(), frame.size(), split) == service::SplitError::kNone);
  FUZZ_CHECK(split.command == command && split.numberCount == layout->numbers && split.stringCount == layout->strings);
  for (uint32_t i = 0; i < layout->numbers; ++i) FUZZ_CHECK(split.numbers[i] == numbers[i]);
  for (uint32_t i = 0; i < layout->strings; ++i) FUZZ_CHECK(split.strings[i] == strings[i]);
  FUZZ_CHECK(std::string(split.bytes.begin(), split.bytes.end()) == (layout->bytes ? bytes : std::string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    SplitArbitrary(data + 1, size - 1);
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    BuildThenSplit(data[0], in);
  }
  return 0;
}
