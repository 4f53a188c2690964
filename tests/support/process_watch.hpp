// Watching processes and conditions from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace kw::test {

// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);

// The process's name as the kernel keeps it (its program's file name, cut to
// 15 characters: what pidof and killall go by); empty once it has gone.
std::string process_name(pid_t pid);

// Whether the process is a process guard (src/guard).
bool is_guard(pid_t pid);

// Polls `condition` until it holds or `limit` has passed; answers its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

}  // namespace kw::test
