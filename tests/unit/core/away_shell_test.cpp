// Away mode through the whole program (the browser shell): the commands, the
// overlay window in the harness's window list, and the loopback HTTP server
// on the server port plus one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/browser_shell.hpp"
#include "support/port_pair.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

// The answer of a command that succeeds with no value: an object whose only member "ok" is null,
// so tests compare whole answers against it.
const json kOk = json{{"ok", nullptr}};

class AwayThroughShell : public ::testing::Test {
 protected:
  // Skips every test of the fixture when the shell is not built; the settings file is written
  // before the shell starts, with no restricted paths, no forbidden commands and one API key that
  // the keys route test later reads back.
  void SetUp() override {
    if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
    write_bytes(home.path() / ".kestrelway-ai" / "settings.json", json{{"version", 1},
                                                                       {"restricted_paths", json::array()},
                                                                       {"forbidden_commands", json::array()},
                                                                       {"gemini_api_key", "g-key"}}
                                                                      .dump(2));
    server_port = free_port_pair();
    // The away port is derived from the server port, e.g. 47000 gives 47001; the sum is computed
    // in int, so the cast brings it back to a port number.
    away_port = static_cast<std::uint16_t>(server_port + 1);
    auto started = BrowserShell::start(home.path(), {{"KESTRELWAY_AI_PORT", std::to_string(server_port)}});
    ASSERT_TRUE(started) << started.error();
    shell = std::move(*started);
    // A refused connection counts as status 0, so the poll keeps waiting until the away-mode
    // server is up before any test begins.
    ASSERT_TRUE(eventually([&] { return get("/api/away-status").first == 200; })) << "the away-mode server answers";
  }

  // Each call opens a fresh client; a request that gets no response yields {0, ""} rather than
  // throwing, so tests can compare whole pairs.
  std::pair<int, std::string> get(const std::string& path) {
    httplib::Client client("127.0.0.1", away_port);
    auto res = client.Get(path);
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  }
  std::pair<int, std::string> post(const std::string& path) {
    httplib::Client client("127.0.0.1", away_port);
    auto res = client.Post(path);
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  }
  // Only the "ok" member is kept; status_of expects away mode and the overlay flag to move
  // together.
  json status() { return shell->invoke("get_away_mode_status")["ok"]; }
  static json status_of(bool on) { return json{{"away_mode", on}, {"overlay_active", on}}; }

  TempHome home;
  std::uint16_t server_port = 0;
  std::uint16_t away_port = 0;
  // Members are destroyed in reverse order, so the shell goes before the temporary home it was
  // started in.
  std::unique_ptr<BrowserShell> shell;
};

TEST_F(AwayThroughShell, EngagingByCommandShowsTheOverlayAndTheRightPinRemovesIt) {
  // Engaging is refused until a PIN exists, so both PINs are set first.
  EXPECT_EQ(shell->invoke("engage_away_mode"), (json{{"error", "Cannot engage Away Mode: no PIN configured"}}));
  EXPECT_EQ(shell->invoke("set_away_pin", {{"pin", "2580"}}), kOk);
  EXPECT_EQ(shell->invoke("set_emergency_pin", {{"pin", "135799"}}), kOk);
  EXPECT_EQ(shell->invoke("has_away_pin"), (json{{"ok", true}}));
  EXPECT_FALSE(shell->has_window("away-overlay"));

  // A second engage while already engaged still answers ok rather than an error; the overlay
  // window appears later, so it is polled.
  EXPECT_EQ(shell->invoke("engage_away_mode"), kOk);
  EXPECT_EQ(shell->invoke("engage_away_mode"), kOk);
  ASSERT_TRUE(eventually([&] { return shell->has_window("away-overlay"); }));
  EXPECT_EQ(status(), status_of(true));
  EXPECT_EQ(get("/api/away-status"), (std::pair{200, std::string(R"({"away_mode":true,"overlay_active":true})")}));

  // The overlay page calls from its own window.
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", "0000"}}, "away-overlay"), (json{{"error", "Invalid PIN"}}));
  // A wrong PIN leaves the overlay open.
  EXPECT_TRUE(shell->has_window("away-overlay"));
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", "2580"}}, "away-overlay"), kOk);
  ASSERT_TRUE(eventually([&] { return !shell->has_window("away-overlay"); }));
  EXPECT_EQ(status(), status_of(false));
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", ""}}), kOk) << "not engaged: any PIN answers null";
}

TEST_F(AwayThroughShell, EngagingOverHttpShowsTheOverlayAndTheEmergencyPinLiftsIt) {
  // The answer may show the state from before or after the closure ran.
  auto [code, body] = post("/api/away-engage");
  EXPECT_EQ(code, 200);
  // Both bodies report engaged; only the away_mode field may lag behind.
  EXPECT_TRUE(body == R"({"away_mode":false,"engaged":true})" || body == R"({"away_mode":true,"engaged":true})")
      << body;
  ASSERT_TRUE(eventually([&] { return shell->has_window("away-overlay"); }));
  EXPECT_EQ(status(), status_of(true));
  // With neither PIN set, every PIN is refused, so the overlay cannot be lifted by command.
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", "1234"}}), (json{{"error", "Invalid PIN"}}))
      << "no PIN of either kind is set";

  EXPECT_EQ(shell->invoke("set_emergency_pin", {{"pin", "864200"}}),
            (json{{"error", "Cannot change a PIN while Away Mode is engaged"}}))
      << "no window reached while engaged can set a PIN that lifts it";
  // The HTTP route lifts away mode without any PIN.
  std::tie(code, body) = post("/api/away-disengage?reason=done");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(json::parse(body)["disengaged"], true) << body;
  ASSERT_TRUE(eventually([&] { return !shell->has_window("away-overlay"); }));

  // Once disengaged the emergency PIN can be set, and it alone then lifts the next engagement from
  // the overlay window.
  EXPECT_EQ(shell->invoke("set_emergency_pin", {{"pin", "864200"}}), kOk);
  EXPECT_EQ(post("/api/away-engage").first, 200);
  ASSERT_TRUE(eventually([&] { return shell->has_window("away-overlay"); }));
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", "864200"}}, "away-overlay"), kOk);
  ASSERT_TRUE(eventually([&] { return !shell->has_window("away-overlay"); }));
  EXPECT_EQ(get("/api/away-status").second, R"({"away_mode":false,"overlay_active":false})");
}

TEST_F(AwayThroughShell, WhileEngagedTheSettingsCommandsCannotReplaceThePins) {
  // bcrypt of "1111": a record the page could send to take the lock over.
  const std::string other_hash = "$2b$10$k3dwkGTF8yLi6/Ll3oI5Hu62qxpAme3XsyThY496nuVdSxkkL81Hu";
  // Both hashes of this record are the same, so either PIN slot would accept "1111" if the record
  // were stored.
  const json taken = {{"auto_engage_minutes", 5},
                      {"enabled", true},
                      {"idle_timeout_enabled", false},
                      {"pin_hash", other_hash},
                      {"emergency_pin_hash", other_hash}};
  const auto file = home.path() / ".kestrelway-ai" / "settings.json";
  ASSERT_EQ(shell->invoke("set_away_pin", {{"pin", "2580"}}), kOk);
  ASSERT_EQ(shell->invoke("set_emergency_pin", {{"pin", "135799"}}), kOk);
  // The stored record is taken before engaging, so it can be compared after the save attempt.
  const json record = json::parse(read_bytes(file))["away_mode"];
  ASSERT_EQ(shell->invoke("engage_away_mode"), kOk);
  ASSERT_TRUE(eventually([&] { return status() == status_of(true); }));

  EXPECT_EQ(shell->invoke("reset_settings"),
            (json{{"error", "Cannot restore default settings while Away Mode is engaged"}}));
  json settings = shell->invoke("load_settings")["ok"];
  settings["away_mode"] = taken;
  settings["gemini_api_key"] = "another-key";
  // The save answers ok yet keeps the old away_mode record, while the other fields are written.
  EXPECT_EQ(shell->invoke("save_settings", {{"settings", settings}}), kOk);
  const json stored = json::parse(read_bytes(file));
  EXPECT_EQ(stored["away_mode"], record) << "both PIN hashes stay";
  EXPECT_EQ(stored["gemini_api_key"], "another-key") << "the rest is saved";

  // "1111" being refused shows the hashes sent in the save never took effect.
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", "1111"}}, "away-overlay"), (json{{"error", "Invalid PIN"}}));
  EXPECT_EQ(shell->invoke("disengage_away_mode", {{"pin", "2580"}}, "away-overlay"), kOk) << "the owner's PIN lifts it";
  ASSERT_TRUE(eventually([&] { return status() == status_of(false); }));
  // After disengaging, restoring defaults is allowed and drops the away_mode record from the file.
  auto defaults = shell->invoke("reset_settings");
  EXPECT_TRUE(defaults.contains("ok")) << defaults;
  EXPECT_FALSE(json::parse(read_bytes(file)).contains("away_mode")) << "afterwards Restore defaults works";
}

TEST_F(AwayThroughShell, TheConfigCommandsReadAndWriteTheRecord) {
  // With no record stored the config answers defaults: disabled, no PINs, 5 minutes and idle
  // timeout on.
  EXPECT_EQ(shell->invoke("get_away_mode_config"), (json{{"ok",
                                                          {{"enabled", false},
                                                           {"has_pin", false},
                                                           {"has_emergency_pin", false},
                                                           {"auto_engage_minutes", 5},
                                                           {"idle_timeout_enabled", true}}}}));
  // Arguments use camelCase names but show up in the config under snake_case; zero minutes is
  // accepted, a negative count is refused.
  EXPECT_EQ(shell->invoke("update_away_mode_settings", {{"autoEngageMinutes", 0}}), kOk);
  EXPECT_EQ(shell->invoke("update_away_mode_settings", {{"enabled", true}, {"idleTimeoutEnabled", false}}), kOk);
  EXPECT_TRUE(shell->invoke("update_away_mode_settings", {{"autoEngageMinutes", -1}}).contains("error"));
  // Two digits fall below the 4-digit minimum.
  EXPECT_EQ(shell->invoke("set_away_pin", {{"pin", "12"}}), (json{{"error", "PIN must be 4-12 digits"}}));
  EXPECT_EQ(shell->invoke("set_away_pin", {{"pin", "4444"}}), kOk);
  EXPECT_EQ(shell->invoke("verify_away_pin", {{"pin", "4444"}}), (json{{"ok", true}}));
  EXPECT_EQ(shell->invoke("verify_away_pin", {{"pin", "4445"}}), (json{{"ok", false}}));
  json config = shell->invoke("get_away_mode_config")["ok"];
  EXPECT_EQ(config, (json{{"enabled", true},
                          {"has_pin", true},
                          {"has_emergency_pin", false},
                          {"auto_engage_minutes", 0},
                          {"idle_timeout_enabled", false}}));
}

TEST_F(AwayThroughShell, TheKeysRouteServesTheKeysOrTheReadingError) {
  auto [status, body] = get("/api/decrypted-keys");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["gemini_api_key"], "g-key");

  // Without the settings file the route still answers 200, but with a single "error" member.
  std::filesystem::remove(home.path() / ".kestrelway-ai" / "settings.json");
  std::tie(status, body) = get("/api/decrypted-keys");
  EXPECT_EQ(status, 200);
  json error = json::parse(body);
  ASSERT_EQ(error.size(), 1u) << body;
  EXPECT_TRUE(error["error"].get<std::string>().starts_with("Failed to read settings: ")) << body;

  httplib::Client client("127.0.0.1", away_port);
  // A request carrying a foreign Origin header is refused with 403.
  auto refused = client.Get("/api/decrypted-keys", httplib::Headers{{"Origin", "http://example.com"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

}  // namespace
}  // namespace kw::test
