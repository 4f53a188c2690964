// The program's commands: names, how each runs, and its parameters in the
// order they are decoded.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "host/invocation.hpp"

namespace kw::commands {

enum class RunKind { Sync, Async };

enum class ArgType { Text, OptText, OptBool, OptU16, OptU32, Json, OptJson };

// Parameters supplied by the dispatcher rather than read from the page.
enum class Supplied { Shell, ServerState, AwayModeState, ProxyRegistry };

struct PageArg {
  const char* key;
  ArgType type;
};

using Param = std::variant<PageArg, Supplied>;

struct Command {
  std::string_view name;
  RunKind kind;
  std::span<const Param> params;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

// All commands, in a fixed order; each has the one handler its kind names.
std::span<const Command> command_table();

const Command* find_command(std::string_view name);

}  // namespace kw::commands
