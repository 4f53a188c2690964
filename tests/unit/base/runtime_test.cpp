#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "runtime/task.hpp"

namespace kw::runtime {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("odd");
  return n / 2;
}

Task<Result<int>> quarter(int n) {
  auto h = co_await run_blocking([n] { return half(n); });
  if (!h) co_return h;
  co_return co_await run_blocking([h = *h] { return half(h); });
}

Task<Result<int>> throwing_job() {
  co_return co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
}

Task<Result<int>> nested(int n) {
  auto q = co_await quarter(n);
  if (!q) co_return q;
  co_return *q + 1;
}

// Starts the task on a worker, as the dispatcher does, and waits for its value.
Result<int> finish(std::function<Task<Result<int>>()> make) {
  std::promise<Result<int>> done;
  auto future = done.get_future();
  workers().post([&done, make] { make().start([&done](Result<int> r) { done.set_value(std::move(r)); }); });
  return future.get();
}

TEST(Runtime, BlockingJobsResumeTheTaskWithTheirResults) {
  EXPECT_EQ(finish([] { return quarter(12); }), 3);
  EXPECT_EQ(finish([] { return quarter(6); }).error(), "odd");
  EXPECT_EQ(finish([] { return nested(8); }), 3);
}

TEST(Runtime, AJobThatThrowsAnswersTheJoinErrorText) {
  EXPECT_EQ(finish(throwing_job).error(), "Task join error: boom");
}

TEST(Runtime, ManyTasksCompleteConcurrently) {
  std::vector<std::future<Result<int>>> results;
  for (int i = 0; i < 200; ++i) results.push_back(std::async(std::launch::async, [i] { return finish([i] { return quarter(4 * i); }); }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), i);
}

}  // namespace
}  // namespace kw::runtime
