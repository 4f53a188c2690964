/*
 * Test doubles for the server tests. The shell stores emitted events under a mutex, runs UI work
 * inline and refuses window and keyboard calls. The loopback server records each routed request
 * from its own thread, and requests() hands back a copy. recorded_calls joins a fake uv's .args,
 * .cwd and .env files into calls.
 */
#include "support/server_fixtures.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/app_context.hpp"
#include "support/temp_home.hpp"

namespace kw::test {

namespace {

// NUL-separated fields of a recorded file.
std::vector<std::string> split_nul(const std::string& bytes) {
  // A final NUL adds no empty field, while two NULs in a row keep one: "a\0\0b\0" gives "a", "",
  // "b". Empty input gives no fields.
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    fields.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

std::vector<json> EventRecordingShell::payloads(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<json> found;
  for (const auto& [name, payload] : events_)
    if (name == event) found.push_back(payload);
  return found;
}

std::size_t EventRecordingShell::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

const config::ApplicationContext& EventRecordingShell::context() {
  // Built once, on first use, and shared by every shell in the process.
  static const config::ApplicationContext context = config::build_app_context(config::EmbeddedAssetMap());
  return context;
}

Status EventRecordingShell::run_on_ui_thread(std::function<void()> work) {
  // There is no separate UI thread: the work runs at once on the calling thread.
  work();
  return {};
}

Status EventRecordingShell::emit_to_ui(const std::string& event, const json& payload) {
  std::lock_guard lock(mutex_);
  // The event is recorded before the refusal, so refused events still show in payloads and
  // event_count.
  events_.emplace_back(event, payload);
  if (refuse_events) return fail("no page listens");
  return {};
}

Result<std::filesystem::path> EventRecordingShell::resource_dir() {
  if (!resources) return fail("no resource directory");
  return *resources;
}

LoopbackHttpServer::LoopbackHttpServer() {
  // Recorded before the answer is written, so a client that has its answer
  // finds its request here.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
  });
}

void LoopbackHttpServer::start() {
  int port = server_.bind_to_any_port("127.0.0.1");
  // bind_to_any_port answers -1 when it cannot bind, which the check above catches.
  if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait for it.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  server_.stop();
  // The thread is joinable only if start ran.
  if (thread_.joinable()) thread_.join();
}

std::vector<LoopbackHttpServer::Seen> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  // Answers a copy, so callers can read it while the server thread keeps recording.
  return seen_;
}

std::filesystem::path server_fixture(const std::string& name) {
  return std::filesystem::path(KW_REPO_DIR) / "tests" / "unit" / "server" / "fixtures" / name;
}

std::optional<std::string> RecordedCall::env_value(const std::string& name) const {
  for (const auto& [key, value] : env)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<RecordedCall> recorded_calls(const std::filesystem::path& record_dir) {
  std::vector<std::filesystem::path> args_files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(record_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".args") args_files.push_back(it->path());
  }
  // Sorting the .args paths puts the calls in file-name order, since directory iteration has no
  // set order.
  std::sort(args_files.begin(), args_files.end());
  std::vector<RecordedCall> calls;
  for (const auto& file : args_files) {
    RecordedCall call;
    call.args = split_nul(read_bytes(file));
    auto stem = file;
    // A missing .cwd or .env file reads as empty, which gives an empty cwd and no variables.
    std::string cwd = read_bytes(stem.replace_extension(".cwd"));
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    call.cwd = cwd;
    for (const auto& entry : split_nul(read_bytes(stem.replace_extension(".env")))) {
      auto eq = entry.find('=');
      // The split is at the first '=', so a value may hold '='; entries with no '=' are dropped.
      if (eq != std::string::npos) call.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void link_as(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& target) {
  std::filesystem::create_directories(dir);
  // create_symlink throws if `dir / name` already exists.
  std::filesystem::create_symlink(target, dir / name);
}

}  // namespace kw::test
