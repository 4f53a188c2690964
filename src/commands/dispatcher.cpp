/*
 * Runs a page call against its table entry: dispatch_command finds the command on the UI thread,
 * and run_command decodes its parameters into an Invocation with decode_param and calls the
 * handler. Sync commands run and answer inline; async ones move the call onto a worker, decode
 * there and hand the reply callback to the task. Both paths turn a decoding failure or an
 * exception thrown before the handler returns into a failure reply.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "away/away_state.hpp"
#include "common/json_describe.hpp"
#include "host/ui_thread.hpp"
#include "proxies/proxy_registry.hpp"
#include "runtime/thread_pool.hpp"
#include "server/server_state.hpp"

namespace kw::commands {

namespace {

// Answers the expected-type name when `value` does not fit `type`.
std::optional<std::string> mismatch(const json& value, ArgType type) {
  // nlohmann marks non-negative integers as unsigned, so 70000 against u16 reaches the unsigned
  // "invalid value" line, -1 the signed one, and 3.5 or "5" the "invalid type" line.
  auto integer_within = [&](std::uint64_t max, const char* name) -> std::optional<std::string> {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return std::nullopt;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      if (value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max)
        return std::nullopt;
      return "invalid value: " + describe_json(value) + ", expected " + name;
    }
    if (value.is_number_unsigned()) return "invalid value: " + describe_json(value) + ", expected " + name;
    return "invalid type: " + describe_json(value) + ", expected " + name;
  };
  switch (type) {
    case ArgType::Text:
    case ArgType::OptText:
      if (value.is_string()) return std::nullopt;
      return "invalid type: " + describe_json(value) + ", expected a string";
    case ArgType::OptBool:
      if (value.is_boolean()) return std::nullopt;
      return "invalid type: " + describe_json(value) + ", expected a boolean";
    case ArgType::OptU16:
      return integer_within(0xFFFF, "u16");
    case ArgType::OptU32:
      return integer_within(0xFFFFFFFFull, "u32");
    // Any value fits, so a required Json key sent as null is stored as null.
    case ArgType::Json:
    case ArgType::OptJson:
      return std::nullopt;
  }
  return std::nullopt;
}

// Text and Json are the required kinds; every Opt kind may be absent or null.
bool optional_type(ArgType type) { return type != ArgType::Text && type != ArgType::Json; }

const char* supplied_name(Supplied s) {
  switch (s) {
    case Supplied::Shell:
      return "shell";
    case Supplied::ServerState:
      return "state";
    case Supplied::AwayModeState:
      return "away_state";
    case Supplied::ProxyRegistry:
      return "registry";
  }
  return "state";
}

// Shell needs no registration: the shell comes with the call.
bool state_registered(Supplied s, const StateRegistry& states) {
  switch (s) {
    case Supplied::Shell:
      return true;
    case Supplied::ServerState:
      return states.try_get<ServerState>() != nullptr;
    case Supplied::AwayModeState:
      return states.try_get<AwayModeState>() != nullptr;
    case Supplied::ProxyRegistry:
      return states.try_get<ProxyRegistry>() != nullptr;
  }
  return false;
}

std::string command_failed_text(std::string_view command, std::exception_ptr failure) {
  return fill(kCommandFailedText, {command, runtime::describe_exception(failure)});
}

// Stops at the first failure; keys set on `into` before it are dropped with the invocation.
Status decode_all(const Command& command, const CommandCall& call, Invocation& into) {
  for (const Param& param : command.params) {
    if (auto decoded = decode_param(command.name, param, call, into); !decoded) return decoded;
  }
  return {};
}

}  // namespace

// Supplied params store nothing, and handlers fetch that state themselves. Page args are rejected
// outright for a bytes payload, then looked up by key; an absent or null optional is skipped,
// leaving the key unset.
Status decode_param(std::string_view command, const Param& param, const CommandCall& call, Invocation& into) {
  std::string cmd(command);
  if (const auto* supplied = std::get_if<Supplied>(&param)) {
    if (!state_registered(*supplied, call.shell->states()))
      return fail("state not managed for field `" + std::string(supplied_name(*supplied)) + "` on command `" + cmd +
                  "`. You must call `.manage()` before using this command");
    return {};
  }
  const auto& arg = std::get<PageArg>(param);
  std::string key(arg.key);
  std::string prefix = "invalid args `" + key + "` for command `" + cmd + "`: ";
  if (call.raw_payload)
    return fail(prefix + "command " + cmd + " expected a value for key " + key +
                " but the IPC call used a bytes payload");
  const json* found = nullptr;
  // Arguments that are not an object count as lacking every key.
  if (call.args.is_object()) {
    if (auto it = call.args.find(key); it != call.args.end()) found = &*it;
  }
  if (!found) {
    if (optional_type(arg.type)) return {};
    return fail(prefix + "command " + cmd + " missing required key " + key);
  }
  if (found->is_null() && optional_type(arg.type)) return {};
  if (auto why = mismatch(*found, arg.type)) return fail(prefix + *why);
  into.set(key, *found);
  return {};
}

bool dispatch_command(CommandCall& call) {
  KW_ON_UI_THREAD();
  const Command* command = find_command(call.name);
  // An unknown name returns false without answering the call.
  if (!command) return false;
  run_command(*command, call);
  return true;
}

void run_command(const Command& command, CommandCall& call) {
  if (command.kind == RunKind::Sync) {
    // The call is answered once: with the handler's outcome, or with the
    // failure text when something in it threw, so no command ends the process.
    std::optional<CommandResult> outcome;
    // Building the invocation and decoding sit inside the try, so a throw there also becomes the
    // failure reply.
    try {
      Invocation invocation(call.shell, call.window);
      if (auto decoded = decode_all(command, call, invocation); !decoded) {
        outcome = fail(decoded.error());
      } else {
        outcome = command.sync(invocation);
      }
    } catch (...) {
      outcome = fail(command_failed_text(command.name, std::current_exception()));
    }
    // Each branch above sets outcome, so it is never empty here.
    call.respond(std::move(*outcome));
    return;
  }

  // Async: the task owns the call from here; nothing keeps a handle on it.
  runtime::workers().post([command, call = std::move(call)]() mutable {
    // Held in an optional because the task is created inside the try but started after it; a throw
    // from start is not caught here.
    std::optional<runtime::Task<CommandResult>> task;
    try {
      Invocation invocation(call.shell, call.window);
      if (auto decoded = decode_all(command, call, invocation); !decoded) {
        call.respond(fail(decoded.error()));
        return;
      }
      task.emplace(command.async(std::move(invocation)));
    } catch (...) {
      call.respond(fail(command_failed_text(command.name, std::current_exception())));
      return;
    }
    // A failure inside the task itself answers the join-error text.
    std::move(*task).start(std::move(call.respond));
  });
}

}  // namespace kw::commands
