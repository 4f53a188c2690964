// Which thread is the UI thread, and checks of the "UI thread only" contracts.
// The shell whose loop runs claims the thread; code that must run there (or
// must not, because it blocks) says so with KW_ON_UI_THREAD() or
// KW_OFF_UI_THREAD(). Debug and test builds stop the program with a line on
// standard error when a contract is broken; other builds check nothing. Before
// any shell has claimed a thread, nothing is known and every check passes.
#pragma once

#include <thread>

namespace kw::ui_thread {

// Marks the calling thread as the UI thread for as long as the claim lives.
class Claim {
 public:
  Claim();
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::thread::id id_;
};

// Whether a thread is claimed and the calling thread is it / is another one.
bool on_claimed_thread();
bool off_claimed_thread();

// Stop the program when `where` runs off / on the claimed UI thread.
void expect_on(const char* where);
void expect_off(const char* where);

}  // namespace kw::ui_thread

#if !defined(NDEBUG) || defined(KW_TEST_SWITCHES)
#define KW_UI_THREAD_CHECKED 1
#define KW_ON_UI_THREAD() ::kw::ui_thread::expect_on(__func__)
#define KW_OFF_UI_THREAD() ::kw::ui_thread::expect_off(__func__)
#else
#define KW_UI_THREAD_CHECKED 0
#define KW_ON_UI_THREAD() ((void)0)
#define KW_OFF_UI_THREAD() ((void)0)
#endif
