#include "runtime/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include "platform/warning.hpp"

namespace kw::runtime {

namespace {
constexpr std::size_t kMaxBlockingThreads = 256;
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
constexpr const char* kJobFailedWarning = "Warning: a background job failed: ";

// A job that throws must not end the program: its caller learns nothing more
// than a job of its own would tell it, so the reason goes to standard error.
void run_job(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    platform::write_warning(std::string(kJobFailedWarning) + e.what());
  } catch (...) {
    platform::write_warning(std::string(kJobFailedWarning) + "unknown exception");
  }
}
}  // namespace

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : min_threads_(min_threads), max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // An idle thread counts in idle_ until it has taken the lock again, also
  // after a wake-up already went to it; each such thread takes one queued job.
  // Jobs beyond the idle threads need threads of their own, or two jobs posted
  // together would run one after the other.
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  } else if (idle_ > 0) {
    wake_.notify_one();
  }
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_ > min_threads_) break;
      continue;
    }
    if (jobs_.empty()) break;  // stopping and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;
    lock.lock();
  }
  --threads_;
  gone_.notify_all();
}

ThreadPool& workers() {
  static auto* pool = new ThreadPool(0, std::max(2u, std::thread::hardware_concurrency()), std::chrono::seconds(60));
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool(0, kMaxBlockingThreads, kBlockingKeepAlive);
  return *pool;
}

}  // namespace kw::runtime
