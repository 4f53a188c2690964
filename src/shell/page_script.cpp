#include "shell/page_script.hpp"

#include "config/embedded_assets.hpp"

namespace kw::shell {

namespace {

// In injection order: the core first, then one module per plugin group; the
// updater's module comes last, since it seals the API.
constexpr const char* kApiScripts[] = {
    "core.js",
    // application information, paths, images, resources, windows, webviews
    "app.js",
    "path.js",
    "resources.js",
    "image.js",
    "window.js",
    "webview.js",

    // menus, tray
    "menu.js",
    "tray.js",

    "notification.js",
    "opener.js",
    "shell.js",
    "updater.js",
};

}  // namespace

std::string global_api_script(const std::string& transport_prelude) {
  std::string script = transport_prelude;
  for (const char* name : kApiScripts) {
    auto bytes = config::raw_file(name);
    script += "\n";
    script.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return script;
}

std::string inject_into_html(const std::string& html, const std::string& script) {
  std::string tag = "<script>" + script + "</script>";
  auto head = html.find("<head");
  if (head != std::string::npos) {
    auto close = html.find('>', head);
    if (close != std::string::npos) return html.substr(0, close + 1) + tag + html.substr(close + 1);
  }
  return tag + html;
}

}  // namespace kw::shell
