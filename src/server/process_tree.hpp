// Killing the local AI server (or a port's listener) together with every
// process it started.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/process.hpp"

namespace kw {

// Kills the child's whole process tree, then waits (bounded) until the child
// and every process killed with it are gone, terminating the child directly
// if needed. Returns as soon as the tree is seen to be gone. Never fails.
void kill_process_tree(platform::ChildProcess& child);

}  // namespace kw
