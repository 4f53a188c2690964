// Opening a provider CLI's sign-in in a terminal window of its own.
#pragma once

#include <string>

#include "common/result.hpp"

namespace kw::proxies {

inline constexpr const char* kCliNotInstalledText = "CLI not installed. Run: npm install -g {}";
inline constexpr const char* kLaunchFailedText = "Failed to launch sign-in: {}";
inline constexpr const char* kLaunchedText = "Sign-in launched for {}";
inline constexpr const char* kTerminalProgram = "x-terminal-emulator";
inline constexpr const char* kTerminalTitle = "Kestrelway AI Sign In";

// Starts the terminal running the provider's login command and answers at
// once with the launched text; the terminal is neither waited for nor stopped.
Result<std::string> start_cli_login(const std::string& provider);

}  // namespace kw::proxies
