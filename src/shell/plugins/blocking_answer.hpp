// Plugin commands whose work blocks (network, D-Bus, files): the work runs on
// the async runtime's blocking pool and the call is answered from there.
#pragma once

#include <functional>

#include "runtime/thread_pool.hpp"
#include "shell/plugin_route.hpp"

namespace kw::shell {

// `work` gets the call's page resources; the shell handle it holds keeps them alive until the answer.
inline void answer_from_blocking_pool(PluginCall& call, std::function<commands::CommandResult(ResourceTable&)> work) {
  runtime::blocking_pool().post([work = std::move(work), shell = call.call.shell, resources = &call.resources,
                                 respond = std::move(call.call.respond)] { respond(work(*resources)); });
}

}  // namespace kw::shell
