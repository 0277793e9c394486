// How `qlx ui` hands the console to a browser without showing its secret to anyone else: the
// start address, with its single-use code, goes into a page in a folder only this account can
// read, and the browser is given the page's path. Nothing secret is in any process's arguments
// or environment.
#pragma once

#include <string>

namespace qlx::tool {

// A page that sends the browser on to `address`, written where only this account can read it.
// Returns its path, or "" with the reason in `error`.
std::string WriteStartPage(const std::string& address, std::string& error);
// Removes the page (and the folder made for it), once the code in it has been used.
void RemoveStartPage(const std::string& path);
// Opens the path in a browser found on this machine (no shell reads the path); false with the
// reason in `error` when none was found or it could not be started.
bool OpenInBrowser(const std::string& path, std::string& error);

}  // namespace qlx::tool
