// The routing of page calls: the program's commands first, then the window
// permission rule for plugin commands, then the group that registered the
// command; a granted command no group answers gets the shell's own text.
#include "shell/plugin_route.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

#include "shell/plugin_args.hpp"
#include "shell/plugins/blocking_answer.hpp"

namespace kw::shell {
namespace {

using commands::CommandCall;
using commands::CommandResult;

const config::ApplicationContext& context() {
  // Built once on first use and shared by every test, since each routed call needs it.
  static const config::ApplicationContext built = config::build_app_context(config::EmbeddedAssetMap());
  return built;
}

// Routes one call and answers what it was answered with (none when it was not).
std::optional<CommandResult> route(PluginRoute& route, std::string name, json args = json::object(),
                                   std::string window = "main") {
  // The result and the count live on this stack frame and respond captures them by reference, so
  // this helper suits only handlers that answer before route returns.
  std::optional<CommandResult> answer;
  int answers = 0;
  CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window = std::move(window);
  call.respond = [&](CommandResult result) {
    ++answers;
    answer = std::move(result);
  };
  // The program's handler for these tests claims only get_server_port, answering 8000 and
  // returning true, and leaves every other name to the plugins.
  auto program = [](CommandCall& c) {
    if (c.name != "get_server_port") return false;
    c.respond(json(8000));
    return true;
  };
  route.route(std::move(call), program, context());
  // Each call must be answered at most once, so a double answer fails the test.
  EXPECT_LE(answers, 1);
  return answer;
}

TEST(PluginRoute, ProgramCommandsPassFromEveryWindowPluginCommandsOnlyFromMain) {
  PluginRoute plugins;
  plugins.add_sync("plugin:path|join", [](PluginCall& call) -> CommandResult { return json(call.window()); });
  // A program command passes from any window, here the overlay.
  EXPECT_EQ(*route(plugins, "get_server_port", {}, "away-overlay"), json(8000));
  EXPECT_EQ(*route(plugins, "plugin:path|join"), json("main"));
  EXPECT_EQ(route(plugins, "plugin:path|join", {}, "away-overlay")->error(),
            "plugin:path|join not allowed on window \"away-overlay\"");
  // plugin:window|close is refused on main though no group registered it, so the permission rule
  // answers before any lookup of a handler.
  EXPECT_EQ(route(plugins, "plugin:window|close")->error(), "plugin:window|close not allowed on window \"main\"");
}

TEST(PluginRoute, RefusalTextsHoldNamesAndLabelsAsGiven) {
  PluginRoute plugins;
  struct Case {
    std::string name, window, error;
  };
  // Names and labels containing braces come back verbatim in the refusal, so they are never read
  // as format patterns.
  for (const Case& c : {Case{"plugin:nope|{}", "{}", "plugin:nope|{} not allowed on window \"{}\""},
                        Case{"plugin:{}|{}", "main{}", "plugin:{}|{} not allowed on window \"main{}\""},
                        Case{"plugin:path|join", "{}{}", "plugin:path|join not allowed on window \"{}{}\""}}) {
    auto answer = route(plugins, c.name, {}, c.window);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->error(), c.error);
  }
}

TEST(PluginRoute, BlockingWorkThatThrowsIsAnsweredWithTheJoinErrorText) {
  PluginRoute plugins;
  // Unlike add_sync, add lets the handler answer later; here the work goes to the blocking pool
  // and throws there.
  plugins.add("plugin:path|join", [](PluginCall& call) {
    answer_from_blocking_pool(call, [](ResourceTable&) -> CommandResult { throw std::runtime_error("disk gone"); });
  });
  // Shared so the respond callback keeps the promise alive on whichever thread answers.
  auto answered = std::make_shared<std::promise<CommandResult>>();
  CommandCall call;
  call.name = "plugin:path|join";
  call.args = json::object();
  call.window = "main";
  call.respond = [answered](CommandResult result) { answered->set_value(std::move(result)); };
  plugins.route(
      std::move(call), [](CommandCall&) { return false; }, context());
  auto answer = answered->get_future();
  // Waits at most 10 seconds, so a lost answer fails the test instead of hanging it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Task join error: disk gone");
}

TEST(PluginRoute, UnansweredNamesGetTheShellsText) {
  PluginRoute desktop;
  // kNotInBrowserShell supplies the text for granted plugin names that no group answers; a
  // non-plugin name still gets the plain not-found text.
  PluginRoute browser(kNotInBrowserShell);
  EXPECT_EQ(route(desktop, "plugin:menu|new")->error(), "command plugin:menu|new not found");
  EXPECT_EQ(route(browser, "plugin:menu|new")->error(), "plugin:menu|new is not available in the browser shell");
  EXPECT_EQ(route(browser, "no_such_command")->error(), "command no_such_command not found");
}

TEST(PluginRoute, AHandlerThatThrowsOnBadArgumentsAnswersAnErrorOnce) {
  PluginRoute plugins;
  plugins.add_sync("plugin:path|basename",
                   [](PluginCall& call) -> CommandResult { return json(call.args().at("path").get<std::string>()); });
  auto answer = route(plugins, "plugin:path|basename", {{"path", 5}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(answer->error().starts_with("invalid arguments for plugin:path|basename: ")) << answer->error();
}

// A minimal resource kind; kKind is the name the table uses when a get asks for the wrong kind.
struct Thing : PageResource {
  static constexpr std::string_view kKind = "thing";
};

TEST(PluginRoute, HandlersReachTheTableOfPageResources) {
  PluginRoute plugins;
  plugins.add_sync("plugin:image|new", [](PluginCall& call) -> CommandResult {
    // add files the resource under the caller's window and returns its id, sent back as JSON.
    return json(call.resources.add(call.window(), std::make_shared<Thing>()));
  });
  auto rid = route(plugins, "plugin:image|new");
  ASSERT_TRUE(rid && *rid);
  // The id then works on main for the Thing kind through the route's own table.
  EXPECT_TRUE(plugins.resources().get<Thing>("main", (*rid)->get<ResourceId>()));
}

TEST(PluginArgs, DecodeOrExplainWhatIsWrong) {
  // Covers each argument shape: texts, lists, bytes, an id, a null, a mixed list, a negative and a
  // fractional number.
  json args = {{"text", "a"},     {"list", {"x", "y"}},   {"bytes", {0, 255}}, {"rid", 3},
               {"null", nullptr}, {"bad_list", {"x", 1}}, {"negative", -1},    {"float", 1.5}};
  EXPECT_EQ(*text_arg(args, "text"), "a");
  EXPECT_EQ(text_arg(args, "none").error(), "missing argument `none`");
  // A null counts as a missing argument.
  EXPECT_EQ(text_arg(args, "null").error(), "missing argument `null`");
  EXPECT_EQ(text_arg(args, "rid").error(), "argument `rid` must be a text");
  EXPECT_EQ(*opt_text_arg(args, "none"), std::nullopt);
  EXPECT_EQ(**opt_text_arg(args, "text"), "a");
  EXPECT_EQ(*text_list_arg(args, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(text_list_arg(args, "bad_list").error(), "argument `bad_list` must be an array of texts");
  EXPECT_EQ(*bytes_arg(args, "bytes"), (std::vector<std::uint8_t>{0, 255}));
  // Bytes must be whole numbers from 0 to 255, so -1, 256, 1.5 and the text "1" are each refused.
  for (json bad : {json{1, -1}, json{256}, json{1.5}, json{"1"}})
    EXPECT_EQ(bytes_arg(json{{"b", bad}}, "b").error(), "argument `b` must be an array of bytes") << bad;
  EXPECT_EQ(*rid_arg(args), 3u);
  // Resource ids must be whole numbers from 1 to 4294967295; a negative, a fraction and a text
  // each fail with that range in the text.
  for (const char* key : {"negative", "float", "text"})
    EXPECT_EQ(rid_arg(args, key).error(),
              std::string("argument `") + key + "` must be a whole number from 1 to 4294967295");
  // The largest unsigned 64-bit value is far above 10 and is refused rather than wrapped.
  EXPECT_EQ(int_arg(json{{"n", 18446744073709551615ull}}, "n", 0, 10).error(),
            "argument `n` must be a whole number from 0 to 10");
  // A non-object argument list gives an empty text rather than an error.
  EXPECT_EQ(text_or_empty(json::array(), "text"), "");
  json flags = {{"yes", true}, {"no", false}, {"one", 1}, {"null", nullptr}};
  EXPECT_TRUE(*bool_arg(flags, "yes"));
  EXPECT_FALSE(*bool_arg(flags, "no"));
  EXPECT_EQ(bool_arg(flags, "one").error(), "argument `one` must be true or false");
  EXPECT_EQ(bool_arg(flags, "null").error(), "missing argument `null`");
  // given_arg treats a null like an absent key and returns no pointer; otherwise it points at the
  // value.
  EXPECT_EQ(given_arg(flags, "null"), nullptr);
  EXPECT_EQ(given_arg(flags, "none"), nullptr);
  EXPECT_EQ(*given_arg(flags, "one"), 1);
}

}  // namespace
}  // namespace kw::shell
