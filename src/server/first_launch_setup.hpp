// First-launch setup: runs the server project's set-up tool once per content
// of its pyproject.toml and remembers the run in setup_status.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host/shell.hpp"
#include "runtime/task.hpp"

namespace kw::server {

inline constexpr const char* kSetupStartFailedText = "Failed to start ML setup: {}";
inline constexpr const char* kSetupWaitFailedText = "ML setup process error: {}";
inline constexpr const char* kSetupFailedText = "ML setup failed";
inline constexpr const char* kCreateDataDirFailedText = "Cannot create .kestrelway-ai dir: {}";
inline constexpr const char* kWriteStatusFailedText = "Cannot write setup status: {}";

inline constexpr const char* kSetupProgressEvent = "setup-progress";
inline constexpr const char* kReadyResult = "ready";
inline constexpr const char* kSuccessResult = "success";
inline constexpr const char* kSetupStatusFileName = "setup_status.json";

// 64-bit FNV-1a of the bytes in lower-case hex without leading zeros; the
// empty text when the file could not be read at all.
std::string pyproject_hash(const std::optional<std::string>& bytes);

// The compact status record: {"completed":true,"completed_at":"<secs>","pyproject_hash":"<hash>"}.
std::string setup_status_text(std::string_view hash, std::int64_t completed_at);

// True when the status file records a completed run for exactly this hash.
bool setup_up_to_date(const std::filesystem::path& status_file, std::string_view hash);

// Runs `uv run --directory <server> python -m tools.setup_ml ...`, passing each
// line it prints as a "setup-progress" event. Blocking.
Result<std::string> run_setup_tool(const ShellHandle& shell, const std::string& uv, const std::string& server,
                                   const std::string& venv);

// "ready" when up to date, else "success" once the tool has run and the
// status file is written.
runtime::Task<Result<std::string>> run_first_launch_setup(ShellHandle shell);

}  // namespace kw::server
