// list_ports_cpp: lists the ports with their model name and baud rate, through qlx/qlx.hpp.
//
//   list_ports_cpp            the property files of this machine
//   list_ports_cpp HOST:PORT  the service at HOST and TCP port PORT (":" for the local service)
//
// The C++ header does what examples/list_ports.c does by hand: it sizes the buffers, converts
// the text and turns results into exceptions (the list) or std::error_code (the settings, where
// a missing value is expected and not exceptional).
#include <cstdint>
#include <iostream>
#include <string>
#include <system_error>

#include "qlx/qlx.hpp"

namespace {

// UTF-16 as UTF-8 for the console; a lone surrogate becomes U+FFFD.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qlx::Target target;
  if (argc > 1) {
    const std::string text = argv[1];  // a host name and a port number: ASCII
    target = qlx::Target(std::u16string(text.begin(), text.end()));
  }
  const qlx::Client client(target);
  try {
    for (const std::u16string& port : client.ports()) {
      std::error_code ec;
      std::string model = Utf8(client.get_string(port, qlx::setting::ModelName, ec));
      if (ec) model = "(unset)";  // QLX_ERR_VALUE_UNAVAILABLE: string settings have no default
      const uint32_t baud = client.get_number(port, qlx::setting::BaudRate, ec);
      // Without a stored value the default comes from the capability file, if there is one.
      const std::string rate = ec ? std::string("(unset)") : std::to_string(baud);
      std::cout << Utf8(port) << "  model " << model << "  baud rate " << rate << "\n";
    }
  } catch (const qlx::error& e) {
    std::cerr << "list_ports_cpp: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
