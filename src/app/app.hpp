// Start-up and shut-down of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shell/shell_app.hpp"

namespace kw::app {

inline constexpr std::uint16_t kDefaultServerPort = 8000;

// The server port from the text of KESTRELWAY_AI_PORT (none when unset).
std::uint16_t parse_server_port(std::optional<std::string_view> value);

// The program's only entry: start-up, then the event loop until exit.
int run(const BuildShell& build_shell);

void setup_app(std::uint16_t port, const ShellHandle& shell);
void set_window_icon(NativeWindow& window, std::span<const unsigned char> icon);
void on_run_event(const ShellHandle& shell, RunEvent event);
void exit_cleanup(const ShellHandle& shell);

}  // namespace kw::app
