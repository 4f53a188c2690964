// The global script API injected into every page of the app's own origin.
#pragma once

#include <string>

namespace kw::shell {

// The global script API for a window, with the shell's transport prelude in front.
std::string global_api_script(const std::string& transport_prelude);

// Puts `script` into an HTML page so that it runs before the page's own scripts.
std::string inject_into_html(const std::string& html, const std::string& script);

}  // namespace kw::shell
