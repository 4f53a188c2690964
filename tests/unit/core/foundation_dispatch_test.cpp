// The dispatcher's contract: exact names only, answers encoded as JSON, and
// asynchronous commands answering in whatever order their work finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "away/away_state.hpp"
#include "commands/dispatcher.hpp"
#include "proxies/proxy_registry.hpp"
#include "server/server_state.hpp"
#include "support/manual_shell.hpp"
#include "support/server_fixtures.hpp"

namespace kw::commands {
namespace {

// kAnswerLimit bounds each wait for an answer. kSlowAnswer is how long the first health request is
// held.
constexpr auto kAnswerLimit = std::chrono::seconds(20);
constexpr auto kSlowAnswer = std::chrono::milliseconds(800);

// The same three states that commands take. The server state carries the given port, which
// get_server_port reports and check_server_health calls.
std::shared_ptr<test::ManualShell> shell_for_port(std::uint16_t port) {
  auto shell = std::make_shared<test::ManualShell>();
  shell->states().manage(std::make_shared<ServerState>(port));
  shell->states().manage(std::make_shared<AwayModeState>());
  shell->states().manage(std::make_shared<ProxyRegistry>());
  return shell;
}

TEST(Dispatcher, NamesInAnotherCaseOrWithSpacesAreLeftToTheShell) {
  auto shell = shell_for_port(8000);
  // Names differing by case, whitespace, hyphens or length, an empty name, and a plugin name are
  // all unknown. dispatch_command returns false and never calls respond, leaving such names to the
  // shell.
  for (const char* name : {"Get_Server_Port", "GET_SERVER_PORT", " get_server_port", "get_server_port ",
                           "get_server_port\n", "get-server-port", "", "plugin:event|listen", "get_server"}) {
    CommandCall call;
    call.name = name;
    call.shell = shell;
    bool answered = false;
    call.respond = [&](CommandResult) { answered = true; };
    EXPECT_FALSE(dispatch_command(call)) << "'" << name << "'";
    EXPECT_FALSE(answered) << "'" << name << "'";
  }
}

TEST(Dispatcher, GetServerPortAnswersTheBareNumber) {
  // 0 and 65535 are the u16 extremes. Each answer must be an unsigned JSON number equal to the
  // port, and the unread "ignored" key changes nothing.
  for (std::uint16_t port : {std::uint16_t(8000), std::uint16_t(0), std::uint16_t(65535)}) {
    CommandCall call;
    call.name = "get_server_port";
    call.args = json{{"ignored", "value"}};
    call.shell = shell_for_port(port);
    std::optional<CommandResult> answer;
    call.respond = [&](CommandResult result) { answer = std::move(result); };
    ASSERT_TRUE(dispatch_command(call));
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE((*answer)->is_number_unsigned()) << (*answer)->dump();
    EXPECT_EQ(**answer, json(port));
  }
}

// Two health checks: the server holds the first request it gets and answers
// the second at once, so the second answer reaches the caller first.
TEST(Dispatcher, AsyncAnswersArriveInTheOrderTheirWorkEnds) {
  test::LoopbackHttpServer server;
  std::mutex mutex;
  int arrived = 0;
  // Arrivals are counted under the mutex. The first request sleeps kSlowAnswer and then gets 200;
  // every later one gets 503 at once. The expectations below read 503 as false and 200 as true.
  server.routes().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    int order = 0;
    {
      std::lock_guard lock(mutex);
      order = ++arrived;
    }
    if (order == 1) {
      std::this_thread::sleep_for(kSlowAnswer);
      res.status = 200;
    } else {
      res.status = 503;
    }
    res.set_content("{}", "application/json");
  });
  server.start();
  auto shell = shell_for_port(server.port());

  // Shared with the answering workers, which may outlive a failed test.
  struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<CommandResult> results;
  };
  auto answers = std::make_shared<Answers>();
  for (int i = 0; i < 2; ++i) {
    CommandCall call;
    call.name = "check_server_health";
    call.shell = shell;
    // The callback holds answers by shared_ptr, so a late answer after the test has returned still
    // has somewhere to go.
    call.respond = [answers](CommandResult result) {
      std::lock_guard lock(answers->mutex);
      answers->results.push_back(std::move(result));
      answers->arrived.notify_all();
    };
    ASSERT_TRUE(dispatch_command(call));
    // The second call goes out only once the first is being held.
    if (i == 0) {
      // Polls up to 200 times at 10 ms, about 2 s, for the server to see the first request. If it
      // never does, the loop ends and the second call goes out anyway.
      for (int wait = 0; wait < 200; ++wait) {
        std::lock_guard lock(mutex);
        if (arrived == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  std::unique_lock lock(answers->mutex);
  // Waits until both answers are in or kAnswerLimit passes. The predicate also covers spurious
  // wakeups.
  ASSERT_TRUE(answers->arrived.wait_for(lock, kAnswerLimit, [&] { return answers->results.size() == 2; }));
  const auto& results = answers->results;
  ASSERT_TRUE(results[0] && results[1]);
  // The quick 503 gives false and is stored first; the held 200 gives true and is stored second.
  EXPECT_EQ(*results[0], json(false)) << "the quick answer comes first";
  EXPECT_EQ(*results[1], json(true));
}

// Handlers that throw instead of answering, as a file-system call without an
// error code does on an entry whose metadata cannot be read.
CommandResult sync_throws_filesystem_error(Invocation&) {
  // A filesystem_error whose text carries the message, the errc description and the bracketed
  // path, as the expected answer text spells out.
  throw std::filesystem::filesystem_error("cannot read", "/some/loop",
                                          std::make_error_code(std::errc::too_many_symbolic_link_levels));
}
// An int is not a std::exception, so there is no text to report and the answer falls back to "task
// panicked".
CommandResult sync_throws_non_standard(Invocation&) { throw 42; }
// There is no co_ keyword in the body, so this is a plain function, and the throw happens at the
// call itself before any task exists.
runtime::Task<CommandResult> async_throws_before_its_task(Invocation) { throw std::runtime_error("no task"); }

TEST(Dispatcher, AHandlerThatThrowsIsAnsweredWithAnErrorTextAndTheProgramGoesOn) {
  struct Case {
    Command command;
    const char* expected;
  };
  // Each expected text is "Command <name> failed: " followed by what() of the exception, or "task
  // panicked" for the thrown int.
  const Case cases[] = {
      {{"sync_fs", RunKind::Sync, {}, sync_throws_filesystem_error},
       "Command sync_fs failed: filesystem error: cannot read: Too many levels of symbolic links [/some/loop]"},
      {{"sync_other", RunKind::Sync, {}, sync_throws_non_standard}, "Command sync_other failed: task panicked"},
      {{"async_early", RunKind::Async, {}, nullptr, async_throws_before_its_task},
       "Command async_early failed: no task"},
  };
  auto shell = shell_for_port(8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command.name));
    // The promise is shared with respond so it stays alive however late the answer arrives.
    // Calling get_future after run_command is fine even if set_value already ran.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    CommandCall call;
    call.name = std::string(c.command.name);
    call.shell = shell;
    call.respond = [answer](CommandResult result) { answer->set_value(std::move(result)); };
    // run_command takes the hand-built Command directly, so these names never need to be in the
    // table.
    run_command(c.command, call);
    auto future = answer->get_future();
    ASSERT_EQ(future.wait_for(kAnswerLimit), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }

  // Commands still answer afterwards.
  CommandCall call;
  // After all three throws, an ordinary command still answers from the same shell with its port.
  call.name = "get_server_port";
  call.shell = shell;
  std::optional<CommandResult> port;
  call.respond = [&](CommandResult result) { port = std::move(result); };
  ASSERT_TRUE(dispatch_command(call));
  ASSERT_TRUE(port && *port);
  EXPECT_EQ(**port, json(8000));
}

}  // namespace
}  // namespace kw::commands
