// One window of the desktop shell: a GTK toplevel holding a WebKit view that
// shows one page of the app's own origin, with the global script API at
// document start and the page's command channel.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "host/shell.hpp"
#include "shell/gtk/screen_lock.hpp"

namespace kw::gtk {

class WebWindow;
class PageReply;

// Chooses how the web processes paint; call before any thread or web process starts.
void choose_web_painting();

// What a window reports to the shell that owns it. Runs on the UI thread.
struct WindowEvents {
  // The user asked to close a closable window.
  std::function<void(WebWindow&)> close_requested;
  // The toplevel is being destroyed by something other than the shell.
  std::function<void(WebWindow&)> destroyed;
  // The page posted a call; the handler answers `reply` once.
  std::function<void(WebWindow&, JSCValue* message, std::shared_ptr<PageReply> reply)> page_call;
  // The window's page finished loading for the first time.
  std::function<void(WebWindow&)> first_load;
  // A new page replaced the window's document (a load or a reload committed).
  std::function<void(WebWindow&)> page_committed;
};

struct WebViewSetup {
  WebKitWebContext* context = nullptr;
  std::string api_script;          // injected at document start into pages of the app's origin
  bool console_to_stdout = false;  // the page's console messages, for diagnosis
};

class WebWindow final : public NativeWindow {
 public:
  static std::unique_ptr<WebWindow> create(const WindowOptions& options, const WebViewSetup& setup,
                                           WindowEvents events);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return options_.label; }
  const WindowOptions& options() const { return options_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }
  void show();
  // Shows the window above the others and gives it the focus.
  void present();
  // Whether this is the away lock's keypad window.
  bool is_lock() const { return lock_ != nullptr; }

  // While away mode is engaged: takes the window off the screen (unmapped,
  // its page kept as it is), noting where and as what it was shown; show()
  // and present() meanwhile only take note of the request.
  void withhold();
  // Puts a withheld window back where and as it was, and carries out a show or
  // present asked for meanwhile.
  void give_back();
  void run_script(const std::string& script);
  // Shows `bar` above the page, in place of the one before (destroyed); null: none.
  void set_menu_bar(GtkWidget* bar);

  // Routes every key event of the desktop to this window and lets `filter`
  // decide before the page sees it. The grab is taken once the window is on
  // screen; when that later grab fails, `deferred_failure` gets the reason.
  Status grab_keyboard(KeyFilter filter, std::function<void(const std::string&)> deferred_failure);
  void release_keyboard();

  unsigned dpi() override;
  bool set_icon_from_file(const std::filesystem::path& ico, unsigned pixels, IconSize which) override;
  bool exclude_from_capture() override;
  Status ignore_cursor_events() override;

 private:
  WebWindow(const WindowOptions& options, WindowEvents events) : options_(options), events_(std::move(events)) {}
  void build(const WebViewSetup& setup);
  Status take_grab();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_reload(gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);

  WindowOptions options_;
  WindowEvents events_;
  GtkWindow* window_ = nullptr;
  GtkWidget* column_ = nullptr;  // the menu bar, if any, above the view
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GdkPixbuf* small_icon_ = nullptr;
  GdkPixbuf* big_icon_ = nullptr;
  KeyFilter key_filter_ = nullptr;
  std::function<void(const std::string&)> deferred_failure_;
  std::unique_ptr<ScreenLock> lock_;  // the away overlay's: covers, keyboard and watch
  bool grab_pending_ = false;
  bool grabbed_ = false;
  bool on_screen_ = false;  // the server has mapped the window
  bool loaded_once_ = false;
  bool destroyed_ = false;

  // Where and as what a withheld window was shown (see withhold()).
  struct Placement {
    bool shown = false;
    int x = 0, y = 0, width = 0, height = 0;
    GdkWindowState state = GdkWindowState(0);
    bool active = false;
  };
  bool withheld_ = false;
  Placement placement_;
  bool show_asked_ = false;     // show() while withheld
  bool present_asked_ = false;  // present() while withheld

  // The lock's page after its web process ended: loaded again.
  guint reload_ = 0;
  gint64 last_reload_us_ = 0;
};

}  // namespace kw::gtk
