/*
 * Keeps the claimed UI thread's id in one atomic, which a Claim sets when built and clears when
 * destroyed. The checks compare that id with the calling thread's id and abort with a warning when
 * a contract is broken.
 */
#include "host/ui_thread.hpp"

#include <atomic>
#include <cstdlib>

#include "common/fill.hpp"
#include "platform/warning.hpp"

namespace kw::ui_thread {

namespace {

std::atomic<std::thread::id> claimed{};

[[noreturn]] void broken(const char* text, const char* where) {
  platform::write_warning(fill(text, where));
  std::abort();
}

}  // namespace

Claim::Claim() : id_(std::this_thread::get_id()) { claimed.store(id_); }

Claim::~Claim() {
  std::thread::id mine = id_;
  // Clears the id only if it still holds this claim's id, so a later claim by another thread
  // outlives this one's end.
  claimed.compare_exchange_strong(mine, std::thread::id{});
}

bool on_claimed_thread() { return claimed.load() == std::this_thread::get_id(); }

// An empty id means no thread is claimed, and then neither this nor on_claimed_thread is true, so
// both checks pass.
bool off_claimed_thread() {
  const std::thread::id id = claimed.load();
  return id != std::thread::id{} && id != std::this_thread::get_id();
}

void expect_on(const char* where) {
  if (off_claimed_thread()) broken("internal error: {} ran off the UI thread", where);
}

void expect_off(const char* where) {
  if (on_claimed_thread()) broken("internal error: {} blocked the UI thread", where);
}

}  // namespace kw::ui_thread
