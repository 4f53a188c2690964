/*
 * Tests for installing the server's Python dependencies with the fake uv fixture under a temporary
 * HOME. A test fixture links the fake uv where the shell's resources point and can add a fake GPU
 * probe on PATH. Environment variables tell the fakes where to record their calls and which lines
 * uv should print. Each test runs ensure_dependencies_installed to completion, then checks the
 * result text, the recorded uv call and the "dep-install-progress" events in order. Each event
 * payload is a JSON text built by dep_progress_text.
 */
#include "server/dependency_install.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The payload always has the keys stage, message and detail in that order, even when detail is
// empty.
TEST(DepProgress, TheTextIsFixedInFormAndEscapesMessageAndDetail) {
  EXPECT_EQ(dep_progress_text("gpu-detect", "Detecting your GPU...", ""),
            R"({"stage":"gpu-detect","message":"Detecting your GPU...","detail":""})");
  struct Case {
    std::string detail;
    std::string written;
  } cases[] = {
      {"C:\\Users\\me \"quoted\"", R"(C:\\Users\\me \"quoted\")"},
      {"tab\tcr\rlf\nbs\bff\f", R"(tab\tcr\rlf\nbs\bff\f)"},
      {std::string("nul\x00 unit\x1f esc\x1b", 15), R"(nul\u0000 unit\u001f esc\u001b)"},
      {"caf\xC3\xA9 \x7f /", "caf\xC3\xA9 \x7f /"},
  };
  // Besides the exact text, each payload must parse back to the original detail, so the escaping
  // loses nothing.
  for (const Case& c : cases) {
    const std::string text = dep_progress_text("progress", "Installing dependencies...", c.detail);
    EXPECT_EQ(text, R"({"stage":"progress","message":"Installing dependencies...","detail":")" + c.written + "\"}");
    auto parsed = json::parse(text);
    EXPECT_EQ(parsed["detail"], c.detail);
  }
}

// A temporary HOME whose PATH holds the fake uv and, when asked, a fake nvidia-smi.
class DependencyInstallTest : public ::testing::Test {
 protected:
  // The fake bin directory comes first on PATH so a linked nvidia-smi is found. The ScopedEnv
  // members restore PATH and the fake's variables when the test ends.
  DependencyInstallTest()
      : bin_(home_.path() / "bin"),
        path_("PATH", bin_.string() + ":/usr/bin:/bin"),
        record_("KW_FAKE_UV_RECORD", (home_.path() / "calls").string()),
        lines_("KW_FAKE_UV_LINES", (home_.path() / "lines.txt").string()),
        gpu_record_("KW_FAKE_NVIDIA_RECORD", (home_.path() / "nvidia-args").string()) {
    fs::create_directories(base_ / "resources" / "kestrelway-ai-server");
    // The fake uv goes where an installed uv would sit beside the server project, found through
    // shell_->resources set below.
    fs::create_symlink(test::server_fixture("fake_uv"), base_ / "resources" / "uv");
    fs::create_directories(bin_);
    // An empty lines file makes the fake uv print nothing unless a test writes lines first.
    test::write_bytes(home_.path() / "lines.txt", "");
    shell_->resources = base_;
  }

  void add_nvidia_smi() { test::link_as(bin_, "nvidia-smi", test::server_fixture("fake_nvidia_smi")); }
  fs::path venv() const { return home_.path() / ".kestrelway-ai" / "server-venv"; }
  // Runs the whole install coroutine to completion and returns its text or error.
  Result<std::string> run() { return test::await_task(ensure_dependencies_installed(shell_)); }
  // Each recorded payload is itself a JSON text, so it is parsed to compare with step().
  std::vector<json> progress() const {
    std::vector<json> parsed;
    for (const json& payload : shell_->payloads("dep-install-progress"))
      parsed.push_back(json::parse(payload.get<std::string>()));
    return parsed;
  }

  test::TempHome home_;
  fs::path base_ = home_.path() / "base";
  fs::path bin_;
  ScopedEnv path_;
  ScopedEnv record_;
  ScopedEnv lines_;
  ScopedEnv gpu_record_;
  std::shared_ptr<test::EventRecordingShell> shell_ = std::make_shared<test::EventRecordingShell>();
};

// Builds the parsed form of one progress payload for comparison with progress().
json step(const char* stage, const char* message, const std::string& detail) {
  return json{{"stage", stage}, {"message", message}, {"detail", detail}};
}

TEST_F(DependencyInstallTest, WithoutAGpuInstallsTheCpuVariantAndReportsEveryLine) {
  // The CRLF line must lose its CR, the line that is not UTF-8 must be dropped, and the last line
  // has no line feed but must still be reported.
  test::write_bytes(home_.path() / "lines.txt",
                    "Resolved 4 packages in 3ms\n"
                    "C:\\path \"quoted\"\twith tab\r\n"
                    "\xFF dropped\n"
                    "Installed 4 packages");
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "success");
  EXPECT_TRUE(fs::exists(venv() / "pyvenv.cfg"));
  EXPECT_EQ(
      progress(),
      (std::vector<json>{
          step("gpu-detect", "Detecting your GPU...", ""),
          step("installing", "Downloading Python dependencies", "This download is ~500 MB and may take a few minutes"),
          step("progress", "Installing dependencies...", "Resolved 4 packages in 3ms"),
          step("progress", "Installing dependencies...", "C:\\path \"quoted\"\twith tab"),
          step("progress", "Installing dependencies...", "Installed 4 packages"),
          step("done", "Dependencies installed successfully!", ""),
      }));
  auto calls = test::recorded_calls(home_.path() / "calls");
  ASSERT_EQ(calls.size(), 1u);
  // Without a GPU the fifth argument (index 4) is "cpu"; the GPU test checks the same index.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"sync", "--extra", "omniparser", "--extra", "cpu", "--directory",
                                                     (base_ / "resources" / "kestrelway-ai-server").string(),
                                                     "--python-preference", "managed"}));
  // The virtual environment and the bytecode cache are steered into the home folder through the
  // environment, while uv runs in the test's own working directory.
  EXPECT_EQ(calls[0].env_value("UV_PROJECT_ENVIRONMENT"), venv().string());
  EXPECT_EQ(calls[0].env_value("PYTHONPYCACHEPREFIX"), (venv() / "pycache").string());
  EXPECT_EQ(calls[0].cwd, fs::current_path().string());
}

TEST_F(DependencyInstallTest, AnNvidiaGpuChoosesTheCudaVariant) {
  add_nvidia_smi();
  ASSERT_EQ(run(), "success");
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], step("installing", "NVIDIA GPU detected - downloading Python dependencies with CUDA support",
                            "This download is ~2.5 GB and may take several minutes"));
  // With the probe on PATH, the extra after the second "--extra" changes from "cpu" to "cu126".
  EXPECT_EQ(test::recorded_calls(home_.path() / "calls").at(0).args.at(4), "cu126");
  // The fake probe records its arguments separated by NUL: 16 bytes, NUL, 21 bytes, NUL, 39 in
  // all.
  EXPECT_EQ(test::read_bytes(home_.path() / "nvidia-args"),
            std::string("--query-gpu=name\0--format=csv,noheader\0", 39));
}

// Detection depends only on the probe running and exiting with 0: it fails when the probe is
// absent and again when it exits with 9.
TEST_F(DependencyInstallTest, HasNvidiaGpuFollowsTheProbesExitCode) {
  EXPECT_FALSE(has_nvidia_gpu());  // not on PATH
  add_nvidia_smi();
  EXPECT_TRUE(has_nvidia_gpu());
  ScopedEnv failing("KW_FAKE_NVIDIA_EXIT", "9");
  EXPECT_FALSE(has_nvidia_gpu());
}

// An existing pyvenv.cfg ends the install before any event, uv call or GPU probe, even with a
// probe on PATH.
TEST_F(DependencyInstallTest, AnExistingEnvironmentIsReadyWithoutAnyEvent) {
  test::write_bytes(venv() / "pyvenv.cfg", "");
  add_nvidia_smi();
  EXPECT_EQ(run(), "ready");
  EXPECT_EQ(shell_->event_count(), 0u);
  EXPECT_TRUE(test::recorded_calls(home_.path() / "calls").empty());
  EXPECT_FALSE(fs::exists(home_.path() / "nvidia-args"));
}

// A nonzero uv exit still reports uv's lines first, then an error step. The returned error joins
// the step's message and detail with ". " and adds a full stop.
TEST_F(DependencyInstallTest, AFailedSyncSendsTheErrorStepAndTheRetryText) {
  test::write_bytes(home_.path() / "lines.txt", "error: no network\n");
  ScopedEnv exit_code("KW_FAKE_UV_EXIT", "1");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Dependency installation failed. The app will retry on next launch.");
  auto events = progress();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], step("progress", "Installing dependencies...", "error: no network"));
  EXPECT_EQ(events[3], step("error", "Dependency installation failed", "The app will retry on next launch"));
  EXPECT_FALSE(fs::exists(venv() / "pyvenv.cfg"));
}

// When uv cannot be started, only the gpu-detect and installing steps are sent, with no error
// step, and the error carries the start failure's text.
TEST_F(DependencyInstallTest, AUvThatCannotStartEndsAfterTheInstallingStep) {
  fs::remove(base_ / "resources" / "uv");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to start uv sync: uv was not found on PATH; install it, or put it in ~/.local/bin or ~/.cargo/bin, "
            "where it is also looked for");
  auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["stage"], "gpu-detect");
  EXPECT_EQ(events[1]["stage"], "installing");
}

}  // namespace
}  // namespace kw::server
