// The console's page: HTML, style and script, all held in the tool so that the page loads
// nothing from anywhere else.
#pragma once

#include <string>

namespace qlx::tool {

// The page; it carries no secret (the script sends the session token it keeps in its origin's
// storage).
std::string PageHtml();
// The answer to the start address: hands the session token to start.js, which keeps it in the
// origin's storage and moves on to the page. `session` holds only hexadecimal digits.
std::string StartHtml(const std::string& session);
const std::string& StartScript();
const std::string& PageScript();
const std::string& PageStyle();

}  // namespace qlx::tool
