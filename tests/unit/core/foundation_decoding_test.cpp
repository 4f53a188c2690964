// Argument decoding of the dispatcher, as a table over the argument types of
// the commands: what each type accepts, what a missing key or null means, and
// that each error names the command and the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "away/away_state.hpp"
#include "commands/dispatcher.hpp"
#include "proxies/proxy_registry.hpp"
#include "server/server_state.hpp"
#include "support/manual_shell.hpp"
#include "support/temp_home.hpp"

namespace kw::commands {
namespace {

using test::ManualShell;

// Linear search of the command table by exact name. Throwing instead of returning null makes a
// misspelt name in a test row fail loudly.
const Command& row(std::string_view name) {
  for (const Command& command : command_table())
    if (command.name == name) return command;
  throw std::logic_error("no such command");
}

// A shell holding the three state objects that commands take as parameters, so state parameters
// decode and only argument errors can fail. The port value plays no part in these decoding checks.
std::shared_ptr<ManualShell> shell_with_states() {
  auto shell = std::make_shared<ManualShell>();
  shell->states().manage(std::make_shared<ServerState>(8000));
  shell->states().manage(std::make_shared<AwayModeState>());
  shell->states().manage(std::make_shared<ProxyRegistry>());
  return shell;
}

// Holds the status of the first failing parameter, or success with the collected values; values
// stays empty whenever status is an error.
struct Decoded {
  Status status;
  std::optional<Invocation> values;
};

// Decodes every parameter of `command` in order, as the dispatcher does.
Decoded decode(std::string_view command, json args, bool raw_payload = false) {
  // Builds the call as the dispatcher receives it. raw_payload marks a call whose arguments
  // arrived as bytes instead of JSON.
  CommandCall call;
  call.name = std::string(command);
  call.args = std::move(args);
  call.raw_payload = raw_payload;
  call.shell = shell_with_states();
  // into collects each decoded parameter; it gets the call's shell and its window, which is left
  // at its default here.
  Invocation into(call.shell, call.window);
  for (const Param& param : row(command).params) {
    // Returning on the first failure is why the last table rows report only the first bad key,
    // never a later one.
    if (auto decoded = decode_param(command, param, call, into); !decoded) return {decoded, std::nullopt};
  }
  return {Status{}, into};
}

// One row of the table. A success row with a null key only checks that decoding passed. With a key
// but a null expected, it checks that the key decoded to no value.
struct DecodeCase {
  const char* command = "";
  const char* args = "{}";         // JSON text
  const char* failure = nullptr;   // a text the error contains, or null when decoding succeeds
  const char* key = nullptr;       // with success: the key to look at
  const char* expected = nullptr;  // with success: its decoded value as JSON text, or null for "none"
};

// gtest prints a parameter with this when a row fails, so the report names the command and its
// JSON text instead of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.command << " " << c.args; }

class ArgumentTypes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ArgumentTypes, DecodeAsTheTypeTableSays) {
  const DecodeCase& c = GetParam();
  // Each row's args text is parsed here first, so malformed JSON in a row throws instead of
  // reaching the decoder.
  Decoded decoded = decode(c.command, json::parse(c.args));
  if (c.failure) {
    ASSERT_FALSE(decoded.status) << c.command << " " << c.args;
    EXPECT_NE(decoded.status.error().find(c.failure), std::string::npos) << decoded.status.error();
    // Besides the row's own fragment, every error must contain the command name in backticks, for
    // example "`start_proxy`".
    EXPECT_NE(decoded.status.error().find(std::string("`") + c.command + "`"), std::string::npos)
        << "names the command: " << decoded.status.error();
    return;
  }
  ASSERT_TRUE(decoded.status) << c.command << " " << c.args << ": " << decoded.status.error();
  // Rows without a key only assert success, as for get_server_port given keys it never reads.
  if (!c.key) return;
  // opt_value yields nothing when the parameter decoded to none, as a null or a missing optional
  // key does.
  std::optional<json> value = decoded.values->opt_value(c.key);
  if (c.expected) {
    ASSERT_TRUE(value) << c.key;
    EXPECT_EQ(*value, json::parse(c.expected));
  } else {
    // The streamed dump is evaluated only when the expectation fails, that is only when value
    // holds something, so dereferencing it there is sound.
    EXPECT_FALSE(value) << c.key << " = " << value->dump();
  }
}

// For u32, 4294967295 (2^32 − 1) decodes and 4294967296 does not. 5e0 is refused although it
// equals 5, because the JSON parser keeps an exponent form as a floating-point number. For u16 the
// edge is 65535 against 65536. Optional types treat null and a missing key alike as none. A
// required JSON value takes null as the value null, whereas an optional one turns null into none.
// Required text refuses null and numbers but accepts "". Keys a command does not read are ignored
// whatever they hold.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentTypes,
    ::testing::Values(
        // optional u32
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": -1})", "`autoEngageMinutes`"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": 1.5})", "`autoEngageMinutes`"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": "5"})", "`autoEngageMinutes`"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": 5e0})", "`autoEngageMinutes`"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": 4294967296})", "`autoEngageMinutes`"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": 4294967295})", nullptr, "autoEngageMinutes",
                   "4294967295"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": 0})", nullptr, "autoEngageMinutes", "0"},
        DecodeCase{"update_away_mode_settings", R"({"autoEngageMinutes": null})", nullptr, "autoEngageMinutes",
                   nullptr},
        DecodeCase{"update_away_mode_settings", R"({})", nullptr, "autoEngageMinutes", nullptr},
        // optional true/false
        DecodeCase{"update_away_mode_settings", R"({"enabled": 1})", "`enabled`"},
        DecodeCase{"update_away_mode_settings", R"({"enabled": "true"})", "`enabled`"},
        DecodeCase{"update_away_mode_settings", R"({"enabled": false})", nullptr, "enabled", "false"},
        DecodeCase{"update_away_mode_settings", R"({"idleTimeoutEnabled": null})", nullptr, "idleTimeoutEnabled",
                   nullptr},
        // optional u16
        DecodeCase{"start_proxy", R"({"provider": "claude", "port": 70000})", "`port`"},
        DecodeCase{"start_proxy", R"({"provider": "claude", "port": 65536})", "`port`"},
        DecodeCase{"start_proxy", R"({"provider": "claude", "port": -5})", "`port`"},
        DecodeCase{"start_proxy", R"({"provider": "claude", "port": true})", "`port`"},
        DecodeCase{"start_proxy", R"({"provider": "claude", "port": 65535})", nullptr, "port", "65535"},
        DecodeCase{"start_proxy", R"({"provider": "claude", "port": null})", nullptr, "port", nullptr},
        DecodeCase{"start_proxy", R"({"provider": "claude"})", nullptr, "port", nullptr},
        // text
        DecodeCase{"start_proxy", R"({"port": 9000})", "missing required key provider"},
        DecodeCase{"start_proxy", R"({"provider": null})", "`provider`"},
        DecodeCase{"start_proxy", R"({"provider": 5})", "`provider`"},
        DecodeCase{"cli_auth_status", R"({"provider": ""})", nullptr, "provider", R"("")"},
        // optional text
        DecodeCase{"fetch_qr_code", R"({"connectionType": null})", nullptr, "connectionType", nullptr},
        DecodeCase{"fetch_qr_code", R"({})", nullptr, "connectionType", nullptr},
        DecodeCase{"fetch_qr_code", R"({"connectionType": ["lan"]})", "`connectionType`"},
        DecodeCase{"fetch_qr_code", R"({"connectionType": "tailscale"})", nullptr, "connectionType", R"("tailscale")"},
        // JSON value
        DecodeCase{"proxy_put", R"({"path": "/api/x"})", "missing required key body"},
        DecodeCase{"proxy_put", R"({"path": "/api/x", "body": null})", nullptr, "body", "null"},
        DecodeCase{"proxy_put", R"({"path": "/api/x", "body": {"a": [1, 2]}})", nullptr, "body", R"({"a": [1, 2]})"},
        DecodeCase{"save_settings", R"({})", "missing required key settings"},
        DecodeCase{"save_settings", R"({"settings": null})", nullptr, "settings", "null"},
        // optional JSON value
        DecodeCase{"proxy_post", R"({"path": "/api/x"})", nullptr, "body", nullptr},
        DecodeCase{"proxy_post", R"({"path": "/api/x", "body": null})", nullptr, "body", nullptr},
        DecodeCase{"proxy_post", R"({"path": "/api/x", "body": 7})", nullptr, "body", "7"},
        // keys a command does not read
        DecodeCase{"get_server_port", R"({"port": "nonsense", "x": [null]})", nullptr},
        DecodeCase{"encrypt_dpapi", R"({"plaintext": "k", "keyName": null, "extra": {"deep": true}})", nullptr,
                   "plaintext", R"("k")"},
        // the first parameter that fails ends the call
        DecodeCase{"update_away_mode_settings", R"({"enabled": "x", "autoEngageMinutes": -1})", "`enabled`"},
        DecodeCase{"proxy_put", R"({"body": 1})", "missing required key path"}));

// An empty object with raw_payload set: verify_away_pin cannot take its pin from a byte payload.
// The error must name the command, the key pin and the word bytes.
TEST(ArgumentDecoding, ACallCarryingBytesFailsNamingTheCommandAndTheKey) {
  Decoded decoded = decode("verify_away_pin", json::object(), /*raw_payload=*/true);
  ASSERT_FALSE(decoded.status);
  EXPECT_NE(decoded.status.error().find("`verify_away_pin`"), std::string::npos) << decoded.status.error();
  EXPECT_NE(decoded.status.error().find("pin"), std::string::npos) << decoded.status.error();
  EXPECT_NE(decoded.status.error().find("bytes"), std::string::npos) << decoded.status.error();
}

// With no states registered, get_server_port's first parameter cannot be filled. Its error says
// "not managed" under the command's name.
TEST(ArgumentDecoding, AStateThatIsNotManagedFailsNamingTheCommand) {
  CommandCall call;
  call.name = "get_server_port";
  call.shell = std::make_shared<ManualShell>();  // no state objects registered
  Invocation into(call.shell, call.window);
  auto decoded = decode_param("get_server_port", row("get_server_port").params[0], call, into);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("`get_server_port`"), std::string::npos) << decoded.error();
  EXPECT_NE(decoded.error().find("not managed"), std::string::npos) << decoded.error();
}

// Through the dispatcher: a refused argument means the command's work never runs.
TEST(ArgumentDecoding, RefusedAwaySettingsWriteNothing) {
  test::TempHome home;
  // Where the update would write its settings under the temporary home. Its absence after each
  // refused call shows the handler never ran.
  const auto settings = home.path() / ".kestrelway-ai" / "settings.json";
  // Negative, fractional and string minutes, each refused even though enabled is a valid true.
  for (const char* minutes : {"-1", "1.5", R"("5")"}) {
    CommandCall call;
    call.name = "update_away_mode_settings";
    call.args = json::parse(std::string(R"({"enabled": true, "autoEngageMinutes": )") + minutes + "}");
    call.shell = shell_with_states();
    std::optional<CommandResult> answer;
    call.respond = [&](CommandResult result) { answer = std::move(result); };
    // dispatch_command returns true for a known name even when decoding then fails. The failure
    // arrives through respond, synchronously for this command.
    ASSERT_TRUE(dispatch_command(call));
    ASSERT_TRUE(answer) << "a sync command answers at once";
    ASSERT_FALSE(*answer) << minutes;
    EXPECT_NE(answer->error().find("`autoEngageMinutes`"), std::string::npos) << answer->error();
    EXPECT_FALSE(std::filesystem::exists(settings)) << "written after autoEngageMinutes " << minutes;
  }
}

TEST(CommandTable, EveryCommandHasExactlyTheHandlerItsKindNames) {
  // Pinning the count at 39 makes adding or removing a command fail here until the count is
  // updated.
  ASSERT_EQ(command_table().size(), 39u);
  for (const Command& command : command_table()) {
    // A sync command must carry only a sync handler, and an async one only an async handler.
    // find_command must return this very entry, which also catches a duplicated name, since the
    // lookup would return the first of the pair.
    bool sync = command.kind == RunKind::Sync;
    EXPECT_EQ(command.sync != nullptr, sync) << command.name;
    EXPECT_EQ(command.async != nullptr, !sync) << command.name;
    EXPECT_EQ(find_command(command.name), &command) << command.name;
  }
}

}  // namespace
}  // namespace kw::commands
