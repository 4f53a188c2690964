/*
 * Tests the first-launch setup, which runs a setup tool through uv once and remembers the run in a
 * status file. The status file holds the FNV-1a hash of pyproject.toml, so a changed project makes
 * the tool run again. The fixture lays out a server project and the fake uv under a temporary
 * HOME, and tells the fake where to record its calls and which lines to print. Each printed line
 * is forwarded as a "setup-progress" event. The tests cover the hash and status text, when a
 * status counts as up to date, and the error text of each kind of failure.
 */
#include "server/first_launch_setup.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The empty text gives the hash's starting value. "baa" gives only 14 hex digits, which shows that
// leading zeros are not padded. A missing file (nullopt) hashes to the empty text.
TEST(PyprojectHash, IsFnv1aInLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(pyproject_hash(std::string()), "cbf29ce484222325");
  EXPECT_EQ(pyproject_hash(std::string("abc")), "e71fa2190541574b");
  EXPECT_EQ(pyproject_hash(std::string("baa")), "39231913392937");
  EXPECT_EQ(pyproject_hash(std::nullopt), "");
}

// completed_at is written as a quoted decimal string, and the three keys always come in this order
// with no spaces.
TEST(SetupStatus, IsWrittenCompactWithItsThreeKeysInOrder) {
  EXPECT_EQ(setup_status_text("e71fa2190541574b", 1700000000),
            R"({"completed":true,"completed_at":"1700000000","pyproject_hash":"e71fa2190541574b"})");
  EXPECT_EQ(setup_status_text("", 0), R"({"completed":true,"completed_at":"0","pyproject_hash":""})");
}

// An installed layout under a temporary HOME: the fake uv as <base>/resources/uv
// and a server project with a pyproject.toml of the test's choosing.
class FirstLaunchSetupTest : public ::testing::Test {
 protected:
  // The symlink needs base/resources, which creating server_dir() also creates.
  FirstLaunchSetupTest()
      : base_(home_.path() / "base"),
        record_("KW_FAKE_UV_RECORD", (home_.path() / "calls").string()),
        lines_("KW_FAKE_UV_LINES", (home_.path() / "lines.txt").string()) {
    fs::create_directories(server_dir());
    fs::create_symlink(test::server_fixture("fake_uv"), base_ / "resources" / "uv");
    test::write_bytes(server_dir() / "pyproject.toml", "[project]\nname = \"x\"\n");
    test::write_bytes(home_.path() / "lines.txt", "");
    shell_->resources = base_;
  }

  fs::path server_dir() const { return base_ / "resources" / "kestrelway-ai-server"; }
  fs::path status_file() const { return home_.path() / ".kestrelway-ai" / "setup_status.json"; }
  std::size_t calls() const { return test::recorded_calls(home_.path() / "calls").size(); }
  // Awaits the whole setup coroutine and returns "success", "ready" or the error text.
  Result<std::string> run() { return test::await_task(run_first_launch_setup(shell_)); }

  test::TempHome home_;
  fs::path base_;
  ScopedEnv record_;
  ScopedEnv lines_;
  std::shared_ptr<test::EventRecordingShell> shell_ = std::make_shared<test::EventRecordingShell>();
};

TEST_F(FirstLaunchSetupTest, RunsTheToolOncePassingItsLinesAndRemembersTheRun) {
  // The line that is not UTF-8 must be dropped. The empty line, a tab and a lone CR inside a line
  // are kept, the trailing CR of the CRLF line is removed, and the last line is sent without a
  // line feed.
  test::write_bytes(home_.path() / "lines.txt",
                    "{\"stage\":\"project\",\"message\":\"Checking the server project...\"}\n"
                    "crlf line\r\n"
                    "\xFF\xFE not UTF-8\n"
                    "\n"
                    "tab\there and a lone \r inside\n"
                    "last line without ending");
  // The two clock readings bracket the run, so the second written to completed_at must fall
  // between them.
  const auto before = std::chrono::system_clock::now();
  auto first = run();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "success");

  // Lines are sent as plain strings: even the JSON-looking first line is not parsed.
  EXPECT_EQ(shell_->payloads("setup-progress"),
            (std::vector<json>{"{\"stage\":\"project\",\"message\":\"Checking the server project...\"}", "crlf line",
                               "", "tab\there and a lone \r inside", "last line without ending"}));

  auto recorded = test::recorded_calls(home_.path() / "calls");
  ASSERT_EQ(recorded.size(), 1u);
  const std::string uv = (base_ / "resources" / "uv").string(), server = server_dir().string(),
                    venv = (home_.path() / ".kestrelway-ai" / "server-venv").string();
  EXPECT_EQ(recorded[0].args, (std::vector<std::string>{"run", "--directory", server, "python", "-m", "tools.setup_ml",
                                                        "--uv-path", uv, "--server-dir", server, "--venv-dir", venv}));
  EXPECT_EQ(recorded[0].env_value("UV_PROJECT_ENVIRONMENT"), venv);
  // The environment variables point the virtual environment and the bytecode cache at the home
  // folder. The tool itself runs in the test's working directory.
  EXPECT_EQ(recorded[0].env_value("PYTHONPYCACHEPREFIX"), venv + "/pycache");  // not beside the tool's sources
  EXPECT_EQ(recorded[0].cwd, fs::current_path().string());

  const std::string text = test::read_bytes(status_file());
  std::smatch m;
  // The status must be the compact form that setup_status_text produces, with a decimal time and a
  // lowercase hex hash.
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"re(\{"completed":true,"completed_at":"(\d+)","pyproject_hash":"([0-9a-f]+)"\})re")))
      << text;
  const auto written = std::stoll(m[1]);
  EXPECT_GE(written, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(written, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_EQ(m[2], pyproject_hash(test::read_bytes(server_dir() / "pyproject.toml")));

  // A second run with the same pyproject answers "ready" without calling uv, sending events or
  // rewriting the status file.
  const auto events = shell_->event_count();
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "ready");
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(shell_->event_count(), events);
  EXPECT_EQ(test::read_bytes(status_file()), text);
}

// Editing pyproject.toml changes the hash, so the second run calls the tool again and stores the
// new hash.
TEST_F(FirstLaunchSetupTest, AChangedPyprojectRunsTheToolAgainAndRecordsTheNewHash) {
  ASSERT_EQ(run(), "success");
  test::write_bytes(server_dir() / "pyproject.toml", "[project]\nname = \"y\"\n");
  ASSERT_EQ(run(), "success");
  EXPECT_EQ(calls(), 2u);
  EXPECT_NE(test::read_bytes(status_file()).find(pyproject_hash(std::string("[project]\nname = \"y\"\n"))),
            std::string::npos);
}

// The status is parsed as JSON, so key order, spaces and extra keys do not matter. completed must
// be the boolean true, and the hash must match exactly, including case. Anything else, or a status
// that is not a JSON object, is cut short or is not UTF-8, makes the tool run again.
TEST_F(FirstLaunchSetupTest, OnlyAStatusWithCompletedTrueAndTheSameHashIsUpToDate) {
  const std::string hash = pyproject_hash(test::read_bytes(server_dir() / "pyproject.toml"));
  struct Case {
    std::string status;
    bool up_to_date;
  } cases[] = {
      {R"({"completed":true,"completed_at":"1","pyproject_hash":")" + hash + "\"}", true},
      {"{ \"pyproject_hash\" : \"" + hash + "\", \"completed\" : true, \"other\": [1] }\n", true},
      {R"({"completed":"true","pyproject_hash":")" + hash + "\"}", false},
      {R"({"completed":1,"pyproject_hash":")" + hash + "\"}", false},
      {R"({"completed":false,"pyproject_hash":")" + hash + "\"}", false},
      {R"({"pyproject_hash":")" + hash + "\"}", false},
      {R"({"completed":true})", false},
      {R"({"completed":true,"pyproject_hash":")" + std::string(hash.size(), 'A') + "\"}", false},
      {R"({"completed":true,"pyproject_hash":")" +
           [&] {
             std::string upper = hash;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
           }() +
           "\"}",
       false},
      {"[true]", false},
      {"{\"completed\":true,", false},
      {"{\"completed\":true,\"pyproject_hash\":\"\xFF\"}", false},
  };
  // Only the cases that are not up to date add a uv call. Each iteration overwrites the status
  // that the previous run may have rewritten.
  std::size_t expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    test::write_bytes(status_file(), c.status);
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.up_to_date ? "ready" : "success");
    if (!c.up_to_date) ++expected_calls;
    EXPECT_EQ(calls(), expected_calls);
  }
}

// Without pyproject.toml the hash is "", so the stored "" matches on the next run and it answers
// "ready".
TEST_F(FirstLaunchSetupTest, AnUnreadablePyprojectHashesToTheEmptyText) {
  fs::remove(server_dir() / "pyproject.toml");
  ASSERT_EQ(run(), "success");
  EXPECT_NE(test::read_bytes(status_file()).find(R"("pyproject_hash":"")"), std::string::npos);
  EXPECT_EQ(run(), "ready");
  EXPECT_EQ(calls(), 1u);
}

// A nonzero exit still forwards every line, returns only "ML setup failed" and leaves the old
// status byte for byte.
TEST_F(FirstLaunchSetupTest, AFailingToolIsReportedAndLeavesTheEarlierStatus) {
  const std::string earlier = R"({"completed":true,"completed_at":"5","pyproject_hash":"old"})";
  test::write_bytes(status_file(), earlier);
  test::write_bytes(home_.path() / "lines.txt", "one\ntwo\n");
  ScopedEnv exit_code("KW_FAKE_UV_EXIT", "3");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ML setup failed");
  EXPECT_EQ(shell_->payloads("setup-progress"), (std::vector<json>{"one", "two"}));
  EXPECT_EQ(test::read_bytes(status_file()), earlier);
}

// PATH points at a missing folder, so uv can be found only at resources/uv. Each case fails with
// "Failed to start ML setup: " and its cause, and no status file is written.
TEST_F(FirstLaunchSetupTest, AToolThatCannotStartGivesTheStartTextWithItsCause) {
  struct Case {
    const char* name;
    bool uv_is_a_file;  // else no uv anywhere
    const char* error;
  };
  const Case cases[] = {
      {"no uv", false,
       "Failed to start ML setup: uv was not found on PATH; install it, or put it in ~/.local/bin or ~/.cargo/bin, "
       "where it is also looked for"},
      {"uv not executable", true, "Failed to start ML setup: Permission denied (os error 13)"},
  };
  ScopedEnv path("PATH", (home_.path() / "empty").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base_ / "resources" / "uv");
    // A plain file without execute permission makes the start fail with the OS permission error.
    if (c.uv_is_a_file) test::write_bytes(base_ / "resources" / "uv", "not a program");
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(status_file()));
  }
}

// A directory in place of the status file fails the write with the OS error text.
TEST_F(FirstLaunchSetupTest, StatusFileTroubleGivesItsTexts) {
  test::write_bytes(status_file() / "in-the-way", "");  // the status file is a directory
  auto unwritable = run();
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Cannot write setup status: Is a directory (os error 21)");

  // A file where the data folder belongs makes its creation fail. The cause differs by OS, so only
  // the prefix and "(os error " are checked.
  fs::remove_all(home_.path() / ".kestrelway-ai");
  test::write_bytes(home_.path() / ".kestrelway-ai", "a file where the directory belongs");
  auto no_dir = run();
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("Cannot create .kestrelway-ai dir: ")) << no_dir.error();
  EXPECT_NE(no_dir.error().find("(os error "), std::string::npos) << no_dir.error();
}

// Events that the shell refuses are still recorded, and refusing them does not make the setup
// fail.
TEST_F(FirstLaunchSetupTest, UndeliveredEventsDoNotMatter) {
  test::write_bytes(home_.path() / "lines.txt", "a\nb\n");
  shell_->refuse_events = true;
  EXPECT_EQ(run(), "success");
  EXPECT_EQ(shell_->payloads("setup-progress").size(), 2u);
}

// With no resource folder and nothing on PATH, the error is the not-found text. The start-failure
// text seen when resources/uv is missing is not used here.
TEST_F(FirstLaunchSetupTest, PathTroubleIsTheCommandsError) {
  shell_->resources.reset();
  ScopedEnv path("PATH", (home_.path() / "nothing").string());
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not find 'uv'. Install it or add it to PATH.");
}

}  // namespace
}  // namespace kw::server
