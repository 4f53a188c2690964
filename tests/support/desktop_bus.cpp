/*
 * Starts a private dbus-daemon with the tests' configuration and reads its bus address from the
 * first line of its stdout. A Python script of fake desktop services is then started on that bus,
 * and the code waits until the script prints "ready". From then on, the script's stdout carries
 * one JSON call record per line, read by next_call. send writes command lines to the script's
 * stdin. buffer_ keeps bytes read past a line, so the ready line and later records come from one
 * stream. Each destructor kills its child's tree and waits for it.
 */
#include "support/desktop_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <filesystem>

namespace kw::test {

namespace {

constexpr auto kStartWait = std::chrono::seconds(15);
const std::filesystem::path kSupport = std::filesystem::path(KW_REPO_DIR) / "tests" / "support";
const std::filesystem::path kFakeServices = kSupport / "fake_desktop_services.py";

// Reads one line from fd into `buffer`-backed storage; none when time runs out or the stream ends.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so all polls share the limit. With 10 s, a poll that returns
  // partial data after 3 s leaves about 7 s for the next.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A complete line already in the buffer is returned without touching fd, so lines read in an
    // earlier chunk are handed out first.
    if (auto eol = buffer.find('\n'); eol != std::string::npos) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error both end the wait.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read of 0 means end of stream; any partial line stays in the buffer.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void stop(platform::ChildProcess& child) {
  if (!child.valid()) return;
  platform::kill_tree(child.pid());
  (void)child.wait();
}

}  // namespace

std::string session_bus_config() { return (kSupport / "session-bus.conf").string(); }

Result<PrivateBus> PrivateBus::start() {
  platform::SpawnOptions options;
  options.program = "dbus-daemon";
  // --print-address=1 writes the address to fd 1, the pipe. --nofork keeps the daemon itself as
  // the spawned child that stop ends.
  options.args = {"--config-file=" + session_bus_config(), "--nofork", "--nopidfile", "--print-address=1"};
  options.out = platform::StreamSpec::pipe();
  auto daemon = platform::spawn(options);
  if (!daemon) return fail("cannot start dbus-daemon: " + daemon.error());
  std::string buffer;
  auto address = read_line(daemon->stdout_fd(), buffer, kStartWait);
  // No PrivateBus owns the daemon yet, so it has to be stopped here.
  if (!address || address->empty()) {
    stop(*daemon);
    return fail("dbus-daemon printed no address");
  }
  return PrivateBus(std::move(*daemon), *address);
}

PrivateBus::~PrivateBus() { stop(daemon_); }

Result<FakeDesktopServices> FakeDesktopServices::start(const PrivateBus& bus, const FakeServicesOptions& options) {
  platform::SpawnOptions spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = {kFakeServices.string()};
  if (options.notification_caps) {
    std::string caps;
    // Joins with commas, so {"a","b"} becomes "a,b". An empty vector still passes
    // "--notifications=".
    for (const auto& cap : *options.notification_caps) caps += (caps.empty() ? "" : ",") + cap;
    spawn.args.push_back("--notifications=" + caps);
  }
  if (options.file_manager) spawn.args.push_back("--file-manager");
  if (options.mutter_idle) spawn.args.push_back("--mutter-idle=" + *options.mutter_idle);
  if (options.screensaver_idle) spawn.args.push_back("--screensaver-idle=" + *options.screensaver_idle);
  spawn.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  // The stdin pipe is what send writes to.
  spawn.in = platform::StreamSpec::pipe();
  spawn.out = platform::StreamSpec::pipe();
  auto child = platform::spawn(spawn);
  if (!child) return fail("cannot start the fake services: " + child.error());
  // The object exists before the wait, so a failure return destroys it and kills the script.
  FakeDesktopServices services(std::move(*child));
  auto ready = read_line(services.child_.stdout_fd(), services.buffer_, kStartWait);
  // Anything but exactly "ready", including end of stream, fails the start.
  if (!ready || *ready != "ready") return fail("the fake services did not come up: " + ready.value_or("(nothing)"));
  return services;
}

FakeDesktopServices::~FakeDesktopServices() { stop(child_); }

std::optional<nlohmann::json> FakeDesktopServices::next_call(std::chrono::milliseconds limit) {
  auto line = read_line(child_.stdout_fd(), buffer_, limit);
  if (!line) return std::nullopt;
  // A malformed line yields a discarded json value rather than none.
  return nlohmann::json::parse(*line, nullptr, false);
}

void FakeDesktopServices::send(const std::string& line) {
  // The write result is ignored.
  std::string text = line + "\n";
  (void)!::write(child_.stdin_fd(), text.data(), text.size());
}

}  // namespace kw::test
