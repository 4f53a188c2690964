// kestrelway-ai-desktop: the program in its GTK/WebKit windows.
#include <signal.h>

#include "app/app.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/web_window.hpp"

int main() {
  signal(SIGPIPE, SIG_IGN);  // broken pipes are errors, not deaths
  kw::gtk::choose_web_painting();
  kw::gtk::apply_identity();
  kw::gtk::route_exit_signals();
  return kw::app::run(kw::gtk::build_shell);
}
