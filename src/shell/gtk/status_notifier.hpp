// A tray icon as the freedesktop desktops show them: a StatusNotifierItem on
// the session bus, registered with the StatusNotifierWatcher, its menu served
// as a D-Bus menu (libdbusmenu) mirroring a GtkMenu.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

typedef struct _DbusmenuServer DbusmenuServer;

namespace kw::gtk {

// Error texts.
inline constexpr const char* kNoTrayHost = "no system tray is available on this desktop";
inline constexpr const char* kNoSessionBus = "no system tray is available on this desktop: {}";

class StatusNotifierItem {
 public:
  struct Icon {
    std::string file;  // a PNG file, for hosts that read icon names
    int width = 0, height = 0;
    std::vector<unsigned char> argb;  // ARGB32 in network byte order, for hosts that read pixels
  };

  // Exports a new item and registers it; an error when no tray host is there.
  static Result<std::unique_ptr<StatusNotifierItem>> create(const std::string& id);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_icon(Icon icon);
  void set_title(std::string title);
  void set_tooltip(std::string tooltip);
  void set_visible(bool visible);
  void set_menu_on_activate(bool menu);
  // The menu the host shows (null: none). Not owned.
  void set_menu(GtkMenu* menu);

 private:
  StatusNotifierItem(GDBusConnection* bus, std::string id, std::string path);
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer self);
  GVariant* property_value(std::string_view property) const;
  void register_with_watcher();
  void signal(const char* name, GVariant* args = nullptr);

  GDBusConnection* bus_;
  std::string id_;
  std::string path_;
  std::string menu_path_;
  guint object_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  Icon icon_;
  std::string title_;
  std::string tooltip_;
  bool visible_ = true;
  bool menu_on_activate_ = true;
};

}  // namespace kw::gtk
