// A pool of threads that run posted jobs. The pool grows on demand up to its
// maximum and lets threads above its minimum go after they idle a while, so it
// serves both the fixed worker pool and the elastic blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kw::runtime {

class ThreadPool {
 public:
  ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds keep_alive);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  void post(std::function<void()> job);

 private:
  void work();

  std::size_t min_threads_;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The async runtime's two pools: workers run command tasks, the blocking pool
// runs the jobs that wait on processes, the network or bcrypt.
ThreadPool& workers();
ThreadPool& blocking_pool();

}  // namespace kw::runtime
