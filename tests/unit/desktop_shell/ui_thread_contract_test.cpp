// The desktop shell's window work runs on its UI thread only: the windows are
// GTK's and the shell hands out pointers to them, so a call from another thread
// must stop the program (in test and debug builds) instead of racing the loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <thread>

#include "away/overlay.hpp"
#include "config/app_context.hpp"
#include "host/ui_thread.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kw::gtk {
namespace {

std::unique_ptr<ShellApp> desktop_shell() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto app = build_shell(ShellBuilder{}, config::build_app_context(config::EmbeddedAssetMap()));
  return app ? std::move(*app) : nullptr;
}

TEST(DesktopShellUiThreadDeathTest, WindowWorkFromAnotherThreadStopsTheProgram) {
  if (!KW_UI_THREAD_CHECKED) GTEST_SKIP() << "this build checks no thread contracts";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = desktop_shell();
  if (!app) GTEST_SKIP() << "no display";
  ShellHandle shell = app->handle();
  // On the UI thread (the one that built the shell) the same work is fine.
  EXPECT_TRUE(shell->has_window("main"));
  ASSERT_TRUE(away::create_away_overlay(shell));
  EXPECT_TRUE(shell->has_window(away::kOverlayLabel));
  away::close_away_overlay(shell);

  EXPECT_DEATH(std::thread([&] { (void)shell->has_window("main"); }).join(),
               "internal error: has_window ran off the UI thread");
  EXPECT_DEATH(std::thread([&] { (void)shell->native_window("main"); }).join(),
               "internal error: native_window ran off the UI thread");
  EXPECT_DEATH(std::thread([&] { (void)away::create_away_overlay(shell); }).join(),
               "internal error: create_away_overlay ran off the UI thread");
}

}  // namespace
}  // namespace kw::gtk
