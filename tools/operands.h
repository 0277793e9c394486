// Reading the operands that people type: numbers, bytes, targets and setting names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/property_catalogue.h"

namespace qlx::tool {

// An unsigned 32-bit number written in decimal ("9600") or in hexadecimal with "0x" ("0x2580").
// No sign, no blanks; false for anything else, and for a value above 4294967295.
bool ParseUnsigned32(std::string_view text, uint32_t& value);

// Bytes written as pairs of hexadecimal digits, optionally after "0x" and optionally separated
// by blanks, ':' or '-' between the pairs ("01 02 ff", "01:02:ff"). false for an odd digit or
// any other character; an empty text gives no bytes.
bool ParseHexBytes(std::string_view text, std::string& bytes);
// Lowercase hexadecimal digits, two per byte, nothing between them.
std::string FormatHexBytes(std::string_view bytes);

// Checks a target as the tool accepts it: "HOST:PORT" with a port from 1 to 65535, or an empty
// host (":" alone, or ":PORT") for the service on this machine. The library splits a target at
// its first ':' and keeps only the low 16 bits of the port, so a second ':' (an IPv6 address)
// or a port out of range would reach some other service: both are refused here. On failure
// `error` says why.
bool CheckTarget(std::string_view target, std::string& error);

// The catalogue entry named by its name (any letter case) or by its identifier in decimal;
// nullptr when there is none.
const PropertyEntry* FindSetting(std::string_view text);
// The catalogue names nearest to a mistyped one: those at the smallest edit distance (ignoring
// letter case) when it is small for the word's length, else the names that contain the text.
std::vector<std::string> SuggestSettings(std::string_view text);
// Edit distance (insertions, deletions, substitutions), ignoring ASCII letter case.
size_t EditDistance(std::string_view a, std::string_view b);
// The names nearest to a mistyped one: those at the smallest edit distance when it is at most a
// third of the word's length (and at least 2), and when there are at most three of them; else none.
std::vector<std::string> NearestNames(std::string_view text, const std::vector<std::string>& names);
// "a", "a or b", "a, b or c".
std::string JoinAlternatives(const std::vector<std::string>& names);

// The catalogue's name of an entry in UTF-8, and whether its value type is "number".
std::string SettingName(const PropertyEntry& entry);
bool IsNumberSetting(const PropertyEntry& entry);

// Enumerated number settings take the names of their values, in any letter case: Parity
// (none 0, odd 1, even 2), FlowControl and FlowControl.DM (none 0, xon-xoff 1, rts-cts 2,
// dtr-dsr 3), KeepaliveEnable and UseGetCount (off 0, on 1). A number, as ParseUnsigned32 reads
// it, is taken for every number setting. false when the text is neither.
bool ParseSettingNumber(const PropertyEntry& entry, std::string_view text, uint32_t& value);
// The value names of an enumerated setting ("none 0, odd 1, even 2"); empty for the others.
std::string ValueNames(const PropertyEntry& entry);
// The name of a value of an enumerated setting; nullptr when it has none.
const char* ValueName(const PropertyEntry& entry, uint32_t value);
// The value names of an enumerated setting nearest to a mistyped one (see NearestNames).
std::vector<std::string> SuggestValueNames(const PropertyEntry& entry, std::string_view text);

// Reads a whole file named by a UTF-8 path; false with a reason when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes, std::string& error);

}  // namespace qlx::tool
