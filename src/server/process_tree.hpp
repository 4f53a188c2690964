// Killing the local AI server together with every process it started.
#pragma once

#include "platform/process.hpp"

namespace kw {

// Kills the child's whole process tree, then waits (bounded) until the child
// is seen to have exited, terminating it directly if needed. Never fails.
void kill_process_tree(platform::ChildProcess& child);

}  // namespace kw
