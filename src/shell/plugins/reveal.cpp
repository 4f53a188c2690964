// Revealing an item in its folder: the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems) shows the folder with the item
// selected; without a file manager on the bus the folder is opened with the
// default handler instead.
#include "shell/plugins/reveal.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "common/fill.hpp"
#include "host/ui_thread.hpp"

namespace kw::shell {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kShowItemsTimeoutMs = 10000;  // the bus may start the file manager first

constexpr const char* kNotAbsolute = "Cannot reveal \"{}\": the path must be absolute";
constexpr const char* kCannotReveal = "Cannot reveal \"{}\": {}";

std::string uri_of(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return text;
}

bool show_items(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* answer = g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                                                 g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 kShowItemsTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

}  // namespace

Status reveal_item_in_dir(const std::string& path) {
  KW_OFF_UI_THREAD();
  if (path.empty() || !std::filesystem::path(path).is_absolute()) return fail(fill(kNotAbsolute, path));
  std::error_code ec;
  // The item must exist; its link is revealed as the link, not as its target.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(fill(kCannotReveal, {path, ec ? ec.message() : "No such file or directory"}));
  }
  auto item = std::filesystem::path(path).lexically_normal();
  if (item.has_relative_path() && !item.has_filename()) item = item.parent_path();  // "/a/b/" names b
  if (show_items(uri_of(item))) return {};
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri_of(item.parent_path()).c_str(), nullptr, &error)) return {};
  std::string why = error ? error->message : "no file manager";
  g_clear_error(&error);
  return fail(fill(kCannotReveal, {path, why}));
}

}  // namespace kw::shell
