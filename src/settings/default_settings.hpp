// The text written whenever the settings file is (re)created from defaults.
// It is kept byte for byte as shown, with its own grouping of
// destructive_patterns, and is never produced by the JSON writer.
#pragma once

#include <string_view>

namespace kw::settings {

inline constexpr std::string_view DEFAULT_SETTINGS = R"json({
  "version": 1,
  "gemini_api_key": "",
  "openai_api_key": "",
  "anthropic_api_key": "",
  "openrouter_api_key": "",
  "conversation_system_prompt": "",
  "execution_system_prompt": "",
  "restricted_paths": [
    "/root",
    "/etc/shadow",
    "/etc/passwd",
    "C:\\Windows",
    "C:\\Windows\\System32",
    "C:\\Windows\\SysWOW64"
  ],
  "forbidden_commands": [
    "rm -rf /",
    "mkfs",
    "dd if=",
    "format C:",
    "del /f /s /q C:\\"
  ],
  "keep_host_awake": false,
  "destructive_patterns": [
    "rm", "rmdir", "del", "deltree", "rd", "erase",
    "mv",
    "kill", "killall", "pkill", "taskkill",
    "shutdown", "halt", "reboot", "poweroff",
    "format", "mkfs", "fdisk", "dd",
    "DROP TABLE", "DROP DATABASE", "TRUNCATE",
    "remove-item", "move-item", "stop-process",
    "restart-computer", "stop-computer", "clear-content", "clear-item"
  ]
})json";

static_assert(DEFAULT_SETTINGS.size() == 876);

}  // namespace kw::settings
