// The whole program as a child process: the browser shell started with a
// given HOME and environment, driven through its loopback harness (commands,
// windows). The child is killed when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace kw::test {

class BrowserShell {
 public:
  // Whether this build has the program (sanitizer builds leave the shells out).
  static bool built();
  // Starts `program` (by default `<build>/kestrelway-ai-browser-shell`) with
  // HOME, a free harness port and `env`, and waits for its listening line.
  static Result<std::unique_ptr<BrowserShell>> start(const std::filesystem::path& home,
                                                     std::vector<std::pair<std::string, std::string>> env,
                                                     const std::filesystem::path& program = built_program());
  static std::filesystem::path built_program();
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;
  // Kills the program's whole tree unless it has already been reaped.
  ~BrowserShell();

  // POST /invoke: {"ok": result} or {"error": text}; {"transport": "failed"} when no answer came.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                        const std::string& window = "main");
  // GET /windows: the labels of the open windows.
  std::vector<std::string> windows();
  bool has_window(const std::string& label);

  pid_t pid() const { return child_.pid(); }
  platform::ChildProcess& child() { return child_; }
  std::uint16_t harness_port() const { return port_; }

 private:
  BrowserShell(platform::ChildProcess child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  platform::ChildProcess child_;
  std::uint16_t port_;
};

}  // namespace kw::test
