// The proxies' tree kill ends what is still running of the tree, and its wait
// sleeps until that has ended rather than spinning.
#include <gtest/gtest.h>

#include <chrono>

#include "proxies/proxy_process.hpp"
#include "support/escaped_child.hpp"
#include "support/temp_home.hpp"

namespace kw {
namespace {

using namespace std::chrono_literals;

TEST(ProxyTreeKill, AProgramThatLeftItsGuardsTreeIsEndedAndWaitedForWithoutSpinning) {
  test::TempHome home;
  // Far below the 2 s a spinning wait would burn.
  test::expect_tree_kill_ends_escaped_program(
      home.path(), [](platform::ChildProcess& child) { proxies::kill_proxy_tree(child); }, 300ms);
}

// Ended through the guard, which looks again until none of its tree is left:
// a process forking at that moment leaves no copy behind.
TEST(ProxyTreeKill, AForkingProcessInASessionOfItsOwnLeavesNoCopyBehind) {
  test::TempHome home;
  test::expect_tree_kill_ends_forking_escaper(home.path(),
                                              [](platform::ChildProcess& child) { proxies::kill_proxy_tree(child); });
}

}  // namespace
}  // namespace kw
