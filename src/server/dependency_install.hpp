// Installing the local AI server's Python dependencies with `uv sync` when
// its environment does not exist yet, reporting each step to the page.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host/shell.hpp"
#include "runtime/task.hpp"

namespace kw::server {

inline constexpr const char* kUvSyncStartFailedText = "Failed to start uv sync: {}";
inline constexpr const char* kUvSyncWaitFailedText = "uv sync process error: {}";
inline constexpr const char* kDepInstallFailedText =
    "Dependency installation failed. The app will retry on next launch.";

inline constexpr const char* kDepProgressEvent = "dep-install-progress";

// One row of the progress the page is told about.
struct DepProgressStep {
  const char* stage;
  const char* message;
  const char* detail;
};
inline constexpr DepProgressStep kGpuDetectStep{"gpu-detect", "Detecting your GPU...", ""};
inline constexpr DepProgressStep kInstallingCudaStep{
    "installing", "NVIDIA GPU detected - downloading Python dependencies with CUDA support",
    "This download is ~2.5 GB and may take several minutes"};
inline constexpr DepProgressStep kInstallingCpuStep{"installing", "Downloading Python dependencies",
                                                    "This download is ~500 MB and may take a few minutes"};
inline constexpr const char* kProgressStage = "progress";
inline constexpr const char* kProgressMessage = "Installing dependencies...";
inline constexpr DepProgressStep kDoneStep{"done", "Dependencies installed successfully!", ""};
inline constexpr DepProgressStep kErrorStep{"error", "Dependency installation failed",
                                            "The app will retry on next launch"};

// {"stage":"<stage>","message":"<message>","detail":"<detail>"}, message and
// detail written as JSON string contents.
std::string dep_progress_text(std::string_view stage, std::string_view message, std::string_view detail);

// Emits the progress text as a JSON string under "dep-install-progress"; a
// failed emit is ignored.
void emit_dep_progress(Shell& shell, std::string_view stage, std::string_view message, std::string_view detail);

// True when `nvidia-smi --query-gpu=name --format=csv,noheader` runs and exits with 0.
bool has_nvidia_gpu();

// Probes the GPU and runs `uv sync` for the matching variant. Blocking.
Result<std::string> run_uv_sync(const ShellHandle& shell, const std::string& uv, const std::string& server,
                                const std::string& venv);

// "ready" when <venv>/pyvenv.cfg exists, else the result of run_uv_sync.
runtime::Task<Result<std::string>> ensure_dependencies_installed(ShellHandle shell);

}  // namespace kw::server
