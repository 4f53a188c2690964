/*
 * Checks the settings-file functions against a temporary home. It covers the default text and its
 * parsed form, where the file lives, how a load creates the file or replaces an unusable one with
 * the defaults, how a save validates and writes members in name order, and the error text each
 * operation reports. The SettingsFileTest fixture gives each test a fresh TempHome and derives the
 * data directory and settings file from it through the shared helpers, so the functions under test
 * and the assertions look at the same paths. Tests that poison the settings lock, or that switch
 * to a user without a password entry, run in forked children that report back only through an exit
 * code.
 */
#include "settings/settings_file.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "settings/default_settings.hpp"
#include "support/temp_home.hpp"
#include "unit/settings/settings_test_support.hpp"

namespace kw::settings {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// The one validation message that save_settings returns for every rejected document; the tests
// compare the whole text, so any rewording fails them.
constexpr const char* kValidationText =
    "Settings must contain keys: version (number), restricted_paths (array), forbidden_commands (array)";

// The value that load_settings and reset_settings must return, written out member by member as a
// copy independent of the embedded default text, so a change to that text fails the comparison.
json expected_defaults() {
  return json::object({
      {"version", 1},
      {"gemini_api_key", ""},
      {"openai_api_key", ""},
      {"anthropic_api_key", ""},
      {"openrouter_api_key", ""},
      {"conversation_system_prompt", ""},
      {"execution_system_prompt", ""},
      {"restricted_paths", json::array({"/root", "/etc/shadow", "/etc/passwd", "C:\\Windows", "C:\\Windows\\System32",
                                        "C:\\Windows\\SysWOW64"})},
      {"forbidden_commands", json::array({"rm -rf /", "mkfs", "dd if=", "format C:", "del /f /s /q C:\\"})},
      {"keep_host_awake", false},
      {"destructive_patterns", json::array({"rm",
                                            "rmdir",
                                            "del",
                                            "deltree",
                                            "rd",
                                            "erase",
                                            "mv",
                                            "kill",
                                            "killall",
                                            "pkill",
                                            "taskkill",
                                            "shutdown",
                                            "halt",
                                            "reboot",
                                            "poweroff",
                                            "format",
                                            "mkfs",
                                            "fdisk",
                                            "dd",
                                            "DROP TABLE",
                                            "DROP DATABASE",
                                            "TRUNCATE",
                                            "remove-item",
                                            "move-item",
                                            "stop-process",
                                            "restart-computer",
                                            "stop-computer",
                                            "clear-content",
                                            "clear-item"})},
  });
}

// Smallest document that passes save validation: a numeric version and the two required arrays,
// both empty.
json minimal_settings() {
  return json::object({{"version", 1}, {"restricted_paths", json::array()}, {"forbidden_commands", json::array()}});
}

// Turns a Result into text for the forked checks: the error when the call failed, or a marker that
// can never equal an expected error, so a call that wrongly succeeds still counts as unexpected.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error();
}

// For forked children, which cannot report through the test framework: how
// many of `errors` differ from `expected` (each one printed).
int count_other_texts(const std::string& expected, std::initializer_list<std::string> errors) {
  int other = 0;
  for (const std::string& error : errors) {
    // Matching texts are skipped; each other one is printed because a forked child's test failures
    // never reach the parent, and the returned count becomes the child's exit code.
    if (error == expected) continue;
    std::cerr << "unexpected: " << error << "\n";
    ++other;
  }
  return other;
}

// Each test gets its own empty home, so a test that writes nothing finds neither the data
// directory nor the settings file.
class SettingsFileTest : public ::testing::Test {
 protected:
  fs::path dir() const { return test::data_dir_of(home_.path()); }
  fs::path file() const { return test::settings_file_of(home_.path()); }
  void write_file(std::string_view bytes) const { write_bytes(file(), bytes); }
  std::string file_bytes() const { return read_bytes(file()); }

  test::TempHome home_;
};

// Pins the shape of the embedded default text: total size, newline count, no carriage returns and
// a closing brace with no newline after it. It then spot-checks chosen lines and compares the
// parsed value with expected_defaults.
TEST(DefaultSettingsText, HasTheFixedSizeLinesAndContent) {
  EXPECT_EQ(DEFAULT_SETTINGS.size(), 876u);
  EXPECT_EQ(std::count(DEFAULT_SETTINGS.begin(), DEFAULT_SETTINGS.end(), '\n'), 34);
  EXPECT_EQ(DEFAULT_SETTINGS.find('\r'), std::string_view::npos);
  EXPECT_EQ(DEFAULT_SETTINGS.back(), '}');

  std::vector<std::string_view> lines;
  // Splits on newlines; the last piece has no newline after it, so 34 newlines yield 35 pieces,
  // which the ASSERT below must confirm before the table indexes into them.
  for (std::string_view rest = DEFAULT_SETTINGS;;) {
    auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 35u);
  struct Line {
    std::size_t number;
    std::string_view text;
  };
  // Only some lines are checked, by 1-based number; backslashes appear doubled because both the
  // C++ literal and the JSON text escape them.
  const Line table[] = {
      {1, "{"},
      {2, "  \"version\": 1,"},
      {13, "    \"C:\\\\Windows\","},
      {22, "    \"del /f /s /q C:\\\\\""},
      {24, "  \"keep_host_awake\": false,"},
      {26, "    \"rm\", \"rmdir\", \"del\", \"deltree\", \"rd\", \"erase\","},
      {27, "    \"mv\","},
      {33, "    \"restart-computer\", \"stop-computer\", \"clear-content\", \"clear-item\""},
      {34, "  ]"},
      {35, "}"},
  };
  // Subtracting 1 turns the line number into an index, and streaming the number names the line
  // that differs.
  for (const Line& line : table) EXPECT_EQ(lines[line.number - 1], line.text) << "line " << line.number;

  const json parsed = json::parse(DEFAULT_SETTINGS);
  EXPECT_EQ(parsed, expected_defaults());
  // Matches the 29 entries of destructive_patterns in expected_defaults.
  EXPECT_EQ(parsed["destructive_patterns"].size(), 29u);
}

// The returned path must equal the one the shared helpers build under the fixture's home.
TEST_F(SettingsFileTest, PathIsInTheDataDirectoryOfHome) {
  auto path = settings_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file());
  EXPECT_FALSE(fs::exists(dir())) << "the path lookup creates nothing";
}

TEST_F(SettingsFileTest, FirstLoadInAnEmptyHomeWritesTheDefaultBytesOwnerOnly) {
  struct Case {
    mode_t umask;
  };
  // The umasks range from none to 0277, which also masks owner write. The directory must still
  // come out 0700 and the file 0600, so the load must set both modes whatever the umask. The
  // directory is removed first so every pass is a true first load.
  for (Case c : {Case{0000}, Case{0022}, Case{0077}, Case{0277}}) {
    SCOPED_TRACE(c.umask);
    fs::remove_all(dir());
    // The old umask is restored straight after the call, before any assertion can stop the test
    // and leave it changed.
    const mode_t saved = ::umask(c.umask);
    auto loaded = load_settings();
    ::umask(saved);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, expected_defaults());
    // The file must hold the embedded text byte for byte, not merely parse to the same value.
    EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
    EXPECT_EQ(test::mode_of(dir()), 0700u);
    EXPECT_EQ(test::mode_of(file()), 0600u);
    // Only settings.json may remain, so whatever temporary the write uses must be gone afterwards.
    EXPECT_TRUE(test::other_files(dir(), "settings.json").empty());
  }
}

TEST_F(SettingsFileTest, EnsureCreatesOnlyAMissingFile) {
  ASSERT_TRUE(ensure_settings_file());
  EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
  EXPECT_EQ(test::mode_of(file()), 0600u);

  // Content that a load would replace is kept here, which separates ensure_settings_file from
  // load_settings.
  write_file("not json at all");
  ASSERT_TRUE(ensure_settings_file());
  EXPECT_EQ(file_bytes(), "not json at all") << "an existing file is never examined";
}

TEST_F(SettingsFileTest, UnusableDocumentsAreReplacedByTheDefaults) {
  // Each entry is unusable for a different reason. Each one must be overwritten with the default
  // text and loaded as the defaults, instead of making the load fail.
  const std::string_view table[] = {
      "{",                                                      // does not parse
      "",                                                       // empty file
      "[1, 2, 3]",                                              // array root
      "\"text\"",                                               // text root
      R"({"restricted_paths": [], "forbidden_commands": []})",  // no version
      R"({"version": 1, "forbidden_commands": []})",            // no restricted_paths
      R"({"version": 1, "restricted_paths": []})",              // no forbidden_commands
      "{\"version\": 1} trailing",                              // trailing text
  };
  for (std::string_view content : table) {
    SCOPED_TRACE(content);
    write_file(content);
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, expected_defaults());
    EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
    EXPECT_EQ(test::mode_of(file()), 0600u);
  }
}

TEST_F(SettingsFileTest, OnlyThePresenceOfTheRequiredMembersIsTested) {
  // Presence of version, restricted_paths and forbidden_commands is enough for a load, whatever
  // their types. Extra members of any type are kept.
  const std::string_view table[] = {
      R"({"version": "1", "restricted_paths": [], "forbidden_commands": [], "x": {"b": 2, "a": 1}})",
      R"({"version": null, "restricted_paths": null, "forbidden_commands": null})",
      R"({"version": 1, "restricted_paths": "", "forbidden_commands": {}, "gemini_api_key": 5})",
  };
  for (std::string_view content : table) {
    SCOPED_TRACE(content);
    write_file(content);
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    // The returned value is the parsed file itself, with members and types as written.
    EXPECT_EQ(*loaded, json::parse(content));
    EXPECT_EQ(file_bytes(), content) << "a loadable file is not rewritten";
  }
}

TEST_F(SettingsFileTest, TextVersionLoadsButDoesNotSave) {
  // The load accepts a text version but a save needs a number, so a loaded document can fail to
  // save back; the file must then stay untouched.
  const std::string content = R"({"version": "2", "restricted_paths": [], "forbidden_commands": []})";
  write_file(content);
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  auto saved = save_settings(*loaded);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kValidationText);
  EXPECT_EQ(file_bytes(), content);
}

TEST_F(SettingsFileTest, SaveRejectsDocumentsThatFailValidation) {
  // Non-object roots, a missing or textual version, and required members that are missing or of
  // the wrong type. The file is created first, so unchanged default bytes prove that no rejected
  // save wrote anything.
  const json table[] = {
      json::array(),
      json("text"),
      json(nullptr),
      json::object({{"restricted_paths", json::array()}, {"forbidden_commands", json::array()}}),
      json::object({{"version", "1"}, {"restricted_paths", json::array()}, {"forbidden_commands", json::array()}}),
      json::object({{"version", 1}, {"restricted_paths", json::object()}, {"forbidden_commands", json::array()}}),
      json::object({{"version", 1}, {"restricted_paths", json::array()}, {"forbidden_commands", nullptr}}),
      json::object({{"version", 1}, {"restricted_paths", json::array()}}),
  };
  ASSERT_TRUE(ensure_settings_file());
  for (const json& settings : table) {
    SCOPED_TRACE(settings.dump());
    auto saved = save_settings(settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kValidationText);
    EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
  }
}

TEST_F(SettingsFileTest, SaveWritesTheRewrittenFormInNameOrder) {
  // Members are added in an order unlike their names. The expected text therefore shows that
  // saving sorts them at every depth, indents by two spaces, writes empty containers as {} and [],
  // and adds no trailing newline.
  json settings = minimal_settings();
  settings["forbidden_commands"] = json::array({"x"});
  settings["b"] = 1;
  settings["a"] = json::object({{"z", json::array()}, {"y", json::object({{"k", -3}})}, {"x", json::object()}});
  settings["text"] = std::string("q\"b\\s/\xC3\xA9\x01\x08\x0C\n\r\t\x1F\x7F");
  settings["big"] = 12345678901234;
  settings["flag"] = true;
  settings["none"] = nullptr;
  const std::string expected =
      "{\n"
      "  \"a\": {\n"
      "    \"x\": {},\n"
      "    \"y\": {\n"
      "      \"k\": -3\n"
      "    },\n"
      "    \"z\": []\n"
      "  },\n"
      "  \"b\": 1,\n"
      "  \"big\": 12345678901234,\n"
      "  \"flag\": true,\n"
      "  \"forbidden_commands\": [\n"
      "    \"x\"\n"
      "  ],\n"
      "  \"none\": null,\n"
      "  \"restricted_paths\": [],\n"
      "  \"text\": \"q\\\"b\\\\s/\xC3\xA9\\u0001\\b\\f\\n\\r\\t\\u001f\x7F\",\n"
      "  \"version\": 1\n"
      "}";
  // A zero umask would let a plain create produce loose modes, so the 0700 and 0600 checks show
  // that save sets them itself.
  const mode_t saved_umask = ::umask(0);
  auto saved = save_settings(settings);
  ::umask(saved_umask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(file_bytes(), expected);
  EXPECT_EQ(test::mode_of(dir()), 0700u);
  EXPECT_EQ(test::mode_of(file()), 0600u);

  // Reloading gives back an equal value, so the name-order rewrite loses nothing.
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, settings);
}

TEST_F(SettingsFileTest, EveryWriteLeavesAnExistingLooseFileOwnerOnly) {
  // Each of the three writers runs against a file whose mode was loosened first, so each must
  // tighten the mode of a file that already exists, not only of one it creates.
  write_file(DEFAULT_SETTINGS);
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(save_settings(minimal_settings()));
  EXPECT_EQ(test::mode_of(file()), 0600u);

  fs::permissions(file(), fs::perms(0666));
  ASSERT_TRUE(reset_settings());
  EXPECT_EQ(test::mode_of(file()), 0600u);

  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(write_settings_document(minimal_settings()));
  EXPECT_EQ(test::mode_of(file()), 0600u);
}

TEST_F(SettingsFileTest, ResetWritesTheDefaultBytesOverACustomisedFile) {
  // Reset drops customised and extra members alike and writes the exact default bytes.
  json custom = minimal_settings();
  custom["gemini_api_key"] = "secret";
  custom["away_mode"] = json::object({{"enabled", true}});
  ASSERT_TRUE(save_settings(custom));
  auto reset = reset_settings();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, expected_defaults());
  EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
}

TEST_F(SettingsFileTest, ResetCreatesTheDirectory) {
  // Reset works from an empty home and creates the data directory with mode 0700.
  auto reset = reset_settings();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
  EXPECT_EQ(test::mode_of(dir()), 0700u);
}

TEST_F(SettingsFileTest, TextThatIsNotUtf8IsLeftAloneByReadersAndReplacedByTheLoad) {
  // The direct reader refuses bytes that are not UTF-8 and leaves the file as it is. load_settings
  // instead writes the defaults and keeps the unreadable file as the one extra file in the
  // directory.
  const std::string_view table[] = {
      "{\"version\": 1, \"x\": \"\xFF\"}",          // stray byte
      "{\"version\": 1, \"x\": \"\xC0\xAF\"}",      // overlong
      "{\"version\": 1, \"x\": \"\xED\xA0\x80\"}",  // surrogate
      "{\"version\": 1, \"x\": \"\xE2\x82\"}",      // cut short
  };
  for (std::string_view content : table) {
    SCOPED_TRACE(testing::PrintToString(std::string(content)));
    fs::remove_all(dir());
    write_file(content);
    auto document = read_settings_document();
    ASSERT_FALSE(document);
    EXPECT_TRUE(document.error().starts_with("Failed to read settings: invalid UTF-8")) << document.error();
    EXPECT_EQ(file_bytes(), content);

    // Anything the load writes to stderr is captured and discarded; its text is not checked.
    testing::internal::CaptureStderr();
    auto loaded = load_settings();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, expected_defaults());
    EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
    const auto kept = test::other_files(dir(), "settings.json");
    ASSERT_EQ(kept.size(), 1u);
    // The kept copy holds the original bytes, so the unreadable content is not lost.
    EXPECT_EQ(test::read_bytes(dir() / kept[0]), content);
  }
}

TEST_F(SettingsFileTest, ReadModifyWriteStepsNeverCreateTheFile) {
  // The document reader and writer expect the file to exist. In an empty home both fail with the
  // operating system's text and create no directory.
  auto document = read_settings_document();
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error(), "Failed to read settings: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir()));

  auto written = write_settings_document(minimal_settings());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Write error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsFileTest, ReadModifyWriteStepsKeepAnyRootAndRewriteInNameOrder) {
  // The document functions accept any JSON root, not only objects, and write it back with sorted
  // keys and two-space indentation.
  write_file("[1, {\"b\": 1, \"a\": 2}]");
  auto document = read_settings_document();
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(*document, json::parse("[1, {\"a\": 2, \"b\": 1}]"));
  ASSERT_TRUE(write_settings_document(*document));
  EXPECT_EQ(file_bytes(), "[\n  1,\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]");

  // A truncated document makes the reader fail with a parse error.
  write_file("{\"version\": ");
  document = read_settings_document();
  ASSERT_FALSE(document);
  EXPECT_TRUE(document.error().starts_with("JSON parse error: ")) << document.error();
  EXPECT_EQ(file_bytes(), "{\"version\": ") << "a failed read leaves the file alone";
}

TEST_F(SettingsFileTest, WriterStepsReportTheirOwnTexts) {
  // The two text helpers only prefix their argument. Serializing a string that is not UTF-8 then
  // fails before anything is written; the writer reports it with its own prefix and save_settings
  // with a different one.
  EXPECT_EQ(serialize_error_text("bad"), "Serialize error: bad");
  EXPECT_EQ(write_error_text("disk full"), "Write error: disk full");
  write_file("{}");
  auto written = write_settings_document(json("\xFF"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Serialize error: ")) << written.error();
  EXPECT_EQ(file_bytes(), "{}");

  json bad_save = minimal_settings();
  bad_save["x"] = "\xFF";
  auto saved = save_settings(bad_save);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to serialize settings: ")) << saved.error();
  EXPECT_EQ(file_bytes(), "{}");
}

TEST_F(SettingsFileTest, DataDirectoryThatIsAFileFailsEveryCreatingOperation) {
  // A plain file where the data directory belongs makes directory creation fail with "File exists"
  // for all four operations that create it, and that file keeps its bytes.
  write_bytes(dir(), "in the way");
  const std::string cause = "File exists (os error 17)";
  auto ensured = ensure_settings_file();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "Failed to create settings directory: " + cause);
  auto loaded = load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to create settings directory: " + cause);
  auto saved = save_settings(minimal_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to create settings directory: " + cause);
  auto reset = reset_settings();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "Failed to create settings directory: " + cause);
  EXPECT_EQ(read_bytes(dir()), "in the way");
}

TEST_F(SettingsFileTest, SettingsPathThatIsADirectoryFailsEveryOperation) {
  // A directory at the settings path makes a read fail with "Is a directory" and each writer fail
  // under its own prefix. The directory and its contents survive.
  fs::create_directories(file() / "inside");
  auto loaded = load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to read settings: Is a directory (os error 21)");
  auto saved = save_settings(minimal_settings());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to write settings: ")) << saved.error();
  auto reset = reset_settings();
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with("Failed to write default settings: ")) << reset.error();
  auto written = write_settings_document(minimal_settings());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Write error: ")) << written.error();
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_TRUE(test::other_files(dir(), "settings.json").empty()) << "no temporary file is left behind";
}

TEST_F(SettingsFileTest, FailedWritesKeepTheOldDocumentWhole) {
  // A 512-byte file-size limit makes the save of the 4096-byte padding fail with EFBIG, and the
  // 876-byte default text is too large as well, so reset and the load's restore fail too. Each
  // failure must leave the previous bytes whole.
  const std::string old_content = R"({"version": 1, "restricted_paths": [], "forbidden_commands": [], "v": "old"})";
  const std::string unusable = "{ not json";
  json large = minimal_settings();
  large["padding"] = std::string(4096, 'x');
  {
    write_file(old_content);
    test::FileSizeLimit limit(512);
    auto saved = save_settings(large);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write settings: File too large (os error 27)");
    EXPECT_EQ(file_bytes(), old_content);

    auto written = write_settings_document(large);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Write error: File too large (os error 27)");
    EXPECT_EQ(file_bytes(), old_content);

    auto reset = reset_settings();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "Failed to write default settings: File too large (os error 27)");
    EXPECT_EQ(file_bytes(), old_content);

    // An unusable file makes the load restore the defaults, and that write now fails. The load
    // therefore returns an error instead of defaults, and the unusable bytes remain.
    write_file(unusable);
    auto loaded = load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Failed to restore defaults: File too large (os error 27)");
    EXPECT_EQ(file_bytes(), unusable);
  }
  {
    // Without a file, ensure must write the defaults, which exceed the limit; no partial settings
    // file may appear.
    fs::remove(file());
    test::FileSizeLimit limit(512);
    auto ensured = ensure_settings_file();
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "Failed to write default settings: File too large (os error 27)");
    EXPECT_FALSE(fs::exists(file()));
  }
  EXPECT_TRUE(test::other_files(dir(), "settings.json").empty()) << "no temporary file is left behind";
}

TEST_F(SettingsFileTest, WholeFileOperationsWaitForTheSettingsLock) {
  // The main thread holds the settings lock while a second thread saves. After 200 ms the save
  // must not have finished or written anything, and once the scope releases the lock it completes.
  ASSERT_TRUE(ensure_settings_file());
  std::atomic<bool> done{false};
  std::thread saver;
  {
    // held releases the lock when the braces close, which is what lets the saver finish before the
    // join.
    auto held = settings_lock().lock();
    ASSERT_TRUE(held);
    saver = std::thread([&] {
      (void)save_settings(minimal_settings());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "save ran while the lock was held";
    EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
  }
  saver.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(json::parse(file_bytes()), minimal_settings());
}

TEST_F(SettingsFileTest, PoisonedLockRefusesEveryHolder) {
  ASSERT_TRUE(ensure_settings_file());
  // Poisoning lasts until the process ends, so it happens in a child.
  int code = test::run_in_fork([] {
    try {
      // An exception thrown while the guard is held poisons the lock. After that, each operation
      // that takes the lock, and a direct lock attempt, must fail with the poisoned-lock text.
      auto held = settings_lock().lock();
      throw std::runtime_error("failure inside");
    } catch (const std::runtime_error&) {
    }
    return count_other_texts(
        "poisoned lock: another task failed inside",
        {error_of(load_settings()), error_of(save_settings(minimal_settings())), error_of(reset_settings()),
         error_of(ensure_settings_file()), error_of(settings_lock().lock())});
  });
  EXPECT_EQ(code, 0);
  // The parent's file still holds the default bytes, so nothing in the child wrote to it.
  EXPECT_EQ(file_bytes(), DEFAULT_SETTINGS);
}

TEST(SettingsWithoutHome, EveryOperationFailsWithTheHomeText) {
  // Runs only as root. A forked child switches to a uid with no password entry and removes HOME,
  // so it has neither source of a home directory, and each operation, path lookup included, must
  // fail with the same text.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  uid_t lost = 0;
  // Scans down from 59999 and stops at 50001. lost stays 0 if every uid has an entry, which the
  // ASSERT catches.
  for (uid_t uid = 59999; uid > 50000; --uid)
    if (!::getpwuid(uid)) {
      lost = uid;
      break;
    }
  ASSERT_NE(lost, 0u);
  int code = test::run_in_fork([lost] {
    // The group is set first because once root is dropped the child could no longer change it.
    // Exit code 100 marks a failed switch and cannot be confused with a mismatch count of at most
    // seven.
    if (::setgid(lost) != 0 || ::setuid(lost) != 0) return 100;
    ::unsetenv("HOME");
    return count_other_texts(
        "Cannot determine home directory",
        {error_of(settings_path()), error_of(ensure_settings_file()), error_of(load_settings()),
         error_of(save_settings(minimal_settings())), error_of(reset_settings()), error_of(read_settings_document()),
         error_of(write_settings_document(minimal_settings()))});
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kw::settings
