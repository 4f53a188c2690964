/*
 * Serves the "plugin:tray|…" commands. A Trays registry maps each (window, id) pair to a shared
 * Tray. Each Tray owns a StatusNotifierItem, the GtkMenu mirroring the page's menu model, and a
 * PNG copy of its icon in a private folder. "new" builds a Tray completely before adding it to the
 * registry and handing the page a resource handle. Edit commands resolve that handle through
 * tray_of, which refuses trays no longer in the registry. A tray leaves by remove_by_id or when
 * any of its handles is destroyed, and is shut down at once.
 */
#include "shell/gtk/tray_plugin.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "platform/temp_dir.hpp"
#include "shell/gtk/menu_plugin.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/image.hpp"
#include "shell/plugin_args.hpp"

namespace kw::gtk {

namespace menu = shell::menu;
namespace fs = std::filesystem;
using commands::CommandResult;
using shell::PluginCall;
using shell::ResourceId;

namespace {

constexpr const char* kIconFolderPrefix = "kestrelway-ai-tray-";
// Side, in pixels, of the square default icon built from the app's icon bytes.
constexpr std::uint32_t kDefaultIconPixels = 16;

// One tray icon and what it keeps: its menu's widgets and its icon file.
struct Tray {
  // The window owning the tray; together with id it is the registry key.
  std::string owner;
  std::string id;
  std::unique_ptr<StatusNotifierItem> item;
  GtkWidget* menu = nullptr;  // our reference; never shown, the host shows it through D-Bus
  fs::path icon_parent;       // where the icon folder goes
  fs::path icon_dir;          // our private folder in it
  fs::path icon_file;
  std::shared_ptr<const menu::Pixels> pixels;

  // shut_down may already have run through Trays::remove; each step clears what it drops, so
  // running it again does nothing.
  ~Tray() { shut_down(); }

  // Off the bus, its menu and files gone. Handles the page still holds then answer that it was removed.
  void shut_down() {
    // The item goes first, so the menu server stops serving the menu before the widget is
    // destroyed.
    item.reset();
    drop_menu();
    drop_icon_files();
  }

  void drop_menu() {
    if (!menu) return;
    gtk_widget_destroy(menu);
    // Releases the reference sunk in Trays::set_menu.
    g_object_unref(std::exchange(menu, nullptr));
  }

  void drop_icon_files() {
    std::error_code ec;
    // The file goes before the folder, because fs::remove only deletes an empty directory; errors
    // are ignored.
    if (!icon_file.empty()) fs::remove(std::exchange(icon_file, {}), ec);
    if (!icon_dir.empty()) fs::remove(std::exchange(icon_dir, {}), ec);
  }

  // Writes the icon to a new file in our private folder and shows it.
  Status show_icon(std::shared_ptr<const menu::Pixels> icon) {
    GdkPixbuf* image = pixbuf_of(*icon);
    // pixbuf_of yields null when the pixels cannot form an image.
    if (!image) return fail(fill(kIconNotWritten, "no pixels"));
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool encoded = gdk_pixbuf_save_to_buffer(image, &png, &size, "png", &error, nullptr);
    g_object_unref(image);
    if (!encoded) {
      std::string why = error ? error->message : "PNG encoding failed";
      if (error) g_error_free(error);
      return fail(fill(kIconNotWritten, why));
    }
    // An existing folder is reused; the first icon creates one under icon_parent.
    fs::path dir = icon_dir;
    if (dir.empty()) {
      auto made = platform::make_private_dir(icon_parent, kIconFolderPrefix);
      if (!made) {
        g_free(png);
        return fail(fill(kIconNotWritten, made.error()));
      }
      dir = *made;
    }
    static std::atomic<unsigned long> serial{0};
    // Every write gets a new name, e.g. icon-1.png and then icon-2.png; the counter is shared by
    // all trays.
    std::string name = "icon-" + std::to_string(++serial) + ".png";
    auto written = platform::write_private_file(dir / name, {reinterpret_cast<const unsigned char*>(png), size});
    g_free(png);
    if (!written) {
      // The folder is removed only when it was created by this call.
      if (icon_dir.empty()) fs::remove(dir);
      return fail(fill(kIconNotWritten, written.error()));
    }
    std::error_code ec;
    // The old file is deleted only after the new one is written, so a failed write keeps the shown
    // icon.
    if (!icon_file.empty()) fs::remove(icon_file, ec);
    icon_dir = dir;
    icon_file = dir / name;
    pixels = std::move(icon);

    StatusNotifierItem::Icon shown{
        icon_file.string(), static_cast<int>(pixels->width), static_cast<int>(pixels->height), {}};
    shown.argb.reserve(pixels->rgba.size());
    // Reorders each RGBA pixel to ARGB, e.g. {10,20,30,255} becomes {255,10,20,30}; trailing bytes
    // short of a full pixel are skipped.
    for (std::size_t at = 0; at + 3 < pixels->rgba.size(); at += 4) {
      const unsigned char* px = &pixels->rgba[at];
      shown.argb.insert(shown.argb.end(), {px[3], px[0], px[1], px[2]});
    }
    item->set_icon(std::move(shown));
    return {};
  }

  // Moves the icon folder under a new parent.
  Status move_icons(fs::path parent) {
    // Clearing icon_dir makes show_icon create a fresh folder under the new parent. On failure all
    // three paths are put back; on success the old file and folder are deleted.
    fs::path old_dir = std::exchange(icon_dir, {}), old_file = std::exchange(icon_file, {});
    fs::path old_parent = std::exchange(icon_parent, std::move(parent));
    // With no icon written yet there is nothing to move; only the parent changes.
    if (!pixels) return {};
    if (auto shown = show_icon(pixels); !shown) {
      icon_parent = std::move(old_parent), icon_dir = std::move(old_dir), icon_file = std::move(old_file);
      return shown;
    }
    std::error_code ec;
    fs::remove(old_file, ec);
    fs::remove(old_dir, ec);
    return {};
  }
};

class Trays {
 public:
  explicit Trays(std::shared_ptr<DesktopMenus> menus) : menus_(std::move(menus)) {}

  std::shared_ptr<Tray> find(const std::string& owner, const std::string& id) const {
    auto it = trays_.find({owner, id});
    return it == trays_.end() ? nullptr : it->second;
  }
  // Replaces any tray under the same key; make_tray checks kTrayIdTaken before adding.
  void add(const std::shared_ptr<Tray>& tray) { trays_[{tray->owner, tray->id}] = tray; }
  void remove(const Tray& tray) {
    auto it = trays_.find({tray.owner, tray.id});
    // The pointer check keeps a handle to a removed tray from removing a newer tray that reused
    // its id.
    if (it == trays_.end() || it->second.get() != &tray) return;  // already removed
    std::shared_ptr<Tray> gone = std::move(it->second);
    trays_.erase(it);
    // The tray is shut down after it has left the map, so the page's other handles now get
    // kTrayRemoved.
    gone->shut_down();
  }

  Status set_menu(PluginCall& call, Tray& tray, const json* pair) {
    // No menu given: the host gets an empty menu and our widget is destroyed.
    if (!pair) {
      tray.item->set_menu(nullptr);
      tray.drop_menu();
      return {};
    }
    // The model is built first, so a bad menu leaves the current one in place.
    menu::ItemPtr model = KW_TRY(menu_of_page(call, *pair));
    GtkWidget* widget = gtk_menu_new();
    // Sinks the floating reference; drop_menu releases it.
    g_object_ref_sink(widget);
    menu_views(*menus_).bind(GTK_MENU_SHELL(widget), model, MenuPlace{tray.owner, tray.owner, nullptr});
    // The new menu is published before the old widget is destroyed, so the server never mirrors a
    // destroyed menu.
    tray.item->set_menu(GTK_MENU(widget));
    tray.drop_menu();
    tray.menu = widget;
    return {};
  }

 private:
  std::shared_ptr<DesktopMenus> menus_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Tray>> trays_;
};

// A page's handle on a tray icon. Closing it removes the icon, as removing it by id does.
struct TrayHandle : shell::PageResource {
  static constexpr std::string_view kKind = "tray icon";
  TrayHandle(std::shared_ptr<Tray> t, std::weak_ptr<Trays> r) : tray(std::move(t)), trays(std::move(r)) {}
  ~TrayHandle() override {
    // When the registry is gone, the handle does nothing.
    if (auto registry = trays.lock()) registry->remove(*tray);
  }
  std::shared_ptr<Tray> tray;
  std::weak_ptr<Trays> trays;
};

using TraysPtr = std::shared_ptr<Trays>;

// The tray the call names by `rid`, still on screen.
Result<std::shared_ptr<Tray>> tray_of(PluginCall& call, const TraysPtr& trays) {
  auto handle = KW_TRY(call.resources.get<TrayHandle>(call.window(), KW_TRY(shell::rid_arg(call.args()))));
  // A tray that was removed, or whose id now names another tray, fails with kTrayRemoved.
  if (trays->find(handle->tray->owner, handle->tray->id) != handle->tray) return fail(kTrayRemoved);
  return handle->tray;
}

Result<fs::path> folder_arg(const json& args, const char* key) {
  auto given = KW_TRY(shell::opt_text_arg(args, key));
  // No folder given: icons go under the user's temp base.
  if (!given) return platform::user_temp_base();
  // A relative folder would be taken from the program's working directory, wherever that is.
  if (!fs::path(*given).is_absolute()) return fail(fill(kRelativeFolder, *given));
  std::error_code ec;
  // An unreadable path also counts as not a directory.
  if (!fs::is_directory(*given, ec)) return fail(fill(kNotADirectory, *given));
  return fs::path(*given);
}

// The window icon, when the page gives none.
Result<std::shared_ptr<const menu::Pixels>> app_icon(PluginCall& call) {
  auto rgba = call.app.default_icon_rgba;
  // The default icon is kDefaultIconPixels square, e.g. 16×16.
  auto image = shell::image_from_rgba({rgba.begin(), rgba.end()}, kDefaultIconPixels, kDefaultIconPixels);
  if (!image) return fail(fill(kBadIcon, image.error()));
  return std::make_shared<const menu::Pixels>(std::move(*image));
}

CommandResult make_tray(PluginCall& call, const TraysPtr& trays) {
  static const json none = json::object();
  const json* options = shell::given_arg(call.args(), "options");
  if (!options) options = &none;
  static std::atomic<unsigned long> serial{0};
  // The default id counts up across all windows, e.g. tray-icon-1, and the counter moves only when
  // no id is given.
  std::string id = KW_TRY(shell::opt_text_arg(*options, "id")).value_or("tray-icon-" + std::to_string(++serial));
  if (trays->find(call.window(), id)) return fail(fill(kTrayIdTaken, id));

  auto tray = std::make_shared<Tray>();
  tray->owner = call.window();
  tray->id = id;
  tray->icon_parent = KW_TRY(folder_arg(*options, "tempDirPath"));
  // Every KW_TRY failure from here on destroys the Tray before the registry sees it, taking its
  // item and icon files with it.
  tray->item = KW_TRY(StatusNotifierItem::create(id));
  const json* icon = shell::given_arg(*options, "icon");
  auto pixels = icon ? KW_TRY(icon_of_page(call, *icon)) : KW_TRY(app_icon(call));
  auto title = KW_TRY(shell::opt_text_arg(*options, "title"));
  auto tooltip = KW_TRY(shell::opt_text_arg(*options, "tooltip"));
  bool menu_on_left = true;
  // Both spellings are accepted; when both are given, showMenuOnLeftClick wins, since it is read
  // last.
  for (const char* key : {"menuOnLeftClick", "showMenuOnLeftClick"})
    if (shell::given_arg(*options, key)) menu_on_left = KW_TRY(shell::bool_arg(*options, key));
  // The value is only checked to be a boolean.
  if (shell::given_arg(*options, "iconAsTemplate")) KW_TRY(shell::bool_arg(*options, "iconAsTemplate"));

  KW_TRY(tray->show_icon(pixels));
  if (title) tray->item->set_title(*title);
  if (tooltip) tray->item->set_tooltip(*tooltip);
  tray->item->set_menu_on_activate(menu_on_left);
  KW_TRY(trays->set_menu(call, *tray, shell::given_arg(*options, "menu")));

  trays->add(tray);
  ResourceId rid = call.resources.add(call.window(), std::make_shared<TrayHandle>(tray, trays));
  // The reply is [rid, id].
  return json::array({rid, id});
}

}  // namespace

void register_tray_plugin(shell::PluginRoute& route, std::shared_ptr<DesktopMenus> menus) {
  auto trays = std::make_shared<Trays>(std::move(menus));
  // Each command's handler keeps the shared registry, so it lives as long as the routes.
  auto add = [&](const char* command, auto handler) {
    route.add_sync(std::string("plugin:tray|") + command,
                   [trays, handler](PluginCall& call) -> CommandResult { return handler(call, trays); });
  };
  // Edits of one tray: `edit(call, tray)` answers a status.
  auto edit = [&](const char* command, auto change) {
    // Resolves the tray from the call's rid, applies the change, and replies null.
    add(command, [change](PluginCall& call, const TraysPtr& all) -> CommandResult {
      auto tray = KW_TRY(tray_of(call, all));
      KW_TRY(change(call, *tray, all));
      return json(nullptr);
    });
  };
  add("new", make_tray);
  add("get_by_id", [](PluginCall& call, const TraysPtr& all) -> CommandResult {
    auto tray = all->find(call.window(), KW_TRY(shell::text_arg(call.args(), "id")));
    if (!tray) return json(nullptr);
    // Gives one more handle to the same tray; destroying any of its handles removes the icon.
    return json(call.resources.add(call.window(), std::make_shared<TrayHandle>(tray, all)));
  });
  add("remove_by_id", [](PluginCall& call, const TraysPtr& all) -> CommandResult {
    std::string id = KW_TRY(shell::text_arg(call.args(), "id"));
    auto tray = all->find(call.window(), id);
    if (!tray) return fail(fill(kNoTrayWithId, id));
    // The page's handles remain, but later edits through them fail with kTrayRemoved.
    all->remove(*tray);
    return json(nullptr);
  });
  edit("set_icon", [](PluginCall& call, Tray& tray, const TraysPtr&) -> Status {
    const json* icon = shell::given_arg(call.args(), "icon");
    // Without an icon argument, the app's default icon is shown again.
    return tray.show_icon(icon ? KW_TRY(icon_of_page(call, *icon)) : KW_TRY(app_icon(call)));
  });
  edit("set_menu", [](PluginCall& call, Tray& tray, const TraysPtr& all) -> Status {
    return all->set_menu(call, tray, shell::given_arg(call.args(), "menu"));
  });
  edit("set_tooltip", [](PluginCall& call, Tray& tray, const TraysPtr&) -> Status {
    // A missing tooltip clears it to an empty string.
    tray.item->set_tooltip(KW_TRY(shell::opt_text_arg(call.args(), "tooltip")).value_or(""));
    return {};
  });
  edit("set_title", [](PluginCall& call, Tray& tray, const TraysPtr&) -> Status {
    tray.item->set_title(KW_TRY(shell::opt_text_arg(call.args(), "title")).value_or(""));
    return {};
  });
  edit("set_visible", [](PluginCall& call, Tray& tray, const TraysPtr&) -> Status {
    tray.item->set_visible(KW_TRY(shell::bool_arg(call.args(), "visible")));
    return {};
  });
  edit("set_temp_dir_path", [](PluginCall& call, Tray& tray, const TraysPtr&) -> Status {
    // Moves the icon folder; a missing path means the user's temp base.
    return tray.move_icons(KW_TRY(folder_arg(call.args(), "path")));
  });
  edit("set_show_menu_on_left_click", [](PluginCall& call, Tray& tray, const TraysPtr&) -> Status {
    tray.item->set_menu_on_activate(KW_TRY(shell::bool_arg(call.args(), "onLeft")));
    return {};
  });
  // macOS draws template icons in the menu bar's colours; elsewhere the icon is shown as it is.
  edit("set_icon_as_template", [](PluginCall& call, Tray&, const TraysPtr&) -> Status {
    // The flag is checked to be a boolean and then ignored.
    KW_TRY(shell::bool_arg(call.args(), "asTemplate"));
    return {};
  });
}

}  // namespace kw::gtk
