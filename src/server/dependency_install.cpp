/*
 * Installs the server's Python environment with uv sync and tells the page of each stage as a JSON
 * progress event. ensure_dependencies_installed answers "ready" when the venv's marker file
 * exists, and otherwise moves the blocking run_uv_sync onto a worker through run_blocking.
 * run_uv_sync probes for a GPU, picks the matching extra, streams uv's stderr as progress events
 * and ends with a done or error step.
 */
#include "server/dependency_install.hpp"

#include <filesystem>

#include "platform/process.hpp"
#include "server/first_launch_setup.hpp"
#include "server/line_reader.hpp"
#include "server/server_paths.hpp"

namespace kw::server {

namespace {

constexpr const char* kNvidiaSmi = "nvidia-smi";
constexpr const char* kCudaVariant = "cu126";
constexpr const char* kCpuVariant = "cpu";
constexpr const char* kInstalledMarker = "pyvenv.cfg";

void append_string_contents(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
}

void emit_step(Shell& shell, const DepProgressStep& step) {
  emit_dep_progress(shell, step.stage, step.message, step.detail);
}

// UV_PROJECT_ENVIRONMENT points the sync at venv. stderr is piped because run_uv_sync reads it for
// progress, and stdout is discarded.
platform::SpawnOptions uv_sync_command(const std::string& uv, const std::string& server, const std::string& venv,
                                       const char* variant) {
  platform::SpawnOptions options;
  options.program = uv;
  options.args = {"sync",        "--extra", "omniparser",          "--extra", variant,
                  "--directory", server,    "--python-preference", "managed"};
  options.env.emplace_back("UV_PROJECT_ENVIRONMENT", venv);
  options.env.push_back(python_cache_env(venv));
  options.in = platform::StreamSpec::inherit();
  options.out = platform::StreamSpec::null();  // unread: a full pipe would stall uv
  options.err = platform::StreamSpec::pipe();
  return options;
}

}  // namespace

// Stage is copied without escaping, so it must already be valid JSON string contents, as the
// constant stages are.
std::string dep_progress_text(std::string_view stage, std::string_view message, std::string_view detail) {
  std::string out = "{\"stage\":\"";
  out += stage;
  out += "\",\"message\":\"";
  append_string_contents(out, message);
  out += "\",\"detail\":\"";
  append_string_contents(out, detail);
  out += "\"}";
  return out;
}

void emit_dep_progress(Shell& shell, std::string_view stage, std::string_view message, std::string_view detail) {
  (void)shell.emit_to_ui(kDepProgressEvent, json(dep_progress_text(stage, message, detail)));
}

// A tool that cannot be started or that exits non-zero means no GPU; its output is discarded and
// only the exit code counts.
bool has_nvidia_gpu() {
  platform::SpawnOptions options;
  options.program = kNvidiaSmi;
  options.args = {"--query-gpu=name", "--format=csv,noheader"};
  options.out = platform::StreamSpec::null();
  options.err = platform::StreamSpec::null();
  auto child = platform::spawn(options);
  if (!child) return false;
  auto code = child->wait();
  return code && *code == 0;
}

Result<std::string> run_uv_sync(const ShellHandle& shell, const std::string& uv, const std::string& server,
                                const std::string& venv) {
  emit_step(*shell, kGpuDetectStep);
  const bool nvidia = has_nvidia_gpu();
  emit_step(*shell, nvidia ? kInstallingCudaStep : kInstallingCpuStep);

  if (auto present = check_uv_present(uv); !present) return fail(fill(kUvSyncStartFailedText, present.error()));
  auto child = platform::spawn(uv_sync_command(uv, server, venv, nvidia ? kCudaVariant : kCpuVariant));
  if (!child) return fail(fill(kUvSyncStartFailedText, child.error()));
  // stderr is drained to its end before wait, and each valid UTF-8 line becomes a progress event
  // carrying the line as its detail.
  read_lines(child->stderr_fd(),
             [&](std::string_view line) { emit_dep_progress(*shell, kProgressStage, kProgressMessage, line); });
  auto code = child->wait();
  if (!code) return fail(fill(kUvSyncWaitFailedText, code.error()));
  // Only a non-zero exit emits the error step; the earlier failures return their text without
  // telling the page.
  if (*code != 0) {
    emit_step(*shell, kErrorStep);
    return fail(kDepInstallFailedText);
  }
  emit_step(*shell, kDoneStep);
  return std::string(kSuccessResult);
}

runtime::Task<Result<std::string>> ensure_dependencies_installed(ShellHandle shell) {
  auto paths = resolve_server_paths(default_path_search(resource_dir_of(*shell)));
  if (!paths) co_return fail(paths.error());
  std::error_code ec;
  // An error while checking (ec set) counts as absent, so it leads to a fresh sync.
  if (std::filesystem::exists(paths->venv_dir / kInstalledMarker, ec)) co_return std::string(kReadyResult);
  // A named awaiter: GCC 12 destroys a lambda temporary inside co_await twice.
  auto job = runtime::run_blocking([shell, uv = paths->uv_path.string(), server = paths->server_dir.string(),
                                    venv = paths->venv_dir.string()] { return run_uv_sync(shell, uv, server, venv); });
  co_return co_await job;
}

}  // namespace kw::server
