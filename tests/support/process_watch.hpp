// Watching processes and conditions from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace kw::test {

// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);

// Polls `condition` until it holds or `limit` has passed; answers its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

}  // namespace kw::test
