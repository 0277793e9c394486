// The console's page: HTML, style and script, all held in the tool so that the page loads
// nothing from anywhere else.
#pragma once

#include <string>

namespace qlx::tool {

// The page; it carries no secret (the session is the browser's cookie).
std::string PageHtml();
const std::string& PageScript();
const std::string& PageStyle();

}  // namespace qlx::tool
