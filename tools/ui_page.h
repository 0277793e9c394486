// The console's page: HTML, style and script, all held in the tool so that the page loads
// nothing from anywhere else.
#pragma once

#include <string>

namespace qlx::tool {

// The page, with the token in the addresses of its style and script and for the script's calls.
std::string PageHtml(const std::string& token);
const std::string& PageScript();
const std::string& PageStyle();

}  // namespace qlx::tool
