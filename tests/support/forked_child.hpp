// Runs a piece of a test in a forked child, for steps that change the whole
// process for good (a poisoned lock, another user id, lowered limits).
#pragma once

#include <functional>

namespace kw::test {

// Runs `body` in a forked child and answers its exit code (128 + signal when
// killed; 125 when it threw).
int run_in_fork(const std::function<int()>& body);

}  // namespace kw::test
