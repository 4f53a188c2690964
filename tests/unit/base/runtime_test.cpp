#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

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
  for (int i = 0; i < 200; ++i)
    results.push_back(std::async(std::launch::async, [i] { return finish([i] { return quarter(4 * i); }); }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), i);
}

// Jobs that each hold their thread until the test opens the gate: they can only
// all start when each got a thread of its own.
class Gate {
 public:
  // The job to post: counts itself in, then waits for the gate.
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  // Whether `count` jobs had started within the limit; then lets every job
  // (started or still queued) run to its end.
  bool all_started(int count) {
    std::unique_lock lock(mutex_);
    bool together = changed_.wait_for(lock, kTogetherLimit, [&] { return started_ >= count; });
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ >= count; });
    return together;
  }

  static constexpr auto kTogetherLimit = std::chrono::seconds(5);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int finished_ = 0;
  bool open_ = false;
};

// Lets one thread of `pool` go idle: it runs one job and then waits for more.
void leave_one_idle_thread(ThreadPool& pool) {
  auto ran = std::make_shared<std::promise<void>>();  // the job may still be inside set_value
  pool.post([ran] { ran->set_value(); });
  ran->get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until it waits for the next job
}

struct PoolShape {
  const char* name;
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  int jobs;  // posted together; at most max_threads
};

TEST(ThreadPool, JobsPostedTogetherWhileAThreadIsIdleAllStartAtOnce) {
  // An idle thread that is woken for the first job still counts as idle until
  // it takes the lock; the jobs posted meanwhile need threads of their own.
  const PoolShape shapes[] = {
      {"bounded, as the workers", 4, std::chrono::seconds(60), 4},
      {"elastic, as the blocking pool", 256, std::chrono::seconds(10), 16},
  };
  for (const PoolShape& shape : shapes) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(shape.name) + ", round " + std::to_string(round));
      ThreadPool pool(0, shape.max_threads, shape.keep_alive);
      leave_one_idle_thread(pool);
      Gate gate;
      for (int i = 0; i < shape.jobs; ++i) pool.post(gate.job());
      EXPECT_TRUE(gate.all_started(shape.jobs));
    }
  }
}

TEST(ThreadPool, AJobThatThrowsLeavesThePoolAndTheProgramRunning) {
  ThreadPool pool(0, 1, std::chrono::seconds(60));
  pool.post([] { throw std::runtime_error("job failed"); });
  pool.post([] { throw 42; });
  std::promise<int> after;
  pool.post([&after] { after.set_value(7); });
  auto done = after.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
}

Task<Result<int>> held_blocking_job(Gate& gate) {
  auto job = run_blocking([&gate] {
    gate.job()();
    return 0;
  });
  co_return co_await job;
}

TEST(Runtime, BlockingJobsOfConcurrentTasksAllRunAtOnce) {
  // Each round leaves the previous round's threads idle in the blocking pool
  // and asks for one more than that.
  for (int count = 2; count <= 12; ++count) {
    SCOPED_TRACE("jobs: " + std::to_string(count));
    Gate gate;
    std::vector<std::future<Result<int>>> results;
    for (int i = 0; i < count; ++i) {
      auto done = std::make_shared<std::promise<Result<int>>>();
      results.push_back(done->get_future());
      workers().post([&gate, done] { held_blocking_job(gate).start([done](Result<int> r) { done->set_value(r); }); });
    }
    EXPECT_TRUE(gate.all_started(count));
    for (auto& result : results) EXPECT_EQ(result.get(), 0);
  }
}

}  // namespace
}  // namespace kw::runtime
