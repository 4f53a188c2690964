/*
 * Tests for how API key values are classified by prefix, how DPAPI markers are opened (strict
 * Base64, then a replaceable unprotect step, then a UTF-8 check), and how keyring markers resolve
 * against the Secret Service when keys are read or migrated. KeyFileTest gives each test a fresh
 * temporary home. KeyStoreTest adds Secret Service access and records every entry name it hands
 * out, so TearDown can delete those entries. Cases that need a bus without a Secret Service, or a
 * locked keyring, are DISABLED_ tests. The parent test runs them in a child process started by
 * spawn_self with a rewritten DBUS_SESSION_BUS_ADDRESS, then checks only the child's exit status.
 */
#include "settings/key_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "settings/base64.hpp"
#include "settings/credential_store.hpp"
#include "settings/default_settings.hpp"
#include "settings/dpapi.hpp"
#include "support/desktop_bus.hpp"
#include "support/temp_home.hpp"
#include "unit/settings/settings_test_support.hpp"

namespace kw::settings {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// Exact reason text reported for an absent entry. entry_exists and the missing-entry test compare
// whole error strings against it, so any change in wording breaks them.
constexpr const char* kNoEntryText = "no matching entry in the Secret Service";

// ---- Value forms ------------------------------------------------------------

TEST(KeyForms, AreTestedByExactBytePrefixes) {
  struct Case {
    std::string_view value;
    KeyForm form;
    std::string_view rest;
  };
  // Matching is case-sensitive and anchored at byte 0, so "Keyring:" or a leading space gives
  // Plaintext. A marker with nothing after the colon still counts as a marker. Only the first
  // prefix is stripped, so "keyring:dpapi:x" keeps "dpapi:x" as its rest. For Plaintext, rest is
  // the whole value.
  const Case table[] = {
      {"keyring:entry", KeyForm::CredentialMarker, "entry"},
      {"keyring:", KeyForm::CredentialMarker, ""},
      {"keyring:dpapi:x", KeyForm::CredentialMarker, "dpapi:x"},
      {"dpapi:QUJD", KeyForm::DpapiMarker, "QUJD"},
      {"dpapi:", KeyForm::DpapiMarker, ""},
      {"dpapi:keyring:x", KeyForm::DpapiMarker, "keyring:x"},
      {"Keyring:entry", KeyForm::Plaintext, "Keyring:entry"},
      {"KEYRING:entry", KeyForm::Plaintext, "KEYRING:entry"},
      {"keyringentry", KeyForm::Plaintext, "keyringentry"},
      {"keyring", KeyForm::Plaintext, "keyring"},
      {"DPAPI:QUJD", KeyForm::Plaintext, "DPAPI:QUJD"},
      {"dpapi", KeyForm::Plaintext, "dpapi"},
      {"dpap", KeyForm::Plaintext, "dpap"},
      {" keyring:x", KeyForm::Plaintext, " keyring:x"},
      {"sk-live-123", KeyForm::Plaintext, "sk-live-123"},
      {"", KeyForm::Plaintext, ""},
  };
  for (const Case& c : table) {
    // One test body covers every row, so the trace labels any failure with the value that caused
    // it.
    SCOPED_TRACE(c.value);
    const KeyValue key = classify_key(c.value);
    EXPECT_EQ(key.form, c.form);
    EXPECT_EQ(key.rest, c.rest);
  }
}

TEST(AdhocEntryName, CountsNanosecondsSince1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point at;
    std::string_view name;
  };
  // The name is "_adhoc_" followed by the nanoseconds since the system_clock epoch. For example, 1
  // s + 500 ns gives 1000000000 + 500 = 1000000500. A time before the epoch gives 0, not a
  // negative count.
  const Case table[] = {
      {epoch, "_adhoc_0"},
      {epoch - seconds(5), "_adhoc_0"},
      {epoch + nanoseconds(7), "_adhoc_7"},
      {epoch + seconds(1) + nanoseconds(500), "_adhoc_1000000500"},
      {epoch + seconds(1700000000) + nanoseconds(123456789), "_adhoc_1700000000123456789"},
  };
  for (const Case& c : table) EXPECT_EQ(adhoc_entry_name(c.at), c.name);
}

// ---- Base64 and the unprotect step ---------------------------------------------

TEST(StrictBase64, DecodesOnlyCanonicalStandardText) {
  struct Good {
    std::string_view text;
    std::string_view bytes;
  };
  // Only padded, standard-alphabet text decodes. The empty string decodes to no bytes. "+/+/"
  // covers the alphabet's two symbols that are not letters or digits.
  const Good good[] = {{"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
                       {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xFB\xFF\xBF"}};
  for (const Good& g : good) {
    auto decoded = decode_base64(g.text);
    ASSERT_TRUE(decoded) << g.text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), g.bytes);
  }
  // Rejected inputs are: missing or excess padding, padding in the middle or followed by more
  // data, trailing bits that are not zero ("Zh==", "Zm9="), URL-safe '-' and '_', and any
  // whitespace or newline.
  const std::string_view bad[] = {"Zg",       "Zg=",    "Zm9",  "Zh==", "Zm9=", "Z===",  "====",
                                  "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "Zg=A", " Zm9v", "Zm9v===="};
  for (std::string_view text : bad) EXPECT_FALSE(decode_base64(text)) << text;
}

// Puts in an unprotect step for the life of the object.
class UnprotectStepFor {
 public:
  // replace_unprotect_step installs the new step and returns the one it replaced. The destructor
  // puts that one back, so overrides nest, and a failing ASSERT still restores the step.
  explicit UnprotectStepFor(UnprotectStep step) : previous_(replace_unprotect_step(step)) {}
  // Copying is deleted so the saved step is restored exactly once.
  UnprotectStepFor(const UnprotectStepFor&) = delete;
  UnprotectStepFor& operator=(const UnprotectStepFor&) = delete;
  ~UnprotectStepFor() { replace_unprotect_step(previous_); }

 private:
  UnprotectStep previous_;
};

// Stands in for a blob that opens: its clear content is the blob reversed.
std::optional<std::vector<std::uint8_t>> reversing_step(std::span<const std::uint8_t> blob) {
  // This step never returns nullopt, so any Base64 that decodes will open. The UTF-8 check that
  // follows is the only stage that can still fail.
  return std::vector<std::uint8_t>(blob.rbegin(), blob.rend());
}

TEST(DpapiDecrypt, RunsBase64ThenTheUnprotectStepThenUtf8) {
  // Base64 of "yek-terces" (the reversed clear text) and of bytes that are no UTF-8.
  const std::string reversed_key = "eWVrLXRlcmNlcw==";
  const std::string not_utf8 = "gP8=";  // 0x80 0xFF

  // With the built-in step in place, this blob fails to open and gives the fixed
  // CryptUnprotectData text.
  auto built_in = dpapi_decrypt(reversed_key);
  ASSERT_FALSE(built_in);
  EXPECT_EQ(built_in.error(), "DPAPI CryptUnprotectData failed");

  // Base64 errors carry their own prefix, which tells them apart from failures of the unprotect
  // step.
  auto bad = dpapi_decrypt("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Base64 decode error: ")) << bad.error();

  // From here to the end of the test the reversing step is active, so the Base64 above opens to
  // "secret-key".
  UnprotectStepFor step(reversing_step);
  auto opened = dpapi_decrypt(reversed_key);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "secret-key");

  // The bytes 0x80 0xFF reverse to 0xFF 0x80, which is still not UTF-8, so the third stage rejects
  // them.
  auto garbled = dpapi_decrypt(not_utf8);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("UTF-8 decode error: ")) << garbled.error();

  // With the "dpapi:" prefix, decrypt_dpapi gives the same clear text as dpapi_decrypt does on the
  // bare Base64.
  auto through_command = decrypt_dpapi("dpapi:" + reversed_key);
  ASSERT_TRUE(through_command) << through_command.error();
  EXPECT_EQ(*through_command, "secret-key");
}

TEST(DecryptDpapi, AnswersPlaintextUnchangedAndPassesMarkerErrorsOn) {
  // Values that classify as Plaintext, including the empty string and near-miss prefixes, come
  // back unchanged and never fail.
  for (std::string_view plain : {"", "sk-123", "Keyring:x", "dpap"}) {
    auto same = decrypt_dpapi(plain);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, plain);
  }
  auto bad = decrypt_dpapi("dpapi:%%%%");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Base64 decode error: ")) << bad.error();
  // This marker has valid Base64 but no override is active here, so it reaches the built-in step
  // and fails there.
  auto unopened = decrypt_dpapi("dpapi:QUJD");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), "DPAPI CryptUnprotectData failed");
}

// ---- Everything that needs the settings file and the Secret Service -------------

// Tests that need a settings file but no Secret Service.
class KeyFileTest : public ::testing::Test {
 protected:
  // The settings file inside this test's own home, so no file carries over between tests.
  fs::path file() const { return test::settings_file_of(home_.path()); }

  test::TempHome home_;
};

// Tests against the real Secret Service: they fail when it does not answer.
class KeyStoreTest : public KeyFileTest {
 protected:
  // The test is skipped, not failed, when no bus address is set. Once an address is present, a
  // Secret Service that does not answer makes the tests fail.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "NOT RUN: DBUS_SESSION_BUS_ADDRESS is unset, so there is no Secret Service to test against; "
                      "run scripts/test (its own D-Bus session with an unlocked gnome-keyring)";
  }

  void TearDown() override {
    // Every recorded name is deleted and failures are ignored, because some names were never
    // stored or were already removed by a migration.
    for (const std::string& name : created_) {
      if (auto entry = credential_entry(CREDENTIAL_SERVICE, name)) (void)delete_secret(*entry);
    }
  }

  // An entry name no other test (or parallel test process) uses.
  std::string unique_name(std::string_view what) {
    // The counter is shared by all fixtures in the process. Together with the process id it keeps
    // names apart across tests and across parallel processes using one keyring, e.g.
    // "kw-test-4711-3-live".
    static std::atomic<int> counter{0};
    std::string name =
        "kw-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::string(what);
    // The name is recorded before any entry exists, so TearDown also covers entries that store
    // creates later.
    created_.push_back(name);
    return name;
  }

  // Stores a secret directly in the Secret Service under our service name.
  void store(const std::string& name, std::string_view secret) {
    // Given a name, encrypt_dpapi stores the secret in the keyring and answers the marker
    // "keyring:<name>" instead of Base64.
    auto marker = encrypt_dpapi(secret, name);
    ASSERT_TRUE(marker) << marker.error();
    ASSERT_EQ(*marker, "keyring:" + name);
  }

  bool entry_exists(const std::string& name) {
    auto secret = read_credential(name);
    // Any failure other than the no-entry text fails the test, so a keyring that cannot answer is
    // never taken for a missing entry.
    if (!secret) {
      EXPECT_EQ(secret.error(), "Keyring retrieve error for " + name + ": " + kNoEntryText);
    }
    return secret.has_value();
  }

  void write_settings(const json& document) const { write_bytes(file(), document.dump(2)); }

  std::vector<std::string> created_;
};

TEST_F(KeyStoreTest, EncryptWithoutANameMakesTwoAdhocEntriesThatBothResolve) {
  auto first = encrypt_dpapi("first-key", std::nullopt);
  auto second = encrypt_dpapi("second-key", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // substr(8) drops the 8 bytes of "keyring:", leaving the adhoc entry name for TearDown to
  // delete.
  created_.push_back(first->substr(8));
  created_.push_back(second->substr(8));
  EXPECT_TRUE(first->starts_with("keyring:_adhoc_")) << *first;
  EXPECT_TRUE(second->starts_with("keyring:_adhoc_")) << *second;
  // The two names differ because each comes from a nanosecond timestamp.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(decrypt_dpapi(*first).value_or("?"), "first-key");
  EXPECT_EQ(decrypt_dpapi(*second).value_or("?"), "second-key");
  // Encrypting without a name touches only the keyring.
  EXPECT_FALSE(fs::exists(file())) << "the settings file is not touched";
}

TEST_F(KeyStoreTest, EncryptWithAnExistingNameReplacesItsSecret) {
  const std::string name = unique_name("replace");
  store(name, "old");
  // Storing again under the same name replaces the secret. The multi-byte UTF-8 "é" survives the
  // round trip.
  store(name, "new \xC3\xA9 key");
  EXPECT_EQ(read_credential(name).value_or("?"), "new \xC3\xA9 key");
  EXPECT_EQ(decrypt_dpapi("keyring:" + name).value_or("?"), "new \xC3\xA9 key");
}

TEST_F(KeyStoreTest, MissingEntriesAndUnusableNamesAnswerTheirTexts) {
  const std::string name = unique_name("missing");
  auto missing = read_credential(name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Keyring retrieve error for " + name + ": " + kNoEntryText);
  auto through_command = decrypt_dpapi("keyring:" + name);
  ASSERT_FALSE(through_command);
  // The marker path passes on read_credential's error word for word.
  EXPECT_EQ(through_command.error(), missing.error());

  // A name with an embedded NUL (length 3) is refused with an entry error, which differs from the
  // retrieve error of a missing entry. encrypt_dpapi refuses it with the same text.
  const std::string with_nul("a\0b", 3);
  auto unusable = read_credential(with_nul);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), "Keyring entry error for " + with_nul + ": the entry name contains a NUL character");
  auto not_stored = encrypt_dpapi("x", with_nul);
  ASSERT_FALSE(not_stored);
  EXPECT_EQ(not_stored.error(), unusable.error());
}

TEST_F(KeyStoreTest, DecryptedKeysResolveEachFormAndAlwaysHaveFourTexts) {
  const std::string live = unique_name("live");
  const std::string gone = unique_name("gone");
  store(live, "live-secret");
  // The four key fields each hold a different state: a live entry, a missing entry, undecodable
  // dpapi text, and a value that is not a string.
  json settings = json::parse(DEFAULT_SETTINGS);
  settings["gemini_api_key"] = "keyring:" + live;
  settings["openai_api_key"] = "keyring:" + gone;
  settings["anthropic_api_key"] = "dpapi:!!";
  settings["openrouter_api_key"] = 42;
  write_settings(settings);
  const std::string before = read_bytes(file());

  auto keys = get_decrypted_api_keys();
  ASSERT_TRUE(keys) << keys.error();
  // Unresolvable markers come back as their stored text, and a value that is not a string becomes
  // "". The result holds exactly the four key fields and nothing else from the document.
  EXPECT_EQ(*keys, json::object({{"gemini_api_key", "live-secret"},
                                 {"openai_api_key", "keyring:" + gone},
                                 {"anthropic_api_key", "dpapi:!!"},
                                 {"openrouter_api_key", ""}}));
  // Comparing the serialized text also pins the member order to sorted names.
  EXPECT_EQ(keys->dump(), R"({"anthropic_api_key":"dpapi:!!","gemini_api_key":"live-secret","openai_api_key":)"
                          R"("keyring:)" +
                              gone + R"(","openrouter_api_key":""})");
  EXPECT_EQ(read_bytes(file()), before) << "reading never writes";
  EXPECT_TRUE(entry_exists(live)) << "reading never deletes";
}

TEST_F(KeyFileTest, DecryptedKeysOfOddDocuments) {
  struct Case {
    std::string_view content;
    json keys;
  };
  // Whatever the document holds, the answer has all four key fields. A key that is missing, null,
  // an array or any other non-string becomes "".
  const json empty_keys = json::object(
      {{"gemini_api_key", ""}, {"openai_api_key", ""}, {"anthropic_api_key", ""}, {"openrouter_api_key", ""}});
  // Roots that are not objects, such as an array or a string, still give all-empty keys instead of
  // an error. Only the migration rejects them.
  const Case table[] = {
      {"[1, 2]", empty_keys},
      {"\"text\"", empty_keys},
      {"{}", empty_keys},
      {R"({"gemini_api_key": null, "openai_api_key": ["keyring:x"], "anthropic_api_key": "plain"})",
       json::object({{"gemini_api_key", ""},
                     {"openai_api_key", ""},
                     {"anthropic_api_key", "plain"},
                     {"openrouter_api_key", ""}})},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.content);
    write_bytes(file(), c.content);
    auto keys = get_decrypted_api_keys();
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, c.keys);
  }
  // Text that does not parse is an error with the "JSON parse error: " prefix, not a set of empty
  // keys.
  write_bytes(file(), "{ broken");
  auto broken = get_decrypted_api_keys();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("JSON parse error: ")) << broken.error();
  // Saved as Latin-1 ("é" as the one byte 0xE9): refused, neither the file
  // nor its keys are touched, and no migration writes over it.
  const std::string latin1 = "{\"gemini_api_key\": \"caf\xE9\", \"version\": 1}";
  write_bytes(file(), latin1);
  auto garbled = get_decrypted_api_keys();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("Failed to read settings: invalid UTF-8")) << garbled.error();
  auto migrated = migrate_keys_to_plaintext();
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().starts_with("Failed to read settings: invalid UTF-8")) << migrated.error();
  EXPECT_EQ(read_bytes(file()), latin1);
  // A missing file is a read error, and reading does not create a default file in its place.
  fs::remove(file());
  auto missing = get_decrypted_api_keys();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read settings: ")) << missing.error();
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeyFileTest, MigrationWithoutMarkersLeavesTheFileByteForByte) {
  // The second document has a non-string key, a case-sensitive near-miss "Keyring:x", and an extra
  // member. None of these is a marker.
  for (std::string_view content :
       {DEFAULT_SETTINGS, std::string_view(R"({"gemini_api_key": 7, "openai_api_key": "Keyring:x", "z": 1})")}) {
    write_bytes(file(), content);
    // Capturing stderr shows that migration prints nothing when there is nothing to act on.
    testing::internal::CaptureStderr();
    auto migrated = migrate_keys_to_plaintext();
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(migrated) << migrated.error();
    // With no marker to act on, the file is not rewritten, so its formatting stays exactly as
    // written.
    EXPECT_EQ(read_bytes(file()), content);
    EXPECT_EQ(warnings, "");
  }
}

TEST_F(KeyStoreTest, MigrationResolvesLiveMarkersAndClearsDeadOnes) {
  const std::string live = unique_name("live");
  const std::string gone = unique_name("gone");
  const std::string untouched = unique_name("untouched");
  store(live, "live-secret");
  store(untouched, "kept");
  json settings = json::parse(DEFAULT_SETTINGS);
  settings["gemini_api_key"] = "keyring:" + live;
  settings["openai_api_key"] = "keyring:" + gone;
  settings["anthropic_api_key"] = "dpapi:not base64";
  settings["openrouter_api_key"] = "sk-or-plain";
  // A member that is not a key, which migration must carry through unchanged.
  settings["away_mode"] = json::object({{"enabled", true}});
  // The file is written with four-space indentation, so a rewrite shows up by its two-space form.
  write_bytes(file(), settings.dump(4));

  // Before the migration, the unresolvable marker is answered as it stands.
  EXPECT_EQ(get_decrypted_api_keys().value_or(json())["openai_api_key"], "keyring:" + gone);

  testing::internal::CaptureStderr();
  auto migrated = migrate_keys_to_plaintext();
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(migrated) << migrated.error();
  // One line is printed for each cleared marker. The resolved field and the plaintext field print
  // nothing.
  EXPECT_EQ(warnings,
            "Warning: keyring entry for openai_api_key is gone, clearing marker\n"
            "Warning: DPAPI decrypt failed for anthropic_api_key, clearing marker\n");

  json expected = settings;
  expected["gemini_api_key"] = "live-secret";
  expected["openai_api_key"] = "";
  expected["anthropic_api_key"] = "";
  EXPECT_EQ(read_bytes(file()), expected.dump(2)) << "the rewritten form, members in name order";
  // The rewritten file has mode 0600.
  EXPECT_EQ(test::mode_of(file()), 0600u);
  // The resolved entry is deleted. The failed-write test below shows this only happens once the
  // new file has been written.
  EXPECT_FALSE(entry_exists(live)) << "a resolved entry is deleted";
  EXPECT_TRUE(entry_exists(untouched)) << "entries no marker names stay";
}

TEST_F(KeyFileTest, MigrationOpensDpapiMarkersThroughTheUnprotectStep) {
  // Migration opens dpapi markers through the same replaceable step that dpapi_decrypt uses.
  UnprotectStepFor step(reversing_step);
  json settings = json::parse(DEFAULT_SETTINGS);
  settings["openrouter_api_key"] = "dpapi:eWVrLXRlcmNlcw==";
  write_bytes(file(), settings.dump(2));
  ASSERT_TRUE(migrate_keys_to_plaintext());
  EXPECT_EQ(json::parse(read_bytes(file()))["openrouter_api_key"], "secret-key");
}

TEST_F(KeyFileTest, MigrationOfARootThatIsNoObjectFails) {
  write_bytes(file(), "[\"keyring:x\"]");
  // Unlike get_decrypted_api_keys, migration needs an object root, and it fails without writing.
  auto migrated = migrate_keys_to_plaintext();
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error(), "Settings is not an object");
  EXPECT_EQ(read_bytes(file()), "[\"keyring:x\"]");
}

TEST_F(KeyStoreTest, FailedMigrationWriteKeepsTheCredentialEntryAndTheFile) {
  const std::string live = unique_name("kept-on-failure");
  store(live, "live-secret");
  json settings = json::parse(DEFAULT_SETTINGS);
  settings["gemini_api_key"] = "keyring:" + live;
  // The 2048-byte padding pushes the rewritten document past the 1024-byte limit set below.
  settings["padding"] = std::string(2048, 'p');
  const std::string content = settings.dump(2);
  write_bytes(file(), content);
  {
    // While the limit is in force, the write fails with EFBIG (error 27 on Linux). The error text
    // carries the OS code.
    test::FileSizeLimit limit(1024);
    auto migrated = migrate_keys_to_plaintext();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), "Write error: File too large (os error 27)");
  }
  // After the failed write, the original bytes remain, the entry is kept, and no stray file is
  // left beside settings.json.
  EXPECT_EQ(read_bytes(file()), content);
  EXPECT_TRUE(entry_exists(live)) << "the key must not be lost";
  EXPECT_TRUE(test::other_files(file().parent_path(), "settings.json").empty());

  // Once the limit's scope has ended, the same migration succeeds and only then deletes the entry.
  ASSERT_TRUE(migrate_keys_to_plaintext());
  EXPECT_EQ(json::parse(read_bytes(file()))["gemini_api_key"], "live-secret");
  EXPECT_FALSE(entry_exists(live));
}

// ---- Without a Secret Service ------------------------------------------------------

// A fresh temporary directory named after `prefix`.
fs::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer from data().
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Kills a daemon started for a test and removes its directory.
void stop_daemon(platform::ChildProcess& daemon, const fs::path& dir) {
  // Waiting reaps the killed child. remove_all with an error_code does not throw, so a destructor
  // can call this function.
  platform::kill_tree(daemon.pid());
  (void)daemon.wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Child side: runs where the session bus has no Secret Service.
TEST(KeyStoreWithoutService, DISABLED_FailsWithTheEntryTextAndMigrationKeepsTheMarkers) {
  test::TempHome home;
  const fs::path file = test::settings_file_of(home.path());
  // With no Secret Service, storing and reading fail with an entry error, not the retrieve error
  // of a missing entry.
  auto stored = encrypt_dpapi("key", std::string("name"));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("Keyring entry error for name: ")) << stored.error();
  auto read = read_credential("name");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Keyring entry error for name: ")) << read.error();
  const std::string reason = read.error();
  // All keyring fields that cannot be read share one warning line that lists them, ending with the
  // read error.
  const std::string kept =
      "Warning: keyring could not be read for gemini_api_key, openai_api_key, marker kept for "
      "the next start: " +
      reason + "\n";

  // Keyring markers only: the file is not written at all.
  json settings = json::parse(DEFAULT_SETTINGS);
  settings["gemini_api_key"] = "keyring:name";
  settings["openai_api_key"] = "keyring:other";
  const std::string markers_only = settings.dump(4);
  write_bytes(file, markers_only);
  EXPECT_EQ(get_decrypted_api_keys().value_or(json())["gemini_api_key"], "keyring:name");
  testing::internal::CaptureStderr();
  // Migration still succeeds. The unreadable markers are only reported, and the file keeps its
  // four-space bytes.
  ASSERT_TRUE(migrate_keys_to_plaintext());
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, kept);
  EXPECT_EQ(read_bytes(file), markers_only);

  // With a marker that is resolved or cleared, the rewrite keeps the keyring markers.
  settings["anthropic_api_key"] = "dpapi:not base64";
  write_bytes(file, settings.dump(4));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(migrate_keys_to_plaintext());
  warnings = testing::internal::GetCapturedStderr();
  // The dpapi warning is printed before the line for the kept keyring markers.
  EXPECT_EQ(warnings, "Warning: DPAPI decrypt failed for anthropic_api_key, clearing marker\n" + kept);
  json expected = settings;
  expected["anthropic_api_key"] = "";
  // The rewrite clears only the dpapi marker and keeps both keyring markers as written.
  EXPECT_EQ(read_bytes(file), expected.dump(2));
}

TEST(KeyStoreWithoutService, MigrationKeepsMarkersWhenTheKeyringCannotAnswer) {
  auto bus = test::PrivateBus::start();  // no service can be started on it, a Secret Service neither
  ASSERT_TRUE(bus) << bus.error();
  struct Case {
    const char* what;
    std::string address;
  };
  // There are two ways to have no Secret Service: no bus at all, or a bus with none on it. The
  // child must pass in both.
  const Case table[] = {
      {"an address that leads nowhere", "unix:path=/nonexistent/kw-test-bus"},
      {"a session bus without a Secret Service", bus->address()},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    // Only the DISABLED_ tests of this suite run in the child, with the bus address overridden.
    // This process's environment is left unchanged.
    auto child = test::spawn_self("KeyStoreWithoutService.DISABLED_*", {{"DBUS_SESSION_BUS_ADDRESS", c.address}});
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error();
    // Exit status 0 means every child test passed.
    EXPECT_EQ(*status, 0) << "the child's tests failed (its report is on standard error)";
  }
}

// A keyring daemon of the test's own on a bus without services: its login
// collection is unlocked at start, and once locked it cannot be unlocked again
// (no prompt can be shown there). Killed with the object.
class KeyringWithoutPrompt {
 public:
  explicit KeyringWithoutPrompt(const test::PrivateBus& bus) : bus_(bus) {
    // Private runtime and data directories keep this daemon's files apart from any other keyring.
    dir_ = make_temp_dir("kw-keyring");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "data" / "keyrings");
    // With --unlock the daemon reads the password from standard input, so the file is opened and
    // passed in as stdin.
    write_bytes(dir_ / "password", "kw-test-password\n");
    platform::UniqueFd password(::open((dir_ / "password").c_str(), O_RDONLY | O_CLOEXEC));
    platform::SpawnOptions options;
    options.program = "gnome-keyring-daemon";
    options.args = {"--foreground", "--unlock", "--components=secrets"};
    options.env = env();
    options.in = platform::StreamSpec::file(password.get());
    options.out = platform::StreamSpec::null();
    options.err = platform::StreamSpec::null();
    auto daemon = platform::spawn(options);
    // The constructor throws, so a test that cannot start the daemon fails before any child is
    // spawned.
    if (!daemon) throw std::runtime_error("cannot start gnome-keyring-daemon: " + daemon.error());
    daemon_ = std::move(*daemon);
  }
  KeyringWithoutPrompt(const KeyringWithoutPrompt&) = delete;
  KeyringWithoutPrompt& operator=(const KeyringWithoutPrompt&) = delete;
  ~KeyringWithoutPrompt() { stop_daemon(daemon_, dir_); }
  // The same variables go to both the daemon and the child test, so both use this private bus and
  // these directories.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}};
  }

 private:
  // A reference is held, so the bus must outlive this object.
  const test::PrivateBus& bus_;
  fs::path dir_;
  platform::ChildProcess daemon_;
};

// Child side: runs against the keyring above.
TEST(KeyStoreWithLockedKeyring, DISABLED_MigrationClearsOnlyTheMarkerOfAMissingEntry) {
  test::TempHome home;
  const fs::path file = test::settings_file_of(home.path());
  // The daemon may still be starting.
  Result<std::string> stored = fail("not tried");
  for (int attempt = 0; attempt < 100 && !stored; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stored = encrypt_dpapi("locked-secret", std::string("locked-entry"));
  }
  ASSERT_TRUE(stored) << stored.error();
  // This locks the login collection through the Secret Service's Lock method. With no prompt
  // available, later reads of locked-entry cannot unlock it.
  platform::SpawnOptions lock;
  lock.program = "gdbus";
  lock.args = {"call",
               "--session",
               "--dest",
               "org.freedesktop.secrets",
               "--object-path",
               "/org/freedesktop/secrets",
               "--method",
               "org.freedesktop.Secret.Service.Lock",
               "['/org/freedesktop/secrets/collection/login']"};
  lock.out = platform::StreamSpec::null();
  auto locker = platform::spawn(lock);
  ASSERT_TRUE(locker) << locker.error();
  ASSERT_EQ(locker->wait().value_or(-1), 0) << "the login collection could not be locked";

  json settings = json::parse(DEFAULT_SETTINGS);
  settings["gemini_api_key"] = "keyring:locked-entry";
  settings["openai_api_key"] = "keyring:missing-entry";
  write_bytes(file, settings.dump(4));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(migrate_keys_to_plaintext());
  // The missing entry's marker is cleared. The locked entry's marker is kept with its reason.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: keyring entry for openai_api_key is gone, clearing marker\n"
            "Warning: keyring could not be read for gemini_api_key, marker kept for the next start: Keyring retrieve "
            "error for locked-entry: the entry is locked in the Secret Service and was not unlocked\n");
  json expected = settings;
  expected["openai_api_key"] = "";
  EXPECT_EQ(read_bytes(file), expected.dump(2));
}

TEST(KeyStoreWithLockedKeyring, MigrationKeepsTheMarkerOfAnEntryThatStaysLocked) {
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error();
  KeyringWithoutPrompt keyring(*bus);
  // keyring.env() carries the private bus, so the child talks to this daemon.
  auto child = test::spawn_self("KeyStoreWithLockedKeyring.DISABLED_*", keyring.env());
  auto status = child.wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << "the child's tests failed (its report is on standard error)";
}

}  // namespace
}  // namespace kw::settings
