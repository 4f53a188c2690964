// Plugin commands whose work blocks (network, D-Bus, files): the work runs on
// the async runtime's blocking pool and the call is answered from there.
#pragma once

#include <functional>

#include "runtime/task.hpp"
#include "runtime/thread_pool.hpp"
#include "shell/plugin_route.hpp"

namespace kw::shell {

// `work` gets the call's page resources; the shell handle it holds keeps them
// alive until the answer. Work that throws is answered with the join-error text.
inline void answer_from_blocking_pool(PluginCall& call, std::function<commands::CommandResult(ResourceTable&)> work) {
  runtime::blocking_pool().post([work = std::move(work), shell = call.call.shell, resources = &call.resources,
                                 respond = std::move(call.call.respond)] {
    commands::CommandResult result;
    try {
      result = work(*resources);
    } catch (...) {
      result = fail(fill(runtime::kJoinErrorText, runtime::describe_exception(std::current_exception())));
    }
    respond(std::move(result));
  });
}

}  // namespace kw::shell
