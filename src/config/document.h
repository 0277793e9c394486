// The configuration document, read and written as JSON:
//   {"format": "qlx-configuration", "version": 1,          (both optional when reading)
//    "ports": {"LMVPRT001": {"settings": {"BaudRate": 19200, "ModelName": "Reader"},
//                            "custom": {"Location": {"type": "string", "value": "desk"}}}}}
// Custom types are "number", "string" and "binary" (pairs of hexadecimal digits); a setting or
// custom value named as null is to be removed.
//
// Reading is strict and linear in the size of the text: one JSON value, members kept in the order
// written, a member named twice in one object refused, a NUL character in any string or name
// refused, text that is not UTF-8 and lone surrogates refused, every fault reported with the
// line and column where it stands.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "core/property_catalogue.h"

namespace qlx::config {

constexpr char kFormatName[] = "qlx-configuration";
constexpr uint32_t kFormatVersion = 1;

// A document that cannot be used: `where` is "SOURCE:LINE:COLUMN" (or the source alone).
struct DocumentError : std::runtime_error {
  DocumentError(const std::string& where, const std::string& message)
      : std::runtime_error(where + ": " + message), where(where), message(message) {}
  std::string where;
  std::string message;
};

// How a document names settings and values. The base reads the catalogue's names (ASCII letter
// case ignored) and numbers, and binary values as pairs of hexadecimal digits; a command line
// that takes more (names of values, suggestions) derives from it.
class Vocabulary {
 public:
  virtual ~Vocabulary() = default;
  // The catalogue entry a document names, or nullptr.
  virtual const PropertyEntry* FindSetting(std::string_view name) const;
  // A hint for an unknown setting name ("did you mean X?"), or "".
  virtual std::string Suggest(std::string_view name) const;
  // A number setting given as a string (a name of a value); false when it is none.
  virtual bool ParseNumberText(const PropertyEntry& entry, std::string_view text, uint32_t& value) const;
  // The names of an enumerated setting's values for a message ("none 0, odd 1, even 2"), or "".
  virtual std::string ValueNames(const PropertyEntry& entry) const;
  // The bytes of a binary value; false when the text is not pairs of hexadecimal digits.
  virtual bool ParseBytes(std::string_view text, std::string& bytes) const;
};

// The catalogue name of an entry in UTF-8.
std::string CatalogueName(const PropertyEntry& entry);
// Lowercase hexadecimal digits, two per byte.
std::string HexBytes(std::string_view bytes);

// Reads a document; `source` names it in errors ("-" reads as "standard input"). Throws
// DocumentError. The ports come out sorted.
Configuration ReadDocument(const std::string& text, const std::string& source, const Vocabulary& vocabulary);

// The document of a configuration in one line, removals as null, values that read as their
// default left out: what requests and replies carry, and what ReadDocument reads back the same.
// Throws std::runtime_error for text that is not UTF-8.
std::string WriteDocument(const Configuration& configuration);

// Line and column (from 1, columns in characters) of a byte offset of a text.
void LineAndColumn(const std::string& text, size_t offset, size_t& line, size_t& column);

}  // namespace qlx::config
