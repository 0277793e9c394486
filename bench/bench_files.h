// The property files the local benchmarks work on: `count` configured ports as the library
// writes them, each with the settings and the custom value a configured port typically has.
#pragma once

#include <cstdio>
#include <string>

namespace qlx::bench {

inline std::string PortName(int number) {
  char name[32];
  std::snprintf(name, sizeof(name), "LMVPRT%03d", number % 1000);
  return name;
}

inline std::string PortElement(int number) {
  return "<type value=\"" + PortName(number) +
         "\">\r\n"
         "<property id=\"PortType\" valuetype=\"number\" value=\"1\"/>\r\n"
         "<property id=\"BaudRate\" valuetype=\"number\" value=\"19200\"/>\r\n"
         "<property id=\"DataBit\" valuetype=\"number\" value=\"8\"/>\r\n"
         "<property id=\"ModelName\" valuetype=\"string\" value=\"Mod42\"/>\r\n"
         "<custom id=\"PortConnector\" valuetype=\"string\" value=\"USB001\"/>\r\n"
         "</type>\r\n";
}

// `count` configured ports, numbered from 1 except for `gap` (0: none).
inline std::string PropertiesFile(int count, int gap = 0) {
  std::string bytes = "<xmlroot>\r\n";
  for (int i = 1, made = 0; made < count; ++i) {
    if (i == gap) continue;
    bytes += PortElement(i);
    ++made;
  }
  return bytes + "</xmlroot>\r\n";
}

}  // namespace qlx::bench
