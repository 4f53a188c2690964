/*
 * Runs the server project's ML setup tool once per content of pyproject.toml and records each
 * finished run in a status file under the data folder. run_first_launch_setup hashes the file and
 * answers "ready" when setup_up_to_date finds that hash recorded as completed. Otherwise
 * run_setup_tool runs on a worker through run_blocking and sends each stdout line to the page.
 * Only after it succeeds is the data folder created and the status written, so a failed run is
 * tried again on the next launch.
 */
#include "server/first_launch_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "platform/profile.hpp"
#include "server/line_reader.hpp"
#include "server/server_paths.hpp"

namespace kw::server {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr const char* kPyprojectName = "pyproject.toml";

// The tool runs through uv run in the server project and receives uv's path and both folders as
// arguments; its stdout carries the progress lines.
platform::SpawnOptions setup_tool_command(const std::string& uv, const std::string& server, const std::string& venv) {
  platform::SpawnOptions options;
  options.program = uv;
  options.args = {"run", "--directory",  server, "python",     "-m", "tools.setup_ml", "--uv-path",
                  uv,    "--server-dir", server, "--venv-dir", venv};
  options.env.emplace_back("UV_PROJECT_ENVIRONMENT", venv);
  options.env.push_back(python_cache_env(venv));
  options.in = platform::StreamSpec::inherit();
  options.out = platform::StreamSpec::pipe();
  options.err = platform::StreamSpec::null();  // unread: a full pipe would stall the tool
  return options;
}

// Clamped at zero so that a clock set before the epoch never records a negative time.
std::int64_t unix_seconds_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, seconds.count());
}

// All bytes of the file; none when it cannot be read at all.
std::optional<std::string> read_file_bytes(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // Reads in 64 KiB chunks until read returns 0, retrying on EINTR. Any other error drops the
  // partial bytes, so only a whole file is ever hashed.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status write_file_bytes(const std::filesystem::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::os_error_text(errno));
  // Loops because write may take fewer bytes than asked; an error from close is reported as well.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(platform::os_error_text(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(platform::os_error_text(errno));
  return {};
}

}  // namespace

// An unreadable file gives the empty text, which no hash can equal because to_chars writes at
// least one digit. 64 bits need at most 16 hex digits, so the buffer is always large enough.
std::string pyproject_hash(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  std::uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : *bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, hash, 16);
  return std::string(digits, end);
}

std::string setup_status_text(std::string_view hash, std::int64_t completed_at) {
  nlohmann::ordered_json status;
  status["completed"] = true;
  status["completed_at"] = std::to_string(completed_at);
  status["pyproject_hash"] = std::string(hash);
  return status.dump();
}

// Parse runs with exceptions off, so bad JSON gives a discarded value that fails the object test.
// A missing or false completed flag, or a hash that is absent, not a string or different, all mean
// setup must run again.
bool setup_up_to_date(const std::filesystem::path& status_file, std::string_view hash) {
  auto text = read_file_bytes(status_file);
  if (!text || !valid_utf8(*text)) return false;
  auto status = json::parse(*text, nullptr, false);
  if (!status.is_object()) return false;
  auto completed = status.find("completed");
  if (completed == status.end() || !completed->is_boolean() || !completed->get<bool>()) return false;
  auto recorded = status.find("pyproject_hash");
  return recorded != status.end() && recorded->is_string() && recorded->get_ref<const std::string&>() == hash;
}

Result<std::string> run_setup_tool(const ShellHandle& shell, const std::string& uv, const std::string& server,
                                   const std::string& venv) {
  if (auto present = check_uv_present(uv); !present) return fail(fill(kSetupStartFailedText, present.error()));
  auto child = platform::spawn(setup_tool_command(uv, server, venv));
  if (!child) return fail(fill(kSetupStartFailedText, child.error()));
  // Stdout is read to its end before waiting, so the child cannot block on a full pipe; a failed
  // emit is ignored.
  read_lines(child->stdout_fd(),
             [&](std::string_view line) { (void)shell->emit_to_ui(kSetupProgressEvent, json(line)); });
  auto code = child->wait();
  if (!code) return fail(fill(kSetupWaitFailedText, code.error()));
  if (*code != 0) return fail(kSetupFailedText);
  return std::string(kSuccessResult);
}

runtime::Task<Result<std::string>> run_first_launch_setup(ShellHandle shell) {
  auto paths = resolve_server_paths(default_path_search(resource_dir_of(*shell)));
  if (!paths) co_return fail(paths.error());
  auto data = platform::data_dir();
  if (!data) co_return fail(data.error());

  // An unreadable pyproject.toml still yields a hash, the empty text, and that is what gets
  // recorded after a successful run.
  const std::string hash = pyproject_hash(read_file_bytes(paths->server_dir / kPyprojectName));
  const auto status_file = *data / kSetupStatusFileName;
  if (setup_up_to_date(status_file, hash)) co_return std::string(kReadyResult);

  // A named awaiter: GCC 12 destroys a lambda temporary inside co_await twice.
  auto job =
      runtime::run_blocking([shell, uv = paths->uv_path.string(), server = paths->server_dir.string(),
                             venv = paths->venv_dir.string()] { return run_setup_tool(shell, uv, server, venv); });
  auto ran = co_await job;
  if (!ran) co_return fail(ran.error());

  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec) co_return fail(fill(kCreateDataDirFailedText, platform::os_error_text(ec.value())));
  auto written = write_file_bytes(status_file, setup_status_text(hash, unix_seconds_now()));
  if (!written) co_return fail(fill(kWriteStatusFailedText, written.error()));
  co_return *ran;
}

}  // namespace kw::server
