/*
 * Puts a tray icon on the session bus. create first asks the bus daemon whether the watcher name
 * has an owner and then asks the watcher whether a host is registered. Only then does it export an
 * object at a numbered path, routing property reads to on_property and method calls to on_method,
 * and start a dbusmenu server at that path plus "/Menu". Registration with the watcher happens
 * from a name watch, so it happens whenever the watcher appears. Each setter stores one field and
 * emits the matching New* signal; hosts then read the property again, which property_value builds
 * from the stored fields.
 */
#include "shell/gtk/status_notifier.hpp"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <atomic>

namespace kw::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Each bus call here waits at most this long, so the two checks in tray_host_present can hold
// create for up to about four seconds.
constexpr int kBusTimeoutMs = 2000;

// The property types declared here are the shapes property_value must build, e.g. IconPixmap is
// a(iiay), the shape pixmaps() returns.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the rest of the program; the XML holds one interface, so index
// 0 is the item interface.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// Builds an a(iiay) list with one (width, height, bytes) entry, or an empty list when no bytes are
// given, e.g. pixmaps(0, 0, {}) yields [], used for unused icons.
GVariant* pixmaps(int width, int height, const std::vector<unsigned char>& argb) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&list);
}

// A text property. D-Bus carries only UTF-8, and g_variant_new_string refuses
// anything else: a text from outside is shown with its bad bytes replaced.
GVariant* text(const std::string& value) { return g_variant_new_take_string(g_utf8_make_valid(value.c_str(), -1)); }

// The icon file's path, for hosts that load icons by name: a path that is not
// UTF-8 cannot be sent, nor sent altered (it would name another file), so such
// hosts get no name and show the icon's pixels.
GVariant* icon_name(const std::string& file) {
  return g_variant_new_string(g_utf8_validate(file.c_str(), -1, nullptr) ? file.c_str() : "");
}

// Takes the message and frees the error, so each GError may be passed here only once; null yields
// "unknown error".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// True when a watcher runs and says a host shows its items.
Status tray_host_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  // No reply at all means the bus itself failed, reported with its error text inside
  // kNoSessionBus.
  if (!owned) return fail(fill(kNoSessionBus, error_text(error)));
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  // Nobody owns the watcher name, so no tray is running.
  if (!has_owner) return fail(kNoTrayHost);
  // Reads the watcher's IsStatusNotifierHostRegistered property through the standard Properties
  // interface, naming the watcher interface by kWatcherName.
  GVariant* host =
      g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (!host) return fail(fill(kNoSessionBus, error_text(error)));
  GVariant* value = nullptr;
  g_variant_get(host, "(v)", &value);
  // A value of any type but boolean counts as no host rather than as an error.
  bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(host);
  if (!registered) return fail(kNoTrayHost);
  return {};
}

}  // namespace

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(const std::string& id) {
  GError* error = nullptr;
  // The connection reference taken here belongs to the item from its construction on and is
  // released in the destructor.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(fill(kNoSessionBus, error_text(error)));
  if (auto present = tray_host_present(bus); !present) {
    // No item owns the connection yet, so it is released here.
    g_object_unref(bus);
    return fail(present.error());
  }
  // A process-wide counter gives every item its own path, e.g. the first ends in /1 and the second
  // in /2; numbers are never reused.
  static std::atomic<unsigned> last{0};
  std::string path = "/org/kestrelway/StatusNotifierItem/" + std::to_string(++last);
  // From here on, any early return destroys the item, and the destructor releases whatever was set
  // up so far.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, id, path));
  // No setter: every property is read-only.
  static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  item->object_ =
      g_dbus_connection_register_object(bus, path.c_str(), item_interface(), &vtable, item.get(), nullptr, &error);
  // object_ is still 0, so the destructor skips unregistering.
  if (!item->object_) return fail(fill(kNoSessionBus, error_text(error)));
  item->menu_server_ = dbusmenu_server_new(item->menu_path_.c_str());
  // A watcher that starts again (the desktop's panel restarted) learns of the item anew.
  item->watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        static_cast<StatusNotifierItem*>(self)->register_with_watcher();
      },
      nullptr, item.get(), nullptr);
  return item;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string path)
    : bus_(bus), id_(std::move(id)), path_(std::move(path)), menu_path_(path_ + "/Menu") {}

// The watch is removed first, so no callback reaches an item being torn down. The flush sends
// queued messages before the last connection reference is dropped.
StatusNotifierItem::~StatusNotifierItem() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (menu_server_) g_object_unref(menu_server_);  // takes the menu off the bus
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// The call is not awaited and its reply is not read; it passes the item's object path.
void StatusNotifierItem::register_with_watcher() {
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                         nullptr, nullptr);
}

// A null destination broadcasts the signal; args may be null for signals without arguments.
void StatusNotifierItem::signal(const char* name, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kItemInterface, name, args, nullptr);
}

void StatusNotifierItem::set_icon(Icon icon) {
  icon_ = std::move(icon);
  signal("NewIcon");
}

void StatusNotifierItem::set_title(std::string title) {
  title_ = std::move(title);
  signal("NewTitle");
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  signal("NewToolTip");
}

// Hosts read Active or Passive; Passive lets a host hide the icon. NewStatus carries the new value
// itself.
void StatusNotifierItem::set_visible(bool visible) {
  visible_ = visible;
  signal("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

// No signal is emitted; hosts see the change when they next read ItemIsMenu.
void StatusNotifierItem::set_menu_on_activate(bool menu) { menu_on_activate_ = menu; }

void StatusNotifierItem::set_menu(GtkMenu* menu) {
  // With no menu, an empty root is published so the host shows no entries; otherwise the GTK
  // menu's structure is converted to a dbusmenu tree.
  DbusmenuMenuitem* root = menu ? dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu)) : dbusmenu_menuitem_new();
  dbusmenu_server_set_root(menu_server_, root);
  // Our reference from parse or new is released once the server has the root.
  g_object_unref(root);
}

void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                   GDBusMethodInvocation* invocation, gpointer) {
  // Clicks on the icon itself carry nothing for the page; the host opens the menu.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The value comes from the current fields, e.g. Status is "Passive" when visible_ is false. Any
// name not matched here gets an empty string.
GVariant* StatusNotifierItem::property_value(std::string_view property) const {
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return text(id_);
  if (property == "Title") return text(title_);
  if (property == "Status") return g_variant_new_string(visible_ ? "Active" : "Passive");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return icon_name(icon_.file);
  if (property == "IconPixmap") return pixmaps(icon_.width, icon_.height, icon_.argb);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return pixmaps(0, 0, {});
  // The ToolTip tuple is: icon name "", no pixmaps, the tooltip text as its title, and an empty
  // description.
  if (property == "ToolTip") return g_variant_new("(s@a(iiay)@ss)", "", pixmaps(0, 0, {}), text(tooltip_), "");
  if (property == "ItemIsMenu") return g_variant_new_boolean(menu_on_activate_);
  if (property == "Menu") return g_variant_new_object_path(menu_path_.c_str());
  return g_variant_new_string("");  // IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                          GError** error, gpointer data) {
  // GIO ends the program when a getter answers nothing without an error.
  GVariant* value = static_cast<StatusNotifierItem*>(data)->property_value(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "property %s is not available", name);
  return value;
}

}  // namespace kw::gtk
