// The service protocol, defined once for the library and the service: the layout of the request
// and reply messages, and the table of the twenty commands from which the client's requests, the
// service's splitter and dispatcher and the exports' checks are all built, with the requests of
// this project's own after them (QLX_OWN_COMMANDS).
//
// All integers are unsigned 32-bit little-endian; text is UTF-16LE, each string followed by one
// NUL unit (2 x (characters + 1) bytes); no alignment, no padding. A message travels as one frame
// whose first 4 bytes are its total length (see transport/frame_reader.h).
//
// Request:
//   0   length                32 + 4 x n + d, this field included
//   4   header size           20 (offsets 0 to 19)
//   8   reserved              0
//   12  reserved              0
//   16  command               a command code of the table below
//   20  parameter block size  12 (offsets 20 to 31)
//   24  number count          n (0, 1 or 2)
//   28  data size             d
//   32  numbers               n values, in the order of the command
//   32 + 4n  data area        the strings in the order of the command, each with its NUL, one
//                             after the other; for SetCustomValueBinary the caller's bytes follow
//                             the two strings unchanged (d minus the strings is their count)
//
// Reply, as the client reads it:
//   0   length                the whole reply, this field included
//   4   (12 bytes)            not read
//   16  command               must be the command of the pending request
//   20  (4 bytes)             not read
//   24  result                0 or a result code, returned to the caller unchanged
//   28  reply data            read only when result is 0: one number (28), two numbers (28, 32),
//                             a list of numbers, a text or a name list (UTF-16 units with their
//                             NULs), or bytes, up to the end of the reply
//
// Command codes and result codes are separate number spaces even where their values coincide:
// offset 16 always holds a command, offset 24 of a reply always a result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlx {

// What the reply to a command carries at offset 28 when its result is 0.
enum class ReplyForm {
  kNone,
  kNumber,      // one number
  kTwoNumbers,  // two numbers (a range)
  kNumberList,  // numbers up to the end of the reply
  kText,        // UTF-16 units ending in one NUL
  kNameList,    // names each ending in a NUL, one more NUL after the last; empty: no units
  kBytes,       // bytes, unchanged
};

// The property file an operation works on.
enum class CommandFile { kProperties, kCapability };

// What a missing property file makes of an operation (the exports and the service answer the
// same; OpenBackend in api/factory.h applies it).
enum class MissingFileRule {
  kPortNotFound,  // the port cannot exist without the file
  kNothing,       // nothing to delete: success
  kNoPorts,       // an empty list: success with count 0
  kUnchanged,     // reported as it is
};

// One row per command, in the order of the back-end's operations:
//   X(operation, code, numbers, strings, named, bytes, reply, file, createIfMissing, missing)
// numbers and strings: how many of each the request carries, in the order the operation takes
// them (numbers: property or capability id, then a selector or a value; strings: port name, key,
// value). named: how many of the leading strings are names or keys that must not be empty (the
// strings after them must be present and may be empty). bytes: the request carries bytes after its
// strings, at least one. file, createIfMissing, missing: the property file the operation is bound
// to, whether the factory creates it, and what a missing file becomes (MissingFileRule).
#define QLX_PROTOCOL_COMMANDS(X)                                                                       \
  X(EnumPortCapabilityValue, 0x20000001u, 1, 0, 0, false, kNumberList, kCapability, false, kUnchanged) \
  X(GetPortCapabilityRange, 0x20000002u, 1, 0, 0, false, kTwoNumbers, kCapability, false, kUnchanged)  \
  X(GetPortCapabilityDefault, 0x20000003u, 1, 0, 0, false, kNumber, kCapability, false, kUnchanged)    \
  X(GetPortCapabilityValue, 0x20000014u, 2, 1, 1, false, kNumber, kProperties, false, kPortNotFound)   \
  X(EnumPortName, 0x20000004u, 0, 0, 0, false, kNameList, kProperties, false, kNoPorts)                \
  X(AddPort, 0x20000005u, 0, 0, 0, false, kText, kProperties, true, kUnchanged)                        \
  X(DelPort, 0x20000006u, 0, 1, 1, false, kNone, kProperties, false, kNothing)                         \
  X(GetPortConfigNumber, 0x20000007u, 1, 1, 1, false, kNumber, kProperties, false, kPortNotFound)      \
  X(GetPortConfigString, 0x20000008u, 1, 1, 1, false, kText, kProperties, false, kPortNotFound)        \
  X(SetPortConfigNumber, 0x20000009u, 2, 1, 1, false, kNone, kProperties, false, kPortNotFound)        \
  X(SetPortConfigString, 0x2000000Au, 1, 2, 1, false, kNone, kProperties, false, kPortNotFound)        \
  X(DelPortConfig, 0x2000000Bu, 1, 1, 1, false, kNone, kProperties, false, kNothing)                   \
  X(EnumCustomValue, 0x2000000Cu, 0, 1, 1, false, kNameList, kProperties, false, kPortNotFound)        \
  X(GetCustomValueNumber, 0x2000000Du, 0, 2, 2, false, kNumber, kProperties, false, kPortNotFound)     \
  X(GetCustomValueString, 0x2000000Eu, 0, 2, 2, false, kText, kProperties, false, kPortNotFound)       \
  X(GetCustomValueBinary, 0x2000000Fu, 0, 2, 2, false, kBytes, kProperties, false, kPortNotFound)      \
  X(SetCustomValueNumber, 0x20000010u, 1, 2, 2, false, kNone, kProperties, false, kPortNotFound)       \
  X(SetCustomValueString, 0x20000011u, 0, 3, 2, false, kNone, kProperties, false, kPortNotFound)       \
  X(SetCustomValueBinary, 0x20000012u, 0, 2, 2, true, kNone, kProperties, false, kPortNotFound)        \
  X(DelCustomValue, 0x20000013u, 0, 2, 2, false, kNone, kProperties, false, kNothing)                 \
  QLX_OWN_COMMANDS(X)

// Requests of this project's own, beyond the twenty: whole-document operations that the service
// answers as one transaction on its files (config/transaction.h). A service that knows only the
// twenty answers them as an unknown command (result QLX_ERR_INVALID_ARGUMENT), and the client
// then runs the same operation call by call. The reply data is one JSON text (config/reply.h).
//   ExportConfiguration: no arguments; the reply holds the configuration or the failure.
//   ApplyConfiguration: one number of kApply* flags and the desired configuration as the
//   document's JSON text in the bytes; the reply holds the plan and what became of it.
//   ReadHistory: no arguments; the reply holds the changes kept (config/history.h).
//   RollbackConfiguration: which change back (1: the last) and kApply* flags (kApplyRun only);
//   the reply is that of ApplyConfiguration.
//   WatchConfiguration: no arguments. The connection stays open: the service answers at once
//   with the configuration, and sends the same reply again each time the configuration changes
//   (config/reply.h, WriteWatchNotice). The client repeats the request within the interval the
//   reply names to keep its place; each repetition is answered with the configuration as well.
//   A client that does not read what is sent to it is closed.
#define QLX_OWN_COMMANDS(X)                                                                          \
  X(ExportConfiguration, 0x20000101u, 0, 0, 0, false, kBytes, kProperties, false, kUnchanged)        \
  X(ApplyConfiguration, 0x20000102u, 1, 0, 0, true, kBytes, kProperties, false, kUnchanged)          \
  X(ReadHistory, 0x20000103u, 0, 0, 0, false, kBytes, kProperties, false, kUnchanged)                \
  X(RollbackConfiguration, 0x20000104u, 2, 0, 0, false, kBytes, kProperties, false, kUnchanged)      \
  X(WatchConfiguration, 0x20000110u, 0, 0, 0, false, kBytes, kProperties, false, kUnchanged)

// Requests of our own, beyond the twenty above, in rows of the same form. A service that knows
// only the twenty answers them as unknown (a reply with 0x80000003, or a closed connection); our
// clients then fall back to what the result code alone says.
//
// FailureReason asks why an operation failed. Numbers: the command of the failed operation and
// the result it got. When the last failed operation on the same connection had that command and
// result, the reply carries the reason the service found for it then; otherwise the service
// checks its files for that command and result now (the reason of a failure on a connection that
// is gone, as every export's connection is once the export returns). Reply: a text, the reason
// in the form of diagnosis/failure_reason.h; the file named is the property file that the
// command is bound to, the capability file, or the data folder.
#define QLX_PROTOCOL_OWN_FAILURE_COMMANDS(X) \
  X(FailureReason, 0x2000A001u, 2, 0, 0, false, kText, kProperties, false, kUnchanged)

// The command codes: kCmd followed by the operation.
enum ServiceCommand : uint32_t {
#define QLX_COMMAND_CODE(op, code, ...) kCmd##op = code,
  QLX_PROTOCOL_COMMANDS(QLX_COMMAND_CODE)
  QLX_PROTOCOL_OWN_FAILURE_COMMANDS(QLX_COMMAND_CODE)
#undef QLX_COMMAND_CODE
};

struct CommandInfo {
  uint32_t code;
  const char* operation;
  uint32_t numbers;
  uint32_t strings;
  uint32_t named;
  bool bytes;
  ReplyForm reply;
  CommandFile file;
  bool createIfMissing;
  MissingFileRule missing;
};

inline constexpr CommandInfo kCommands[] = {
#define QLX_COMMAND_ROW(op, code, numbers, strings, named, bytes, reply, file, create, missing) \
  {code, #op, numbers, strings, named, bytes, ReplyForm::reply, CommandFile::file, create, MissingFileRule::missing},
    QLX_PROTOCOL_COMMANDS(QLX_COMMAND_ROW)
#undef QLX_COMMAND_ROW
};
inline constexpr size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

// The flags of ApplyConfiguration.
constexpr uint32_t kApplyRun = 1;    // run the plan (without it the plan is only made)
constexpr uint32_t kApplyPrune = 2;  // remove what the document does not name
constexpr uint32_t kApplyForce = 4;  // skip the capability checks

// true for the requests of this project's own.
constexpr bool IsOwnCommand(uint32_t code) {
  return code == kCmdExportConfiguration || code == kCmdApplyConfiguration || code == kCmdReadHistory ||
         code == kCmdRollbackConfiguration || code == kCmdWatchConfiguration;
}

// The largest document the whole-document requests carry, and the largest frame of such a
// request or its reply: the JSON of a property file at its ceiling (16 MiB) stays under 24 MiB
// even when it is all binary values (hexadecimal in the document, twice their bytes, against
// Base64 in the file, four thirds); the rest is headroom. Larger ones are refused before they
// are read.
constexpr uint32_t kMaxDocumentBytes = 32u << 20;
constexpr uint32_t kMaxDocumentFrame = kMaxDocumentBytes + 64;


inline constexpr CommandInfo kOwnFailureCommands[] = {
#define QLX_COMMAND_ROW(op, code, numbers, strings, named, bytes, reply, file, create, missing) \
  {code, #op, numbers, strings, named, bytes, ReplyForm::reply, CommandFile::file, create, MissingFileRule::missing},
    QLX_PROTOCOL_OWN_FAILURE_COMMANDS(QLX_COMMAND_ROW)
#undef QLX_COMMAND_ROW
};

// The row of a code (of the twenty or of our own), or nullptr for a code outside the table.
constexpr const CommandInfo* FindCommand(uint32_t code) {
  for (const CommandInfo& c : kCommands) {
    if (c.code == code) return &c;
  }
  for (const CommandInfo& c : kOwnFailureCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// true for the twenty commands of the service's own table.
constexpr bool IsTableCommand(uint32_t code) {
  for (const CommandInfo& c : kCommands) {
    if (c.code == code) return true;
  }
  return false;
}

// true for a command whose operation changes the property file: those that answer nothing but
// a result, and AddPort, the one that creates its file.
constexpr bool ChangesFile(const CommandInfo& command) {
  return command.reply == ReplyForm::kNone || command.createIfMissing;
}

// The row of a command of the table.
constexpr const CommandInfo& Command(ServiceCommand command) { return *FindCommand(command); }

// The file name of a row ("qlx.properties" or "qlx.portcapability").
const char16_t* FileNameOf(const CommandInfo& command);

// The argument rule of a row for the strings (and bytes) of one request or export call: every
// named string present and not empty, every further string present, and bytes when the command
// carries them (a present buffer and a size of at least 1). strings holds command.strings entries.
bool StringArgumentsValid(const CommandInfo& command, const char16_t* const* strings, uint32_t byteCount,
                          const void* bytes);

namespace wire {

// Request.
constexpr uint32_t kLengthOffset = 0;
constexpr uint32_t kHeaderSizeOffset = 4;
constexpr uint32_t kReserved1Offset = 8;
constexpr uint32_t kReserved2Offset = 12;
constexpr uint32_t kCommandOffset = 16;
constexpr uint32_t kParameterBlockSizeOffset = 20;
constexpr uint32_t kNumberCountOffset = 24;
constexpr uint32_t kDataSizeOffset = 28;
constexpr uint32_t kNumbersOffset = 32;

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kParameterBlockSize = 12;
constexpr uint32_t kRequestFixedSize = kHeaderSize + kParameterBlockSize;
constexpr uint32_t kMaxNumbers = 2;
constexpr uint32_t kMaxStrings = 3;

// Reply.
constexpr uint32_t kReplyResultOffset = 24;
constexpr uint32_t kReplyDataOffset = 28;
// Shortest replies: one that carries a result, and the fixed outputs of the number forms.
constexpr uint32_t kReplyMinSize = kReplyDataOffset;
constexpr uint32_t kReplyOneNumberSize = kReplyDataOffset + 4;
constexpr uint32_t kReplyTwoNumbersSize = kReplyDataOffset + 8;

static_assert(kHeaderSizeOffset == kLengthOffset + 4 && kReserved1Offset == kHeaderSizeOffset + 4 &&
                  kReserved2Offset == kReserved1Offset + 4 && kCommandOffset == kReserved2Offset + 4,
              "request header fields are consecutive u32 values");
static_assert(kCommandOffset + 4 == kHeaderSize, "the header ends after the command");
static_assert(kParameterBlockSizeOffset == kHeaderSize && kNumberCountOffset == kParameterBlockSizeOffset + 4 &&
                  kDataSizeOffset == kNumberCountOffset + 4,
              "the parameter block follows the header");
static_assert(kNumbersOffset == kHeaderSize + kParameterBlockSize, "numbers follow the parameter block");
static_assert(kReplyResultOffset + 4 == kReplyDataOffset, "reply data follow the result");
static_assert(kReplyMinSize == 28 && kReplyOneNumberSize == 32 && kReplyTwoNumbersSize == 36,
              "reply sizes of the number forms");

}  // namespace wire

}  // namespace qlx
