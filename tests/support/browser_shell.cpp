/*
 * Starts the browser shell program as a child process with its own HOME and a harness port picked
 * by free_port, then waits for the child's first stdout line to confirm that it listens. After
 * that the test talks to the child over loopback HTTP: invoke posts one command as JSON to
 * /invoke, while windows and has_window read /windows. The destructor ends the child's process
 * tree unless the child has already been reaped.
 */
#include "support/browser_shell.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>

#include "support/local_ports.hpp"

namespace kw::test {

namespace {

constexpr const char* kProgram = "kestrelway-ai-browser-shell";
constexpr const char* kListeningLine = "shell listening on http://127.0.0.1:";
constexpr auto kCommandTimeout = std::chrono::seconds(30);

// Reads one byte at a time, so nothing after the newline is taken from the pipe. End of stream or
// a read error gives a failure that quotes the partial text.
Result<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return fail("the shell ended before its listening line; it said: " + line);
}

}  // namespace

std::filesystem::path BrowserShell::built_program() { return std::filesystem::path(KW_BUILD_DIR) / kProgram; }

bool BrowserShell::built() { return std::filesystem::exists(built_program()); }

Result<std::unique_ptr<BrowserShell>> BrowserShell::start(const std::filesystem::path& home,
                                                          std::vector<std::pair<std::string, std::string>> env,
                                                          const std::filesystem::path& program) {
  const std::uint16_t port = free_port();
  platform::SpawnOptions options;
  options.program = program;
  options.env = std::move(env);
  // HOME and the harness port are appended after the caller's variables.
  options.env.emplace_back("HOME", home.string());
  options.env.emplace_back("KESTRELWAY_AI_SHELL_PORT", std::to_string(port));
  options.out = platform::StreamSpec::pipe();
  auto child = platform::spawn(options);
  if (!child) return fail(child.error());
  // The constructor is private, so this uses new rather than make_unique. From here on, any early
  // failure return destroys the shell, and its destructor kills the child.
  std::unique_ptr<BrowserShell> shell(new BrowserShell(std::move(*child), port));
  auto line = read_line(shell->child_.stdout_fd());
  if (!line) return fail(line.error());
  // Only the prefix is checked; the port printed after the colon is not compared with `port`.
  if (!line->starts_with(kListeningLine)) return fail("unexpected first line: " + *line);
  return shell;
}

BrowserShell::~BrowserShell() {
  auto ended = child_.try_wait();
  if (ended && ended->has_value()) return;  // reaped: its pid may name another process by now
  if (child_.valid()) {
    platform::kill_tree(child_.pid());
    (void)child_.wait();
  }
}

nlohmann::json BrowserShell::invoke(const std::string& cmd, const nlohmann::json& args, const std::string& window) {
  httplib::Client client("127.0.0.1", port_);
  // Each command may take up to 30 seconds before the client gives up.
  client.set_read_timeout(kCommandTimeout);
  nlohmann::json body{{"cmd", cmd}, {"args", args}, {"window", window}};
  auto res = client.Post("/invoke", body.dump(), "application/json");
  // No response and any non-200 status both collapse into this one marker.
  if (!res || res->status != 200) return nlohmann::json{{"transport", "failed"}};
  // With exceptions off, a malformed body gives nlohmann's discarded value instead of throwing.
  return nlohmann::json::parse(res->body, nullptr, false);
}

std::vector<std::string> BrowserShell::windows() {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/windows");
  // Any failure yields an empty list, so has_window reads false when the harness does not answer.
  if (!res || res->status != 200) return {};
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("windows")) return {};
  return parsed["windows"].get<std::vector<std::string>>();
}

bool BrowserShell::has_window(const std::string& label) {
  auto labels = windows();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace kw::test
