// Helpers of the XML engine suite: documents from UTF-8 text, CR LF lines, cursor walks.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/test_support.h"
#include "xml/xml_document.h"

namespace qlx::test {

// Each line followed by CR LF.
inline std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out.append(line).append("\r\n");
  return out;
}

// Loads and parses bytes as a file read would.
inline void Load(CXmlDocument& doc, const std::string& bytes) {
  doc.LoadBytes(bytes);
  doc.ParseDocument();
}

inline std::string Text8(const CXmlDocument& doc) { return U8(doc.DocumentText()); }

// From the document level, finds and enters each name in turn (the last one is found, not
// entered, when `enterLast` is false).
inline ::testing::AssertionResult Walk(CXmlDocument& doc, std::initializer_list<const char16_t*> names,
                                       bool enterLast = true) {
  doc.ResetToDocument();
  size_t i = 0;
  for (const char16_t* name : names) {
    if (!doc.FindElement(name)) return ::testing::AssertionFailure() << "no element " << U8(name);
    ++i;
    if ((i < names.size() || enterLast) && !doc.EnterElement()) return ::testing::AssertionFailure() << "enter";
  }
  return ::testing::AssertionSuccess();
}

// Among the current parent's children, from its first, the element `name` whose `attribute`
// equals `value` becomes current.
inline bool FindByAttribute(CXmlDocument& doc, const char16_t* name, const char16_t* attribute,
                            const std::u16string& value) {
  doc.ResetLevel();
  while (doc.FindElement(name)) {
    if (doc.GetAttribute(attribute) == value) return true;
  }
  return false;
}

}  // namespace qlx::test
