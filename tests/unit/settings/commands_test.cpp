// The page-command adapters read their arguments and answer JSON values.
#include "settings/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "settings/credential_store.hpp"
#include "settings/default_settings.hpp"
#include "settings/key_store.hpp"
#include "support/manual_shell.hpp"
#include "support/temp_home.hpp"
#include "unit/settings/settings_test_support.hpp"

namespace kw::settings {
namespace {

TEST(SettingsCommands, AnswerJsonValuesAndErrorTexts) {
  test::TempHome home;
  // An invocation with no shell: nothing can be sent to the pages.
  commands::Invocation none(nullptr, "main");

  auto loaded = load_settings_command(none);
  ASSERT_TRUE(loaded) << loaded.error();
  // A fresh HOME holds no settings file, so the defaults are answered.
  EXPECT_EQ(*loaded, json::parse(DEFAULT_SETTINGS));

  commands::Invocation decrypt(nullptr, "main");
  decrypt.set("encrypted", "plain-key");
  // A value without a recognised prefix is returned unchanged.
  EXPECT_EQ(decrypt_dpapi_command(decrypt).value_or(json()), json("plain-key"));
  decrypt.set("encrypted", "dpapi:QUJD");
  auto unopened = decrypt_dpapi_command(decrypt);
  ASSERT_FALSE(unopened);
  // The dpapi: form cannot be opened here and fails with this text.
  EXPECT_EQ(unopened.error(), "DPAPI CryptUnprotectData failed");

  auto keys = get_decrypted_api_keys_command(none);
  ASSERT_TRUE(keys) << keys.error();
  // Four key entries are answered even with only default settings.
  EXPECT_EQ(keys->size(), 4u);
  auto migrated = migrate_keys_to_plaintext_command(none);
  ASSERT_TRUE(migrated) << migrated.error();
  // The migration answers JSON null rather than a value.
  EXPECT_EQ(*migrated, json(nullptr));
}

TEST(SettingsCommands, LoadTellsThePagesOnceWhereTheUnusableFileWasKept) {
  // Two damaged files: one cut short mid-array, one whole but not valid UTF-8.
  const std::string table[] = {
      R"({"version": 1, "gemini_api_key": "AIza-kept", "restricted_paths": [)",  // cut short
      // Whole, but saved as Latin-1: "é" is the one byte 0xE9.
      "{\"version\": 1, \"gemini_api_key\": \"AIza-kept\", \"note\": \"caf\xE9\", \"restricted_paths\": [], "
      "\"forbidden_commands\": []}",
  };
  for (const std::string& damaged : table) {
    SCOPED_TRACE(testing::PrintToString(damaged));
    test::TempHome home;
    auto shell = std::make_shared<test::ManualShell>();
    std::vector<json> told;
    // Records every settings-restored payload the load sends to the pages.
    shell->listen("settings-restored", [&](const json& payload) { told.push_back(payload); });
    test::write_bytes(test::settings_file_of(home.path()), damaged);

    commands::Invocation load(shell, "main");
    // Captures stderr so the restore's warning does not reach the test output.
    testing::internal::CaptureStderr();
    auto loaded = load_settings_command(load);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, json::parse(DEFAULT_SETTINGS));
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(told[0].is_object());
    // The payload holds a single member, copy, giving the path of the kept file.
    ASSERT_EQ(told[0].size(), 1u);
    const std::filesystem::path copy = told[0].value("copy", "");
    EXPECT_EQ(copy.parent_path(), test::data_dir_of(home.path()));
    // The kept copy holds exactly the damaged bytes.
    EXPECT_EQ(test::read_bytes(copy), damaged);

    // The restored file loads as it is: nothing more is told.
    ASSERT_TRUE(load_settings_command(load));
    EXPECT_EQ(told.size(), 1u);
  }
}

TEST(SettingsCommands, EncryptAnswersTheMarker) {
  // Without a session bus there is no Secret Service to store into, so the test is skipped rather
  // than failed.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "NOT RUN: DBUS_SESSION_BUS_ADDRESS is unset, so there is no Secret Service to test against; "
                    "run scripts/test (its own D-Bus session with an unlocked gnome-keyring)";
  // The pid in the name keeps test runs that overlap from sharing an entry.
  const std::string name = "kw-test-command-" + std::to_string(::getpid());
  commands::Invocation encrypt(nullptr, "main");
  encrypt.set("plaintext", "from-the-command");
  encrypt.set("keyName", name);
  auto marker = encrypt_dpapi_command(encrypt);
  ASSERT_TRUE(marker) << marker.error();
  // The answer is the keyring: marker with the given name, and the secret can be read back under
  // that name.
  EXPECT_EQ(*marker, json("keyring:" + name));
  EXPECT_EQ(read_credential(name).value_or("?"), "from-the-command");

  commands::Invocation adhoc(nullptr, "main");
  adhoc.set("plaintext", "adhoc");
  auto generated = encrypt_dpapi_command(adhoc);
  ASSERT_TRUE(generated) << generated.error();
  // With no keyName, a name starting _adhoc_ is generated.
  EXPECT_TRUE(generated->get<std::string>().starts_with("keyring:_adhoc_"));

  // substr(8) drops the 8-character "keyring:" prefix to get the entry name, so both test entries
  // are deleted.
  for (const std::string& entry_name : {name, generated->get<std::string>().substr(8)})
    if (auto entry = credential_entry(CREDENTIAL_SERVICE, entry_name)) (void)delete_secret(*entry);
}

}  // namespace
}  // namespace kw::settings
