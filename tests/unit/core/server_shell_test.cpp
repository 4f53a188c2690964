// The local AI server through the whole program (the browser shell) with the
// repository's stand-ins for uv and the server: first-launch setup and the
// dependency installation with their events, start, health, a pairing QR
// code, connection information, stop and the exit clean-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/local_ports.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The harness prints this line and then the port number, so the constructor below checks only the
// prefix.
constexpr const char* kShellName = "kestrelway-ai-browser-shell";
constexpr const char* kListeningLine = "shell listening on http://127.0.0.1:";
// Timeouts for the harness commands. The server limit is passed to eventually() as its deadline.
// The command limit is the HTTP read timeout for each invoke, so a slow dependency installation
// can still answer.
constexpr auto kServerStartLimit = 60s;
constexpr auto kCommandLimit = std::chrono::minutes(5);

const fs::path kRepo = KW_REPO_DIR;
const fs::path kBuiltShell = fs::path(KW_BUILD_DIR) / kShellName;

// PATH as the run script gives it to the program: the stand-ins' folder first.
std::string standin_path() {
  const char* path = std::getenv("PATH");
  return (kRepo / "dev" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
}

// A server port whose successor (the away-mode server's) is free too.
std::uint16_t server_port() {
  for (;;) {
    const std::uint16_t port = free_port();
    // port < 65535 keeps port + 1 from wrapping to 0. Port + 1 counts as free when nothing answers
    // a connect within 50 ms. Otherwise another port is drawn.
    if (port < 65535 && !platform::tcp_connects(static_cast<std::uint16_t>(port + 1), 50ms)) return port;
  }
}

// The processes of the stand-in server listening on `port` (uvicorn's command line).
std::vector<pid_t> server_processes(std::uint16_t port) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric /proc entries are processes; entries such as "self" or "sys" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_bytes(entry.path() / "cmdline");
    // /proc/<pid>/cmdline separates arguments with NUL bytes. The needle is built with an explicit
    // length of 7 because a plain literal would stop at the embedded NUL. The trailing NUL makes
    // the port match exactly: for port 812, "--port\0812\0" does not match a server on 8123.
    if (cmdline.find("uvicorn") != std::string::npos &&
        cmdline.find(std::string("--port\0", 7) + std::to_string(port) + '\0') != std::string::npos &&
        process_alive(std::stoi(name)))
      found.push_back(std::stoi(name));
  }
  return found;
}

// The program started from `program`, with its events of the window "main"
// collected from the harness's event stream.
class ShellUnderTest {
 public:
  // Each shell gets its own harness port from free_port(), passed in KESTRELWAY_AI_SHELL_PORT.
  // stdout is piped to read the listening line, and stderr is discarded. A spawn failure throws
  // with the platform's message.
  ShellUnderTest(const fs::path& program, std::vector<std::pair<std::string, std::string>> env) {
    port_ = free_port();
    platform::SpawnOptions options;
    options.program = program;
    options.env = std::move(env);
    options.env.emplace_back("KESTRELWAY_AI_SHELL_PORT", std::to_string(port_));
    options.out = platform::StreamSpec::pipe();
    options.err = platform::StreamSpec::null();
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with(kListeningLine)) throw std::runtime_error("the shell did not start: " + line);
    // The event stream must be open before the constructor returns, so no event from a later
    // command is missed.
    listen_to_events();
  }
  ShellUnderTest(const ShellUnderTest&) = delete;
  ShellUnderTest& operator=(const ShellUnderTest&) = delete;
  // The whole process tree is killed, including the server children it may have started. Once the
  // shell is gone, its event connection closes, the stream's Get returns, and the join can finish.
  ~ShellUnderTest() {
    if (child_.valid()) {
      platform::kill_tree(child_.pid());
      (void)child_.wait();
    }
    if (events_thread_.joinable()) events_thread_.join();
  }

  // A fresh client is used for each call, so invoke can run from several threads. A failed
  // connection or a non-200 status becomes {"transport":"failed"}. A body that does not parse
  // becomes a discarded JSON value. Either way, comparisons in the tests fail instead of throwing.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kCommandLimit);
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!res || res->status != 200) return json{{"transport", "failed"}};
    return json::parse(res->body, nullptr, false);
  }

  // The payloads of `event` received so far.
  std::vector<json> events(const std::string& event) {
    // events_ is appended to by the stream thread, so a snapshot is taken under the lock.
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const json& e : events_)
      if (e.value("event", "") == event) found.push_back(e["payload"]);
    return found;
  }

  // Asks to exit as a desktop session would (SIGTERM) and answers the exit status.
  int terminate() {
    ::kill(child_.pid(), SIGTERM);
    auto status = child_.wait();
    return status ? *status : -1;
  }

 private:
  void listen_to_events() {
    // The promise sits behind a shared_ptr because the stream thread's lambda holds it for the
    // thread's whole life.
    auto connected = std::make_shared<std::promise<void>>();
    auto ready = connected->get_future();
    events_thread_ = std::thread([this, connected] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(std::chrono::minutes(10));
      std::string pending;
      // told tracks whether the promise is already fulfilled. A second set_value would throw, so
      // the fallback after Get is guarded by it.
      bool told = false;
      client.Get(
          "/events?window=main",
          [&](const httplib::Response&) {
            // Fulfilled as soon as the response headers arrive, which is when the shell has
            // registered this stream.
            connected->set_value();
            told = true;
            return true;
          },
          [&](const char* data, std::size_t size) {
            // A chunk can end in the middle of a message, so the unparsed tail stays in pending.
            // For example, "data: \"x\"\n\nda" yields one message and keeps "da" for the next
            // chunk.
            pending.append(data, size);
            for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
              std::string message = pending.substr(0, end);
              pending.erase(0, end + 2);
              // Lines other than "data: " (comments, keep-alives) are dropped. The 6 skipped
              // characters are that prefix.
              if (!message.starts_with("data: ")) continue;
              std::lock_guard lock(mutex_);
              events_.push_back(json::parse(message.substr(6), nullptr, false));
            }
            return true;
          });
      // If the connection failed before any headers, the promise is still fulfilled so
      // ready.wait() cannot hang.
      if (!told) connected->set_value();
    });
    ready.wait();
    // The shell forwards these two events only after a listen command. Each must answer
    // {"ok":null}, or the constructor throws.
    for (const char* event : {"setup-progress", "dep-install-progress"}) {
      if (invoke("plugin:event|listen", {{"event", event}}) != json{{"ok", nullptr}})
        throw std::runtime_error(std::string("cannot listen to ") + event);
    }
  }

  platform::ChildProcess child_;
  std::uint16_t port_ = 0;
  std::thread events_thread_;
  std::mutex mutex_;
  std::vector<json> events_;
};

// An installed program: the browser shell in a directory of its own whose
// resources/ hold the server project and uv (both the repository's stand-ins).
// Its server environment then lives in the temporary HOME, so every run is a
// first launch.
class InstalledProgram {
 public:
  InstalledProgram() {
    // mkdtemp replaces the X's and creates the directory. The directory is inside the build tree
    // so the hard link below can usually share its filesystem.
    std::string templ = (fs::path(KW_BUILD_DIR) / "server-e2e-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    base_ = templ;
    std::error_code ec;
    // A hard link fails across filesystems; in that case, the file is copied instead. Either way,
    // the program file sits next to resources/, so the shell finds the installed layout.
    fs::create_hard_link(kBuiltShell, program(), ec);
    if (ec) fs::copy_file(kBuiltShell, program());
    fs::create_directories(base_ / "resources");
    fs::create_directory_symlink(kRepo / "kestrelway-ai-server", base_ / "resources" / "kestrelway-ai-server");
    fs::create_symlink(kRepo / "dev" / "bin" / "uv", base_ / "resources" / "uv");
  }
  InstalledProgram(const InstalledProgram&) = delete;
  InstalledProgram& operator=(const InstalledProgram&) = delete;
  ~InstalledProgram() {
    std::error_code ec;
    // Only the temporary directory entries are removed. Removing the hard link or the symlinks
    // leaves the built shell and the repository files in place.
    fs::remove_all(base_, ec);
  }
  fs::path program() const { return base_ / kShellName; }

 private:
  fs::path base_;
};

json ok(const json& value) { return json{{"ok", value}}; }

class ServerThroughShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks the test as skipped when the build has no browser shell binary.
    if (!fs::exists(kBuiltShell)) GTEST_SKIP() << "this build has no shells";
  }
};

TEST_F(ServerThroughShell, AFirstLaunchInstallsSetsUpStartsPairsAndStopsTheServer) {
  TempHome home;
  InstalledProgram installed;
  // The away-mode server uses the next port, so both ports must be free.
  const std::uint16_t port = server_port();
  ShellUnderTest shell(
      installed.program(),
      {{"HOME", home.path().string()}, {"KESTRELWAY_AI_PORT", std::to_string(port)}, {"PATH", standin_path()}});

  // Dependencies: the environment is made in HOME, step by step.
  ASSERT_EQ(shell.invoke("ensure_dependencies_installed"), ok("success"));
  // Installation creates the virtual environment under the temporary HOME.
  EXPECT_TRUE(fs::exists(home.path() / ".kestrelway-ai" / "server-venv" / "pyvenv.cfg"));
  ASSERT_TRUE(eventually([&] {
    // The event is checked until the last payload reports "done", because events can arrive after
    // the command answers.
    auto steps = shell.events("dep-install-progress");
    return !steps.empty() && json::parse(steps.back().get<std::string>())["stage"] == "done";
  }));
  std::vector<std::string> stages;
  // Each payload is a JSON string that holds a JSON object, so it is parsed a second time.
  for (const json& payload : shell.events("dep-install-progress")) {
    ASSERT_TRUE(payload.is_string());
    stages.push_back(json::parse(payload.get<std::string>())["stage"]);
  }
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages.front(), "gpu-detect");
  EXPECT_EQ(stages[1], "installing");
  EXPECT_EQ(stages[2], "progress");
  EXPECT_EQ(stages.back(), "done");

  // The set-up tool: its lines arrive as they are printed.
  ASSERT_EQ(shell.invoke("run_first_launch_setup"), ok("success"));
  ASSERT_TRUE(eventually([&] {
    auto lines = shell.events("setup-progress");
    return !lines.empty() && lines.back().get<std::string>().find("Setup complete") != std::string::npos;
  }));
  EXPECT_TRUE(fs::exists(home.path() / ".kestrelway-ai" / "setup_status.json"));
  // A second run of either step answers "ready" instead of repeating the work.
  EXPECT_EQ(shell.invoke("run_first_launch_setup"), ok("ready"));
  EXPECT_EQ(shell.invoke("ensure_dependencies_installed"), ok("ready"));

  // The server.
  EXPECT_EQ(shell.invoke("check_server_health"), ok(false));
  ASSERT_EQ(shell.invoke("start_server"), ok(nullptr));
  ASSERT_TRUE(eventually([&] { return shell.invoke("check_server_health") == ok(true); }, kServerStartLimit));
  // A second start is refused while the first server runs.
  EXPECT_EQ(shell.invoke("start_server"), (json{{"error", "Server is already running"}}));

  // The QR code comes back as an array of byte values.
  json qr = shell.invoke("fetch_qr_code");
  ASSERT_TRUE(qr.contains("ok")) << qr.dump();
  ASSERT_TRUE(qr["ok"].is_array());
  ASSERT_GT(qr["ok"].size(), 8u);
  const std::vector<int> png_signature{137, 80, 78, 71, 13, 10, 26, 10};
  // The first eight bytes are compared with the signature that every PNG file begins with.
  EXPECT_EQ(std::vector<int>(qr["ok"].begin(), qr["ok"].begin() + 8), png_signature);

  json info = shell.invoke("fetch_connection_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["server_port"], port);
  EXPECT_TRUE(info["ok"]["has_active_token"].is_boolean());
  EXPECT_TRUE(info["ok"].contains("lan_ip"));

  // The server's pids are recorded before the stop so each one can be checked afterwards.
  const auto running = server_processes(port);
  ASSERT_FALSE(running.empty());
  ASSERT_EQ(shell.invoke("stop_server"), ok(nullptr));
  // The checks are immediate: stop_server answers only once the server processes are gone.
  for (pid_t pid : running) EXPECT_FALSE(process_alive(pid)) << pid;
  EXPECT_TRUE(server_processes(port).empty());
  EXPECT_EQ(shell.invoke("check_server_health"), ok(false));
  // After a SIGTERM, the shell exits with status 0.
  EXPECT_EQ(shell.terminate(), 0);
}

TEST_F(ServerThroughShell, TheDevelopmentLayoutRunsTheServerAndTheExitCleanUpKillsIt) {
  TempHome home;
  const std::uint16_t port = server_port();
  // The shell runs straight from the build directory with no resources/ beside it, so it takes the
  // development layout.
  ShellUnderTest shell(
      kBuiltShell,
      {{"HOME", home.path().string()}, {"KESTRELWAY_AI_PORT", std::to_string(port)}, {"PATH", standin_path()}});
  ASSERT_EQ(shell.invoke("start_server"), ok(nullptr));
  ASSERT_TRUE(eventually([&] { return shell.invoke("check_server_health") == ok(true); }, kServerStartLimit));

  json devices = shell.invoke("proxy_get", {{"path", "/api/devices"}});
  ASSERT_TRUE(devices.contains("ok")) << devices.dump();
  EXPECT_TRUE(devices["ok"]["devices"].is_array());
  // A path without a leading "/" is refused with this exact message.
  EXPECT_EQ(shell.invoke("proxy_get", {{"path", "api/devices"}}),
            (json{{"error", "Invalid path \"api/devices\": it must begin with \"/\""}}));

  const auto running = server_processes(port);
  ASSERT_FALSE(running.empty());
  // The server is still running here, so the shell's own exit clean-up must end it.
  EXPECT_EQ(shell.terminate(), 0);
  for (pid_t pid : running) EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s)) << pid;
  // Nothing still listens on the server port after the clean-up.
  EXPECT_FALSE(platform::tcp_connects(port, 200ms));
}

}  // namespace
}  // namespace kw::test
