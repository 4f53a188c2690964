// The command dispatcher between the pages and the back end.
#pragma once

#include <functional>
#include <string>

#include "commands/command_table.hpp"

namespace kw::commands {

// One call as the shell hands it over. `respond` must be called exactly once.
struct CommandCall {
  std::string name;
  json args = json::object();
  bool raw_payload = false;  // the call carried bytes instead of a JSON object
  std::string window = "main";
  ShellHandle shell;
  std::function<void(CommandResult)> respond;
};

// Runs on the UI thread. Answers false, without answering the call, when the
// name is not one of the program's commands; the shell then handles it.
bool dispatch_command(CommandCall& call);

// The answer to a call whose handler threw instead of answering.
inline constexpr const char* kCommandFailedText = "Command {} failed: {}";

// Runs one command of the table for `call` and answers it, also when the
// handler throws. Exposed for tests; `dispatch_command` finds the command.
void run_command(const Command& command, CommandCall& call);

// Checks one parameter; fills `into` on success. Exposed for tests.
Status decode_param(std::string_view command, const Param& param, const CommandCall& call, Invocation& into);

}  // namespace kw::commands
