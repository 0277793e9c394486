// The console's requests without its listener: the handler that `qlx ui` serves, for a program
// that feeds it requests of its own (the start code already spent).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui_http.h"

namespace qlx::tool {

// Answers as the console on 127.0.0.1:`port` does, serving `targets` ("local" for the files of
// this machine), to a browser that holds the session token `session`.
HttpHandler ConsoleHandler(std::vector<std::string> targets, uint16_t port, std::string session);

}  // namespace qlx::tool
