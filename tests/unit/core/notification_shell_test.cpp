// Desktop notifications through the whole program (the browser shell) and a
// notification service of the test's own on a private session bus: the texts
// that reach the service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/notification_text.hpp"
#include "support/browser_shell.hpp"
#include "support/desktop_bus.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

// Each case feeds a raw body and whether the service reads markup, and expects the exact text
// sent. With markup, the five characters < > " ' & become entities: "<b>x</b>" goes out as
// "&lt;b&gt;x&lt;/b&gt;". Non-ASCII text and the empty body come back unchanged. Without markup
// the body passes through as it is, ampersand included.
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
    // Streaming the raw body names the failing case in the test output.
    EXPECT_EQ(shell::body_for_service(c.body, c.reads_markup), c.sent) << c.body;
  }
  // Only the "body-markup" capability counts as reading markup; "body-hyperlinks" without it does
  // not.
  EXPECT_TRUE(shell::reads_body_markup({"actions", "body", "body-markup"}));
  EXPECT_FALSE(shell::reads_body_markup({"actions", "body", "body-hyperlinks"}));
}

// Polls `read` until it answers `expected`; answers whether it did.
bool eventually_json(const std::function<json()>& read, const json& expected) {
  // The whole JSON answer must equal `expected`, so field order inside arrays and every field
  // count; the polling gives up after ten seconds.
  return eventually([&] { return read() == expected; }, std::chrono::seconds(10));
}

// Each test gets its own temporary home and its own private session bus, so no test sees another's
// service or the real desktop's.
class NotificationsThroughShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the bus is started, so a build without the shell starts no bus.
    if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
    auto started = PrivateBus::start();
    ASSERT_TRUE(started) << started.error();
    // `bus` is optional because a PrivateBus exists only once `start` has succeeded; it is moved
    // in here and stays alive until the fixture is destroyed.
    bus.emplace(std::move(*started));
  }

  std::unique_ptr<BrowserShell> start_shell() {
    // Only the session bus address is passed, which is what points the shell at the test's bus
    // instead of the user's.
    auto shell = BrowserShell::start(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    if (!shell) ADD_FAILURE() << shell.error();
    // A failed start records a failure and yields nullptr, so the caller's ASSERT_TRUE(shell) ends
    // the test.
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
  // The same body is sent to a service that advertises "body-markup" and to one that does not;
  // only the first gets it escaped.
  for (const Case& c : {Case{{"body", "body-markup", "actions"}, "&lt;b&gt;x&lt;/b&gt; connected"},
                        Case{{"body", "actions"}, "<b>x</b> connected"}}) {
    // Each case starts its own services and its own shell, so the caps under test are the ones the
    // shell finds.
    auto services = FakeDesktopServices::start(*bus, {.notification_caps = c.caps});
    ASSERT_TRUE(services) << services.error();
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->invoke("plugin:notification|notify",
                            {{"title", "<i>Device</i> Connected"}, {"body", "<b>x</b> connected"}}),
              (json{{"ok", nullptr}}));
    std::optional<json> call;
    // Records that are not Notify are skipped; the loop also ends when next_call yields nothing,
    // which the assertion below reports.
    while ((call = services->next_call()) && (*call)["call"] != "Notify") {
    }
    ASSERT_TRUE(call) << "no Notify call reached the service";
    // The summary is plain text for the service, so it goes as it is.
    EXPECT_EQ((*call)["summary"], "<i>Device</i> Connected");
    // Printing the caps tells which of the two cases failed.
    EXPECT_EQ((*call)["body"], c.body_sent) << "caps: " << json(c.caps).dump();
    // The application name is fixed by the shell, not taken from the invoked arguments.
    EXPECT_EQ((*call)["app_name"], "Kestrelway AI Desktop");
  }
}

// The next Notify call the service records (other calls are skipped).
std::optional<json> next_notify(FakeDesktopServices& services) {
  // Stops at the first Notify record, or returns an empty optional when no more calls arrive.
  std::optional<json> call;
  while ((call = services.next_call()) && (*call)["call"] != "Notify") {
  }
  return call;
}

// A channel's importance becomes the urgency hint: "high" gives 2 and "low" gives 0, and a
// notification without a channel is expected at 1. A registered action type becomes a flat list of
// id and title pairs, here ["revoke", "Revoke"].
TEST_F(NotificationsThroughShell, ChannelsAndActionTypesShapeWhatTheServiceShows) {
  // The caps include "actions", so showing with an action type is accepted rather than refused.
  auto services = FakeDesktopServices::start(*bus, {.notification_caps = std::vector<std::string>{"body", "actions"}});
  ASSERT_TRUE(services) << services.error();
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  const json ok_null{{"ok", nullptr}};
  EXPECT_EQ(shell->invoke("plugin:notification|create_channel",
                          {{"id", "devices"}, {"name", "Devices"}, {"importance", "high"}}),
            ok_null);
  EXPECT_EQ(shell->invoke("plugin:notification|create_channel",
                          {{"id", "quiet"}, {"name", "Quiet"}, {"description", "Less urgent"}, {"importance", "low"}}),
            ok_null);
  // Channels come back in creation order, and "description" appears only for the channel created
  // with one.
  EXPECT_EQ(shell->invoke("plugin:notification|list_channels"),
            (json{{"ok",
                   {{{"id", "devices"}, {"name", "Devices"}, {"importance", "high"}},
                    {{"id", "quiet"}, {"name", "Quiet"}, {"description", "Less urgent"}, {"importance", "low"}}}}}));
  EXPECT_EQ(shell->invoke("plugin:notification|register_action_types",
                          {{"types", {{{"id", "pairing"}, {"actions", {{{"id", "revoke"}, {"title", "Revoke"}}}}}}}}),
            ok_null);

  struct Case {
    json args;
    json actions;
    json urgency;
  };
  for (const Case& c :
       {Case{{{"title", "A"}, {"channelId", "devices"}}, json::array(), 2},
        Case{{{"title", "B"}, {"channelId", "quiet"}, {"actionTypeId", "pairing"}}, {"revoke", "Revoke"}, 0},
        Case{{{"title", "C"}, {"body", "plain"}}, json::array(), 1}}) {
    auto shown = shell->invoke("plugin:notification|show", c.args);
    // `show` must answer an unsigned number, which is then checked as the id the service received.
    ASSERT_TRUE(shown.contains("ok") && shown["ok"].is_number_unsigned()) << shown;
    auto call = next_notify(*services);
    ASSERT_TRUE(call) << c.args;
    EXPECT_EQ((*call)["summary"], c.args["title"]);
    EXPECT_EQ((*call)["id"], shown["ok"]);
    EXPECT_EQ((*call)["actions"], c.actions) << c.args;
    // An absent urgency hint reads as 1, so case C passes whether the shell sends urgency 1 or
    // sends none.
    EXPECT_EQ((*call)["hints"].value("urgency", json(1)), c.urgency) << c.args;
  }

  // Once the channel is deleted, showing on it is refused with the same error as a channel that
  // never existed.
  EXPECT_EQ(shell->invoke("plugin:notification|delete_channel", {{"id", "quiet"}}), ok_null);
  EXPECT_EQ(shell->invoke("plugin:notification|show", {{"title", "D"}, {"channelId", "quiet"}}),
            (json{{"error", "unknown notification channel `quiet`"}}));
}

// A batch of three yields three ids in order, and an entry without a body is listed with body "".
TEST_F(NotificationsThroughShell, ActiveNotificationsAreListedRemovedAndForgottenWhenClosed) {
  auto services = FakeDesktopServices::start(*bus, {.notification_caps = std::vector<std::string>{"body"}});
  ASSERT_TRUE(services) << services.error();
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  auto ids =
      shell->invoke("plugin:notification|batch",
                    {{"notifications", {{{"title", "one"}, {"body", "1"}}, {{"title", "two"}}, {{"title", "three"}}}}});
  ASSERT_TRUE(ids.contains("ok")) << ids;
  ASSERT_EQ(ids["ok"].size(), 3u);
  // All three Notify records are drained here, so the next call read below must be the close
  // caused by removal.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_notify(*services));
  const json one = ids["ok"][0], two = ids["ok"][1], three = ids["ok"][2];
  EXPECT_EQ(shell->invoke("plugin:notification|get_active"),
            (json{{"ok",
                   {{{"id", one}, {"title", "one"}, {"body", "1"}},
                    {{"id", two}, {"title", "two"}, {"body", ""}},
                    {{"id", three}, {"title", "three"}, {"body", ""}}}}}));

  // Removing closes it on the service; one the user closed is forgotten.
  EXPECT_EQ(shell->invoke("plugin:notification|remove_active", {{"notifications", {{{"id", one}}}}}),
            (json{{"ok", nullptr}}));
  // The removal must reach the service as its very next call.
  auto close = services->next_call();
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, (json{{"call", "CloseNotification"}, {"id", one}}));
  // This plays the service announcing that notification `two` closed, the user-closed case named
  // in the comment above; the shell should then forget it.
  services->send("close " + two.dump() + " 2");
  // The close reaches the shell asynchronously, so the listing is polled until only `three` is
  // left.
  EXPECT_TRUE(eventually_json([&] { return shell->invoke("plugin:notification|get_active"); },
                              json{{"ok", {{{"id", three}, {"title", "three"}, {"body", ""}}}}}));

  // Nothing can be scheduled, so nothing is pending.
  EXPECT_EQ(shell->invoke("plugin:notification|get_pending"), (json{{"ok", json::array()}}));
  // Cancelling an id answers ok with null.
  EXPECT_EQ(shell->invoke("plugin:notification|cancel", {{"notifications", {three}}}), (json{{"ok", nullptr}}));
}

// Permission reflects whether a notification service is on the bus: first with none, then with one
// started.
TEST_F(NotificationsThroughShell, PermissionReadsWhetherAServiceAnswers) {
  {
    // The inner scope ends this shell before the services start, so the second shell is the only
    // one to find them.
    auto shell = start_shell();  // nothing owns the notification name on this bus
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->invoke("plugin:notification|is_permission_granted"), (json{{"ok", false}}));
    EXPECT_EQ(shell->invoke("plugin:notification|request_permission"), (json{{"ok", "denied"}}));
    EXPECT_EQ(shell->invoke("plugin:notification|permission_state"), (json{{"ok", "denied"}}));
    EXPECT_EQ(shell->invoke("plugin:notification|check_permissions"), (json{{"ok", {{"display", "denied"}}}}));
    // With no service, `show` is refused outright instead of sending anything.
    EXPECT_EQ(shell->invoke("plugin:notification|show", {{"title", "x"}}),
              (json{{"error", "notifications are not available"}}));
  }
  // The services start only now, after the first shell is gone.
  auto services = FakeDesktopServices::start(*bus, {.notification_caps = std::vector<std::string>{"body"}});
  ASSERT_TRUE(services) << services.error();
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->invoke("plugin:notification|is_permission_granted"), (json{{"ok", true}}));
  EXPECT_EQ(shell->invoke("plugin:notification|request_permission"), (json{{"ok", "granted"}}));
  EXPECT_EQ(shell->invoke("plugin:notification|permission_state"), (json{{"ok", "granted"}}));
  EXPECT_EQ(shell->invoke("plugin:notification|check_permissions"), (json{{"ok", {{"display", "granted"}}}}));
}

// With caps of only "body", requests the service cannot carry are refused, and malformed arguments
// get one error each.
TEST_F(NotificationsThroughShell, BadInputAndWhatTheServiceCannotDoAnswerClearErrors) {
  auto services = FakeDesktopServices::start(*bus, {.notification_caps = std::vector<std::string>{"body"}});
  ASSERT_TRUE(services) << services.error();
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  // Registering type "t" first separates the two action cases below: a known type fails because
  // the service lacks actions, an unknown one fails as unknown.
  ASSERT_EQ(shell->invoke("plugin:notification|register_action_types",
                          {{"types", {{{"id", "t"}, {"actions", {{{"id", "a"}, {"title", "A"}}}}}}}}),
            (json{{"ok", nullptr}}));
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Prefix shared by every command name in this test.
  const std::string p = "plugin:notification|";
  for (const Case& c : {
           Case{"show", json::object(), "missing argument `title`"},
           Case{"show", {{"title", 5}}, "argument `title` must be a text"},
           Case{"show",
                {{"title", "x"}, {"schedule", {{"at", "2030-01-01"}}}},
                "the notification service cannot schedule notifications"},
           Case{"show", {{"title", "x"}, {"actionTypeId", "t"}}, "the notification service cannot show actions"},
           Case{"show", {{"title", "x"}, {"actionTypeId", "nope"}}, "unknown notification action type `nope`"},
           Case{"batch", {{"notifications", {{{"title", "ok"}}, {{"body", "no title"}}}}}, "missing argument `title`"},
           Case{"batch", {{"notifications", "x"}}, "argument `notifications` must be an array of notifications"},
           Case{"remove_active",
                {{"notifications", {"1"}}},
                "argument `notifications` must be an array of notification ids"},
           Case{"cancel", json::object(), "missing argument `notifications`"},
           Case{"create_channel", {{"id", "c"}}, "missing argument `name`"},
           Case{"create_channel", {{"id", ""}, {"name", "n"}}, "argument `id` must not be empty"},
           Case{"create_channel",
                {{"id", "c"}, {"name", "n"}, {"importance", "loud"}},
                "argument `importance` must be \"low\", \"default\" or \"high\""},
           Case{"delete_channel", {{"id", "never"}}, "unknown notification channel `never`"},
           Case{"register_action_types",
                {{"types", {{{"id", "t2"}}}}},
                "argument `types` must be an array of action types {id, actions: [{id, title}]}"},
           Case{"register_listener",
                {{"event", "received"}},
                "unknown notification event `received`; listeners take \"actionPerformed\""},
       }) {
    // Each answer must be exactly an object holding the error text and nothing else.
    EXPECT_EQ(shell->invoke(p + c.command, c.args), (json{{"error", c.error}})) << c.command << " " << c.args;
  }
  // The failed batch showed nothing: every notification is checked first.
  EXPECT_FALSE(services->next_call(std::chrono::milliseconds(500)));
  // Invoked from the "away-overlay" window, each of these commands is refused with an error naming
  // the command and the window, before the empty arguments are looked at.
  for (const char* command : {"show", "get_active", "create_channel", "register_listener"}) {
    EXPECT_EQ(shell->invoke(p + command, json::object(), "away-overlay"),
              (json{{"error", p + command + " not allowed on window \"away-overlay\""}}));
  }
}

}  // namespace
}  // namespace kw::test
