// kestrelway-ai-desktop: the program in its GTK/WebKit windows.
#include <signal.h>

#include "app/app.hpp"
#include "platform/process.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/session_instance.hpp"
#include "shell/gtk/web_window.hpp"

int main() {
  // Started with a standard stream closed, nothing of ours may land there.
  kw::platform::ensure_standard_streams();
  signal(SIGPIPE, SIG_IGN);  // broken pipes are errors, not deaths
  kw::gtk::choose_web_painting();
  kw::gtk::apply_identity();
  // One copy per user session: a later start hands over to the running one
  // before it touches the settings, the ports or the server.
  if (!kw::gtk::claim_session()) return 0;
  kw::gtk::route_exit_signals();
  return kw::app::run(kw::gtk::build_shell);
}
