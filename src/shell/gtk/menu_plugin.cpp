/*
 * Serves the page-facing menu commands ("plugin:menu|…"): building menu item models, editing them,
 * and showing them as window menu bars or pop-ups. An item reaches a page as a resource id in the
 * calling window's resource table, wrapped in a MenuHandle. DesktopMenus keeps one id per window
 * label and item, the menus assigned to windows and to the app, the bars on screen and the open
 * pop-ups, and binds GTK widgets to models through MenuViews. Edits go through MenuViews so the
 * widgets follow the model. Activations go back to the owning page as a script event; predefined
 * items act on their window directly. When a page's owner is dropped, its menus, ids and pop-ups
 * go with it.
 */
#include "shell/gtk/menu_plugin.hpp"

#include <limits>
#include <map>
#include <optional>

#include "away/away_state.hpp"
#include "shell/gtk/desktop_plugins.hpp"
#include "shell/gtk/script_bridge.hpp"
#include "shell/plugin_args.hpp"

namespace kw::gtk {

namespace menu = shell::menu;
using commands::CommandResult;
using shell::PluginCall;
using shell::ResourceId;

namespace {

// An unknown name fails with the text the page sent.
Result<menu::Kind> kind_arg(const json& args) {
  std::string name = KW_TRY(shell::text_arg(args, "kind"));
  auto kind = menu::kind_from_name(name);
  if (!kind) return fail(fill(menu::kUnknownKind, name));
  return *kind;
}

// The item behind a page's resource id, checked against the kind the page says it is.
Result<menu::ItemPtr> item_of(PluginCall& call, ResourceId rid, std::optional<menu::Kind> kind) {
  // Fails unless `rid` names a MenuHandle in the calling window's own table, so a page cannot
  // reach items held only by another window.
  auto handle = KW_TRY(call.resources.get<MenuHandle>(call.window(), rid));
  if (kind && handle->item->kind != *kind)
    return fail(fill(kWrongMenuKind, {std::to_string(rid), menu::kind_name(*kind)}));
  return handle->item;
}

// The call's own item: `rid` and, when given, `kind`.
Result<menu::ItemPtr> own_item(PluginCall& call) {
  ResourceId rid = KW_TRY(shell::rid_arg(call.args()));
  std::optional<menu::Kind> kind;
  // The kind is checked only when the page sends one; a bare rid matches an item of any kind.
  if (shell::given_arg(call.args(), "kind")) kind = KW_TRY(kind_arg(call.args()));
  return item_of(call, rid, kind);
}

Result<menu::ItemPtr> item_of_pair(PluginCall& call, const json& pair) {
  // The id is range-checked as an unsigned 64-bit value before the narrowing get<ResourceId>
  // below, so an oversized number is refused rather than turned into a different id.
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_string() ||
      pair[0].get<std::uint64_t>() > std::numeric_limits<ResourceId>::max())
    return fail(kNotAnItemPair);
  auto kind = menu::kind_from_name(pair[1].get<std::string>());
  if (!kind) return fail(fill(menu::kUnknownKind, pair[1].get<std::string>()));
  return item_of(call, pair[0].get<ResourceId>(), *kind);
}

// One [rid, kind] pair, or a list of them.
Result<std::vector<menu::ItemPtr>> items_from(PluginCall& call, const json& value, const char* key) {
  // A two-element array whose second element is a string is read as one pair, so [5, "Normal"]
  // gives one item and [[5, "Normal"], [6, "Check"]] gives two. One bad pair fails the whole list,
  // and an empty list gives no items.
  if (value.is_array() && value.size() == 2 && value[1].is_string())
    return std::vector{KW_TRY(item_of_pair(call, value))};
  if (!value.is_array()) return fail(fill(shell::kArgumentType, {key, "a list of [rid, kind]"}));
  std::vector<menu::ItemPtr> items;
  for (const json& pair : value) items.push_back(KW_TRY(item_of_pair(call, pair)));
  return items;
}

Result<std::vector<menu::ItemPtr>> items_arg(PluginCall& call, const char* key) {
  const json* value = shell::given_arg(call.args(), key);
  if (!value) return fail(fill(shell::kMissingArgument, key));
  return items_from(call, *value, key);
}

// An absent accelerator yields an empty optional, which clears it; text that does not parse fails
// the call.
Result<std::optional<menu::Accelerator>> accelerator_arg(const json& args, const char* key) {
  auto text = KW_TRY(shell::opt_text_arg(args, key));
  if (!text) return std::optional<menu::Accelerator>();
  return std::optional(KW_TRY(menu::parse_accelerator(*text)));
}

Result<menu::Predefined> predefined_arg(const json& options) {
  const json* value = shell::given_arg(options, "item");
  if (!value) return fail(fill(shell::kMissingArgument, "item"));
  std::string name;
  // Either the plain name or a single-key object; only the key is read and its value is ignored.
  if (value->is_string()) {
    name = value->get<std::string>();
  } else if (value->is_object() && value->size() == 1) {
    name = value->begin().key();  // e.g. {"About": {...}}: the details are the system's own here
  } else {
    return fail(fill(shell::kArgumentType, {"item", "the name of a predefined item"}));
  }
  auto item = menu::predefined_from_name(name);
  if (!item) return fail(fill(menu::kUnknownPredefined, name));
  return *item;
}

}  // namespace

// A number is read as an image resource of the calling window, an array as the bytes of an image
// file. Each is wrapped as {"icon": …} so the shell's argument readers check it and name "icon" in
// their messages. Any other JSON type fails.
Result<std::shared_ptr<const menu::Pixels>> icon_of_page(PluginCall& call, const json& icon) {
  if (icon.is_number_unsigned()) {
    json wrapped{{"icon", icon}};
    return std::shared_ptr<const menu::Pixels>(
        KW_TRY(call.resources.get<shell::Image>(call.window(), KW_TRY(shell::rid_arg(wrapped, "icon")))));
  }
  if (icon.is_array()) {
    json wrapped{{"icon", icon}};
    return icon_from_bytes(KW_TRY(shell::bytes_arg(wrapped, "icon")));
  }
  return fail(fill(shell::kArgumentType, {"icon", "an image resource id or the bytes of an image file"}));
}

Result<std::shared_ptr<const menu::Pixels>> icon_from_bytes(std::span<const unsigned char> bytes) {
  auto image = shell::decode_image(bytes);
  if (!image) return fail(fill(kBadIcon, image.error()));
  return std::make_shared<const menu::Pixels>(std::move(*image));
}

// Like item_of_pair, but only items that hold others pass.
Result<menu::ItemPtr> menu_of_page(PluginCall& call, const json& pair) {
  menu::ItemPtr item = KW_TRY(item_of_pair(call, pair));
  if (!item->is_container()) return fail(fill(menu::kNotAContainer, menu::kind_name(item->kind)));
  return item;
}

// Holds all desktop menu state for the shell. The MenuViews callback given here sends every
// activation of a bound widget to activated().
class DesktopMenus {
 public:
  explicit DesktopMenus(DesktopWindows& windows)
      : windows_(windows),
        views_([this](const menu::ItemPtr& item, const MenuPlace& place) { activated(item, place); }) {}

  MenuViews& views() { return views_; }

  // Kept weak and refreshed by every command, so Quit and About reach the shell only while it is
  // alive.
  void remember_shell(PluginCall& call) { shell_ = call.call.shell; }

  // The page's resource id for `item`: the one it already holds, else a new one.
  ResourceId rid_for(PluginCall& call, const menu::ItemPtr& item) {
    // Keyed by the raw item pointer; the check below that the held handle still points at this
    // very item keeps a reused address, or an id the page already dropped, from returning a stale
    // id.
    auto key = std::make_pair(call.window(), item.get());
    if (auto it = rids_.find(key); it != rids_.end()) {
      auto held = call.resources.get<MenuHandle>(call.window(), it->second);
      if (held && (*held)->item == item) return it->second;
    }
    ResourceId rid = call.resources.add(call.window(), std::make_shared<MenuHandle>(item));
    // page_tag is the first id the item ever gets, and activation events report it. An item first
    // given id 7 in one window and id 3 in another still fires with rid 7.
    if (item->page_tag == 0) item->page_tag = rid;
    rids_[key] = rid;
    return rid;
  }

  // [rid, id, kind name] for the page, or null when there is no item.
  json triple(PluginCall& call, const menu::ItemPtr& item) {
    if (!item) return nullptr;
    return json::array({rid_for(call, item), item->id, menu::kind_name(item->kind)});
  }

  // The menu bar of each window: its own menu, else the application menu when it has a frame.
  void refresh_menu_bars() {
    // A window's own menu takes precedence over the app menu, and the app menu goes only to
    // decorated windows. A bar whose model is unchanged is kept as it is, and a window that wants
    // no menu is left with no bar.
    for (WebWindow* window : windows_.all_windows()) {
      std::string label = window->label();
      menu::ItemPtr wanted;
      std::string owner;
      if (auto own = window_menus_.find(label); own != window_menus_.end()) {
        wanted = own->second.menu, owner = own->second.owner;
      } else if (app_menu_.menu && window->options().decorations) {
        wanted = app_menu_.menu, owner = app_menu_.owner;
      }
      auto shown = shown_bars_.find(label);
      if (shown != shown_bars_.end() && shown->second.menu == wanted) continue;
      if (shown != shown_bars_.end()) {
        gtk_window_remove_accel_group(window->gtk_window(), shown->second.accelerators);
        window->set_menu_bar(nullptr);  // its destroy handler forgets it
      }
      if (wanted) show_bar(*window, wanted, owner);
    }
  }

  // `owner` is the label of the page that assigned the menu; drop_owner removes entries by it.
  struct Assigned {
    menu::ItemPtr menu;
    std::string owner;
  };
  std::map<std::string, Assigned> window_menus_;  // window label → its own menu
  Assigned app_menu_;

  // After a menu bar changed hands: the bars follow, and the page gets the menu it had set before.
  json replaced(PluginCall& call, const Assigned& previous) {
    refresh_menu_bars();
    if (!previous.menu || previous.owner != call.window()) return nullptr;
    return json::array({rid_for(call, previous.menu), previous.menu->id});
  }

  // The page of `owner` is gone: its menus leave the screen.
  void drop_owner(const std::string& owner) {
    std::erase_if(window_menus_, [&](const auto& entry) { return entry.second.owner == owner; });
    if (app_menu_.owner == owner) app_menu_ = {};
    std::erase_if(rids_, [&](const auto& entry) { return entry.first.first == owner; });
    // The next iterator is saved first, because destroying a pop-up runs its destroy handler,
    // which erases the current entry from popups_.
    for (auto it = popups_.begin(); it != popups_.end();) {
      auto next = std::next(it);
      if (it->second == owner) gtk_widget_destroy(it->first);  // its destroy handler forgets it
      it = next;
    }
    refresh_menu_bars();
  }

  // Fails when the window is not realized or not viewable. Pop-ups are bound with no accelerator
  // group. With `at` given, a 1×1 rectangle in window coordinates anchors the menu's top-left
  // corner; otherwise the menu opens at the pointer.
  Status popup(PluginCall& call, const menu::ItemPtr& model, WebWindow& window, std::optional<GdkRectangle> at) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    if (!surface || !gdk_window_is_viewable(surface)) return fail(kWindowNotShown);
    GtkWidget* popup = gtk_menu_new();
    views_.bind(GTK_MENU_SHELL(popup), model, MenuPlace{call.window(), window.label(), nullptr});
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window.gtk_window()), nullptr);
    popups_.emplace(popup, call.window());
    g_signal_connect(popup, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                       static_cast<DesktopMenus*>(self)->popups_.erase(widget);
                     }),
                     this);
    // Closed menus go once the item's activation has run.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       // Our own reference: the menu may be destroyed before the idle runs (its page went).
                       g_idle_add(
                           +[](gpointer widget) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(widget));
                             g_object_unref(widget);
                             return G_SOURCE_REMOVE;
                           },
                           g_object_ref(shell));
                     }),
                     nullptr);
    if (at) {
      gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &*at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    // A menu GTK did not manage to show is destroyed here, so no closed pop-up stays behind in
    // popups_.
    if (!gtk_widget_get_visible(popup)) {
      gtk_widget_destroy(popup);
      return fail(kPopupRefused);
    }
    return {};
  }

 private:
  // `accelerators` holds the reference from gtk_accel_group_new until the bar's destroy handler
  // drops it; the window keeps its own reference while the group is attached.
  struct Bar {
    menu::ItemPtr menu;
    GtkWidget* bar;
    GtkAccelGroup* accelerators;
  };

  void show_bar(WebWindow& window, const menu::ItemPtr& model, const std::string& owner) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkAccelGroup* group = gtk_accel_group_new();
    gtk_window_add_accel_group(window.gtk_window(), group);
    shown_bars_[window.label()] = Bar{model, bar, group};
    // The label is stored on the widget so the destroy handler can find its entry. The handler
    // erases the entry only while it still names this bar, so an old bar destroyed after a new one
    // was shown leaves the new entry in place.
    g_object_set_data_full(G_OBJECT(bar), "kw-window", g_strdup(window.label().c_str()), g_free);
    g_signal_connect(
        bar, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
          auto* menus = static_cast<DesktopMenus*>(self);
          auto it = menus->shown_bars_.find(static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kw-window")));
          if (it == menus->shown_bars_.end() || it->second.bar != widget) return;
          g_object_unref(it->second.accelerators);
          menus->shown_bars_.erase(it);
        }),
        this);
    views_.bind(GTK_MENU_SHELL(bar), model, MenuPlace{owner, window.label(), group});
    window.set_menu_bar(bar);
  }

  // Predefined items are handled here. Other items notify the page that owns the menu, found by
  // label, with the item's id and page_tag; if that page's window is gone, nothing happens.
  void activated(const menu::ItemPtr& item, const MenuPlace& place) {
    if (item->kind == menu::Kind::Predefined) return perform(item->predefined, place);
    WebWindow* page = windows_.find_window(place.owner);
    if (!page) return;
    page->run_script(event_script(kMenuActivatedEvent, json{{"id", item->id}, {"rid", item->page_tag}}));
  }

  // The system's own items act on the window the menu belongs to.
  void perform(menu::Predefined which, const MenuPlace& place) {
    using enum menu::Predefined;
    // Every action is skipped when the window the menu sits in is gone. Maximize and Fullscreen
    // toggle from the current GDK state, which reads as 0 with no surface, so such a window is
    // maximized or made fullscreen.
    WebWindow* window = windows_.find_window(place.window);
    auto edit = [&](const char* command) {
      if (window) webkit_web_view_execute_editing_command(window->view(), command);
    };
    GtkWindow* top = window ? window->gtk_window() : nullptr;
    GdkWindow* surface = top ? gtk_widget_get_window(GTK_WIDGET(top)) : nullptr;
    GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
    switch (which) {
      case Copy:
        return edit(WEBKIT_EDITING_COMMAND_COPY);
      case Cut:
        return edit(WEBKIT_EDITING_COMMAND_CUT);
      case Paste:
        return edit(WEBKIT_EDITING_COMMAND_PASTE);
      case SelectAll:
        return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      case Undo:
        return edit(WEBKIT_EDITING_COMMAND_UNDO);
      case Redo:
        return edit(WEBKIT_EDITING_COMMAND_REDO);
      case Minimize:
        if (top) gtk_window_iconify(top);
        return;
      case Maximize:
        if (top) (state & GDK_WINDOW_STATE_MAXIMIZED) ? gtk_window_unmaximize(top) : gtk_window_maximize(top);
        return;
      case Fullscreen:
        if (top) (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(top) : gtk_window_fullscreen(top);
        return;
      case CloseWindow:
        if (top) gtk_window_close(top);  // as the window's close button: the shell decides
        return;
      case Quit:
        if (auto shell = shell_.lock()) shell->request_exit();
        return;
      case About:
        if (away_mode_active.load()) return;  // nothing of ours opens over the lock (a tray menu reaches this)
        if (auto shell = shell_.lock()) {
          const auto& identity = shell->context().config.identity;
          gtk_show_about_dialog(top, "program-name", identity.product_name.c_str(), "version", identity.version.c_str(),
                                nullptr);
        }
        return;
      default:
        return;  // separators, and the items other desktops have
    }
  }

  DesktopWindows& windows_;
  MenuViews views_;
  std::weak_ptr<Shell> shell_;
  std::map<std::pair<std::string, const menu::Item*>, ResourceId> rids_;
  std::map<std::string, Bar> shown_bars_;     // window label → the menu bar it shows
  std::map<GtkWidget*, std::string> popups_;  // open pop-up menu → owner
};

MenuViews& menu_views(DesktopMenus& menus) { return menus.views(); }

namespace {

using Menus = std::shared_ptr<DesktopMenus>;

// For a predefined item the text and accelerator start from that item's defaults, and the text may
// use the product name. A given "text" then overrides the default. The accelerator is read from
// the page only for other kinds. Enabled and checked are set only when given, keeping the
// ItemOptions defaults otherwise.
Result<menu::ItemOptions> item_options(PluginCall& call, menu::Kind kind, const json& options,
                                       const std::string& product_name) {
  menu::ItemOptions out;
  out.id = KW_TRY(shell::opt_text_arg(options, "id"));
  if (kind == menu::Kind::Predefined) {
    out.predefined = KW_TRY(predefined_arg(options));
    out.text = menu::default_text(out.predefined, product_name);
    out.accelerator = menu::default_accelerator(out.predefined);
  }
  if (auto text = KW_TRY(shell::opt_text_arg(options, "text"))) out.text = *text;
  if (shell::given_arg(options, "enabled")) out.enabled = KW_TRY(shell::bool_arg(options, "enabled"));
  if (shell::given_arg(options, "checked")) out.checked = KW_TRY(shell::bool_arg(options, "checked"));
  if (kind != menu::Kind::Predefined) out.accelerator = KW_TRY(accelerator_arg(options, "accelerator"));
  if (const json* icon = shell::given_arg(options, "icon")) out.icon = KW_TRY(icon_of_page(call, *icon));
  return out;
}

// Children are resolved before the item is made, so a bad pair fails with nothing created. "items"
// is read only for Menu and Submenu and is ignored for other kinds. Returns [rid, id].
CommandResult make_new(PluginCall& call, const Menus& menus) {
  menu::Kind kind = KW_TRY(kind_arg(call.args()));
  static const json no_options = json::object();
  const json* options = shell::given_arg(call.args(), "options");
  if (!options) options = &no_options;
  std::vector<menu::ItemPtr> children;
  const json* listed = shell::given_arg(*options, "items");
  if (listed && (kind == menu::Kind::Menu || kind == menu::Kind::Submenu))
    children = KW_TRY(items_from(call, *listed, "items"));
  menu::ItemPtr item =
      menu::make_item(kind, KW_TRY(item_options(call, kind, *options, call.app.config.identity.product_name)));
  if (!children.empty()) KW_TRY(menu::append_items(*item, children));
  ResourceId rid = menus->rid_for(call, item);
  return json::array({rid, item->id});
}

// Views are told of the change only when the edit succeeded; the edit's own result, such as
// remove_at's triple, is passed through.
template <typename Edit>
CommandResult edit_items(PluginCall& call, const Menus& menus, Edit edit) {
  menu::ItemPtr container = KW_TRY(own_item(call));
  CommandResult result = edit(*container);
  if (result) menus->views().items_changed(*container);
  return result;
}

// Views follow only a successful edit; the page gets null.
template <typename Edit>
CommandResult edit_item(PluginCall& call, const Menus& menus, Edit edit) {
  menu::ItemPtr item = KW_TRY(own_item(call));
  KW_TRY(edit(*item));
  menus->views().item_changed(*item);
  return json(nullptr);
}

// The window a menu command names: the calling one when not given; another page's window is refused.
Result<WebWindow*> target_window(PluginCall& call, DesktopWindows& windows) {
  std::string label = call.window();
  if (auto given = KW_TRY(shell::opt_text_arg(call.args(), "window"))) label = *given;
  WebWindow* window = windows.find_window(label);
  if (!window) return fail(fill(kWindowNotFound, label));
  if (label != call.window()) return fail(kOtherWindowsMenu);
  return window;
}

// Accepts {x, y}, {"Logical": {x, y}} or {"Physical": {x, y}}. Physical values are divided by the
// window's scale factor and truncated toward zero, so Physical {x: 301, y: 150} at scale 2 gives a
// rectangle at (150, 75).
Result<std::optional<GdkRectangle>> popup_position(PluginCall& call, WebWindow& window) {
  const json* at = shell::given_arg(call.args(), "at");
  if (!at) return std::optional<GdkRectangle>();
  double scale = 1;
  const json* point = at;
  if (at->is_object() && at->size() == 1 && (at->contains("Logical") || at->contains("Physical"))) {
    if (at->contains("Physical")) scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.gtk_window()));
    point = &at->begin().value();
  }
  if (!point->is_object() || !(*point)["x"].is_number() || !(*point)["y"].is_number())
    return fail(fill(shell::kArgumentType, {"at", "a position {x, y}"}));
  GdkRectangle rect{static_cast<int>((*point)["x"].get<double>() / scale),
                    static_cast<int>((*point)["y"].get<double>() / scale), 1, 1};
  return std::optional(rect);
}

}  // namespace

// The drop-owner hook holds only a weak pointer, while every command closure holds the menus
// strongly. The caller keeps the returned pointer for as long as the commands stay registered.
// Each command records the shell before its handler runs.
std::shared_ptr<DesktopMenus> register_menu_plugin(shell::PluginRoute& route, DesktopWindows& windows) {
  auto menus = std::make_shared<DesktopMenus>(windows);
  std::weak_ptr<DesktopMenus> weak = menus;
  route.resources().on_drop_owner([weak](const std::string& owner) {
    if (auto alive = weak.lock()) alive->drop_owner(owner);
  });
  auto add = [&](const char* command, auto handler) {
    // `add` captures `route` and `menus` by reference and is used only while this function runs;
    // the registered closure copies `menus` and the handler.
    route.add_sync(std::string("plugin:menu|") + command, [menus, handler](PluginCall& call) -> CommandResult {
      menus->remember_shell(call);
      return handler(call, menus);
    });
  };
  add("new", make_new);
  // Builds a fresh default menu on every call and gives it a new id.
  add("create_default", [](PluginCall& call, const Menus& m) -> CommandResult {
    menu::ItemPtr item = menu::default_menu(call.app.config.identity.product_name);
    return json::array({m->rid_for(call, item), item->id});
  });
  add("append", [](PluginCall& call, const Menus& m) {
    return edit_items(call, m, [&](menu::Item& c) -> CommandResult {
      KW_TRY(menu::append_items(c, KW_TRY(items_arg(call, "items"))));
      return json(nullptr);
    });
  });
  add("prepend", [](PluginCall& call, const Menus& m) {
    return edit_items(call, m, [&](menu::Item& c) -> CommandResult {
      KW_TRY(menu::insert_items(c, KW_TRY(items_arg(call, "items")), 0));
      return json(nullptr);
    });
  });
  add("insert", [](PluginCall& call, const Menus& m) {
    return edit_items(call, m, [&](menu::Item& c) -> CommandResult {
      auto position = KW_TRY(shell::int_arg(call.args(), "position", 0, std::numeric_limits<int>::max()));
      KW_TRY(menu::insert_items(c, KW_TRY(items_arg(call, "items")), static_cast<std::size_t>(position)));
      return json(nullptr);
    });
  });
  add("remove", [](PluginCall& call, const Menus& m) {
    return edit_items(call, m, [&](menu::Item& c) -> CommandResult {
      const json* pair = shell::given_arg(call.args(), "item");
      if (!pair) return fail(fill(shell::kMissingArgument, "item"));
      menu::ItemPtr item = KW_TRY(item_of_pair(call, *pair));
      KW_TRY(menu::remove_item(c, *item));
      return json(nullptr);
    });
  });
  add("remove_at", [](PluginCall& call, const Menus& m) {
    return edit_items(call, m, [&](menu::Item& c) -> CommandResult {
      auto position = KW_TRY(shell::int_arg(call.args(), "position", 0, std::numeric_limits<int>::max()));
      // Returns the removed item's triple, which registers an id for it in the caller's table so
      // the page can still use it.
      return m->triple(call, KW_TRY(menu::remove_item_at(c, static_cast<std::size_t>(position))));
    });
  });
  add("items", [](PluginCall& call, const Menus& m) -> CommandResult {
    json list = json::array();
    for (const auto& item : KW_TRY(menu::items_of(*KW_TRY(own_item(call))))) list.push_back(m->triple(call, item));
    return list;
  });
  add("get", [](PluginCall& call, const Menus& m) -> CommandResult {
    std::string id = KW_TRY(shell::text_arg(call.args(), "id"));
    return m->triple(call, KW_TRY(menu::find_item(*KW_TRY(own_item(call)), id)));
  });
  add("text", [](PluginCall& call, const Menus&) -> CommandResult {
    return json(KW_TRY(menu::text_of(*KW_TRY(own_item(call)))));
  });
  add("set_text", [](PluginCall& call, const Menus& m) {
    return edit_item(call, m, [&](menu::Item& item) -> Status {
      return menu::set_text(item, KW_TRY(shell::text_arg(call.args(), "text")));
    });
  });
  add("is_enabled", [](PluginCall& call, const Menus&) -> CommandResult {
    return json(KW_TRY(menu::is_enabled(*KW_TRY(own_item(call)))));
  });
  add("set_enabled", [](PluginCall& call, const Menus& m) {
    return edit_item(call, m, [&](menu::Item& item) -> Status {
      return menu::set_enabled(item, KW_TRY(shell::bool_arg(call.args(), "enabled")));
    });
  });
  add("set_accelerator", [](PluginCall& call, const Menus& m) {
    return edit_item(call, m, [&](menu::Item& item) -> Status {
      return menu::set_accelerator(item, KW_TRY(accelerator_arg(call.args(), "accelerator")));
    });
  });
  add("is_checked", [](PluginCall& call, const Menus&) -> CommandResult {
    return json(KW_TRY(menu::is_checked(*KW_TRY(own_item(call)))));
  });
  add("set_checked", [](PluginCall& call, const Menus& m) {
    return edit_item(call, m, [&](menu::Item& item) -> Status {
      return menu::set_checked(item, KW_TRY(shell::bool_arg(call.args(), "checked")));
    });
  });
  add("set_icon", [](PluginCall& call, const Menus& m) {
    return edit_item(call, m, [&](menu::Item& item) -> Status {
      std::shared_ptr<const menu::Pixels> icon;
      if (const json* given = shell::given_arg(call.args(), "icon")) icon = KW_TRY(icon_of_page(call, *given));
      return menu::set_icon(item, std::move(icon));
    });
  });
  // Only containers can pop up, and only in the calling page's own window.
  add("popup", [&windows](PluginCall& call, const Menus& m) -> CommandResult {
    menu::ItemPtr model = KW_TRY(own_item(call));
    if (!model->is_container()) return fail(fill(menu::kNotAContainer, menu::kind_name(model->kind)));
    WebWindow* window = KW_TRY(target_window(call, windows));
    KW_TRY(m->popup(call, model, *window, KW_TRY(popup_position(call, *window))));
    return json(nullptr);
  });
  // Only a Menu may be set. std::exchange stores the new assignment and hands the old one to
  // replaced(). A page that sets menu A and then menu B on its window gets A's [rid, id] back from
  // the second call.
  add("set_as_window_menu", [&windows](PluginCall& call, const Menus& m) -> CommandResult {
    menu::ItemPtr model = KW_TRY(item_of(call, KW_TRY(shell::rid_arg(call.args())), menu::Kind::Menu));
    WebWindow* window = KW_TRY(target_window(call, windows));
    auto& slot = m->window_menus_[window->label()];
    return m->replaced(call, std::exchange(slot, {model, call.window()}));
  });
  add("set_as_app_menu", [](PluginCall& call, const Menus& m) -> CommandResult {
    menu::ItemPtr model = KW_TRY(item_of(call, KW_TRY(shell::rid_arg(call.args())), menu::Kind::Menu));
    return m->replaced(call, std::exchange(m->app_menu_, {model, call.window()}));
  });
  // macOS's Window and Help menus: the submenu is checked, and nothing else happens here.
  for (const char* mac_only : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
    add(mac_only, [](PluginCall& call, const Menus&) -> CommandResult {
      KW_TRY(item_of(call, KW_TRY(shell::rid_arg(call.args())), menu::Kind::Submenu));
      return json(nullptr);
    });
  }
  return menus;
}

}  // namespace kw::gtk
