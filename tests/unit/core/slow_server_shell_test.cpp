// Slow answers of the local AI server through the whole program (the browser
// shell): every call waiting on the server holds only itself, so calls made
// together all reach the server, and an unrelated command answers meanwhile.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/browser_shell.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kHeldCalls = 6;  // with the health check, within the harness's 8 connection threads
constexpr int kRounds = 5;
constexpr auto kArrivalLimit = 10s;
// A held request is answered at the latest after this, so a failing test ends.
constexpr auto kHoldLimit = 20s;

// A local AI server whose tunnel start answers only when the test lets it,
// while its health check answers at once.
class HoldingServer {
 public:
  HoldingServer() {
    server_.routes().new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.routes().Post("/api/tunnel/start", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait_for(lock, kHoldLimit, [this] { return released_; });
      ++answered_;
      res.set_content(R"({"url": "https://tunnel.example"})", "application/json");
    });
    server_.routes().Get(
        "/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server_.start();
  }
  ~HoldingServer() { release(); }

  std::uint16_t port() const { return server_.port(); }

  bool all_arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kArrivalLimit, [&] { return arrived_ >= count; });
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  LoopbackHttpServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int answered_ = 0;
  bool released_ = false;
};

// One fresh program: an earlier call leaves its pool threads idle, as in a
// running session; then the held calls go out together.
void held_calls_do_not_hold_others() {
  TempHome home;
  HoldingServer server;
  auto started = BrowserShell::start(home.path(), {{"KESTRELWAY_AI_PORT", std::to_string(server.port())}});
  ASSERT_TRUE(started) << started.error();
  auto& shell = **started;
  ASSERT_EQ(shell.invoke("check_server_health"), (json{{"ok", true}}));

  // The calls go out together, as a page's timers and clicks can send them.
  std::latch together(kHeldCalls);
  std::vector<std::future<json>> tunnels;
  for (int i = 0; i < kHeldCalls; ++i)
    tunnels.push_back(std::async(std::launch::async, [&shell, &together] {
      together.arrive_and_wait();
      return shell.invoke("start_tunnel");
    }));

  EXPECT_TRUE(server.all_arrived(kHeldCalls)) << "every held call reached the server at once";
  EXPECT_EQ(shell.invoke("check_server_health"), (json{{"ok", true}}));
  EXPECT_EQ(server.answered(), 0) << "the health check answered while the tunnel starts were still held";

  server.release();
  for (auto& tunnel : tunnels) EXPECT_EQ(tunnel.get(), (json{{"ok", {{"url", "https://tunnel.example"}}}}));
}

TEST(SlowServerThroughShell, HeldServerCallsRunTogetherAndAnUnrelatedCommandAnswersMeanwhile) {
  if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
  // How closely the calls arrive varies from run to run: a few rounds.
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    held_calls_do_not_hold_others();
  }
}

}  // namespace
}  // namespace kw::test
