// The server's tree kill ends what is still running of the tree, and its wait
// sleeps until that has ended rather than spinning.
#include "server/process_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/escaped_child.hpp"
#include "support/temp_home.hpp"

namespace kw {
namespace {

using namespace std::chrono_literals;

TEST(ServerTreeKill, AProgramThatLeftItsGuardsTreeIsEndedAndWaitedForWithoutSpinning) {
  test::TempHome home;
  // Far below the 3.5 s a spinning wait would burn.
  test::expect_tree_kill_ends_escaped_program(
      home.path(), [](platform::ChildProcess& child) { kill_process_tree(child); }, 300ms);
}

// Ended through the guard, which looks again until none of its tree is left:
// a process forking at that moment leaves no copy behind.
TEST(ServerTreeKill, AForkingProcessInASessionOfItsOwnLeavesNoCopyBehind) {
  test::TempHome home;
  test::expect_tree_kill_ends_forking_escaper(home.path(),
                                              [](platform::ChildProcess& child) { kill_process_tree(child); });
}

}  // namespace
}  // namespace kw
