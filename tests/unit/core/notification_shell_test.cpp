// Desktop notifications through the whole program (the browser shell) and a
// notification service of the test's own on a private session bus: the texts
// that reach the service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/notification_text.hpp"
#include "support/browser_shell.hpp"
#include "support/desktop_bus.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

TEST(NotificationText, TheBodyIsEscapedOnlyForServicesThatReadMarkup) {
  struct Case {
    std::string body;
    bool reads_markup;
    std::string sent;
  };
  for (const Case& c : {
           Case{"<b>x</b>", true, "&lt;b&gt;x&lt;/b&gt;"},
           Case{"<a href=\"https://x\">Pixel</a>'s access", true,
                "&lt;a href=&quot;https://x&quot;&gt;Pixel&lt;/a&gt;&apos;s access"},
           Case{"<img src=\"file:///etc/passwd\"/> & more", true,
                "&lt;img src=&quot;file:///etc/passwd&quot;/&gt; &amp; more"},
           Case{"Tom's Phone connected", true, "Tom&apos;s Phone connected"},
           Case{"Ünïcødé 📱", true, "Ünïcødé 📱"},
           Case{"", true, ""},
           Case{"<b>x</b> & y", false, "<b>x</b> & y"},
       }) {
    EXPECT_EQ(shell::body_for_service(c.body, c.reads_markup), c.sent) << c.body;
  }
  EXPECT_TRUE(shell::reads_body_markup({"actions", "body", "body-markup"}));
  EXPECT_FALSE(shell::reads_body_markup({"actions", "body", "body-hyperlinks"}));
}

class NotificationsThroughShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
    auto started = PrivateBus::start();
    ASSERT_TRUE(started) << started.error();
    bus.emplace(std::move(*started));
  }

  std::unique_ptr<BrowserShell> start_shell() {
    auto shell = BrowserShell::start(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    if (!shell) ADD_FAILURE() << shell.error();
    return shell ? std::move(*shell) : nullptr;
  }

  TempHome home;
  std::optional<PrivateBus> bus;
};

TEST_F(NotificationsThroughShell, MarkupInTheBodyReachesAMarkupServiceEscaped) {
  struct Case {
    std::vector<std::string> caps;
    std::string body_sent;
  };
  for (const Case& c : {Case{{"body", "body-markup", "actions"}, "&lt;b&gt;x&lt;/b&gt; connected"},
                        Case{{"body", "actions"}, "<b>x</b> connected"}}) {
    auto services = FakeDesktopServices::start(*bus, {.notification_caps = c.caps});
    ASSERT_TRUE(services) << services.error();
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->invoke("plugin:notification|notify", {{"title", "<i>Device</i> Connected"},
                                                           {"body", "<b>x</b> connected"}}),
              (json{{"ok", nullptr}}));
    std::optional<json> call;
    while ((call = services->next_call()) && (*call)["call"] != "Notify") {
    }
    ASSERT_TRUE(call) << "no Notify call reached the service";
    // The summary is plain text for the service, so it goes as it is.
    EXPECT_EQ((*call)["summary"], "<i>Device</i> Connected");
    EXPECT_EQ((*call)["body"], c.body_sent) << "caps: " << json(c.caps).dump();
    EXPECT_EQ((*call)["app_name"], "Kestrelway AI Desktop");
  }
}

}  // namespace
}  // namespace kw::test
