// Opening a URL or path with the system's default handler, within the URL
// opener's scope of the permission table.
#pragma once

#include <string>

#include "config/app_context.hpp"

namespace kw::shell {

Status open_in_scope(const config::ApplicationContext& context, const std::string& target);

}  // namespace kw::shell
