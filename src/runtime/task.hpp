// Coroutine tasks for the asynchronous commands. A task starts suspended; the
// dispatcher starts it on a worker. `co_await run_blocking(job)` hands the job
// to the blocking pool and resumes the task on a worker when the job is done,
// so no worker waits on a blocked job. Build the awaiter into a named variable
// (`auto job = run_blocking(...); auto r = co_await job;`): GCC 12 destroys a
// lambda created inside a co_await expression twice.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "runtime/thread_pool.hpp"

namespace kw::runtime {

inline constexpr const char* kJoinErrorText = "Task join error: {}";

inline std::string describe_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task panicked";
  }
}

template <typename T>
struct IsResult : std::false_type {};
template <typename V>
struct IsResult<Result<V>> : std::true_type {};

// A task whose value is always a Result: a failure that escapes the task's own
// code answers the join-error text instead of tearing the process down.
template <typename T>
class [[nodiscard]] Task {
  static_assert(IsResult<T>::value, "a task yields a Result");

 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;
    std::function<void(T)> on_done;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        auto& promise = self.promise();
        if (promise.continuation) return promise.continuation;
        auto done = std::move(promise.on_done);
        T value = std::move(*promise.value);
        self.destroy();
        if (done) done(std::move(value));
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    template <typename V>
    void return_value(V&& v) {
      value.emplace(std::forward<V>(v));
    }
    void unhandled_exception() {
      value.emplace(fail(fill(kJoinErrorText, describe_exception(std::current_exception()))));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Runs the task on the calling thread until its first suspension; `done`
  // receives the value on whichever thread finishes it.
  void start(std::function<void(T)> done) && {
    auto handle = std::exchange(handle_, {});
    handle.promise().on_done = std::move(done);
    handle.resume();
  }

  // Awaiting a task from another task.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    T value = std::move(*handle_.promise().value);
    handle_.destroy();
    handle_ = {};
    return value;
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

template <typename R>
struct Flattened {
  using type = Result<R>;
};
template <typename V>
struct Flattened<Result<V>> {
  using type = Result<V>;
};

// Awaitable that runs `job` on the blocking pool. Its value is the job's own
// Result (or the job's value wrapped in one); a job that throws yields
// "Task join error: {}".
template <typename Job>
class BlockingAwaiter {
  using Raw = std::invoke_result_t<Job&>;
  using Out = typename Flattened<Raw>::type;

 public:
  explicit BlockingAwaiter(Job job) : job_(std::move(job)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    blocking_pool().post([this, awaiting] {
      try {
        if constexpr (std::is_void_v<Raw>) {
          job_();
          out_.emplace();
        } else {
          out_.emplace(job_());
        }
      } catch (...) {
        out_.emplace(fail(fill(kJoinErrorText, describe_exception(std::current_exception()))));
      }
      workers().post([awaiting] { awaiting.resume(); });
    });
  }
  Out await_resume() { return std::move(*out_); }

 private:
  Job job_;
  std::optional<Out> out_;
};

template <typename Job>
BlockingAwaiter<Job> run_blocking(Job job) {
  return BlockingAwaiter<Job>(std::move(job));
}

}  // namespace kw::runtime
