/*
 * Command handlers for the local server and its proxies. The synchronous ones run on the UI thread
 * and turn a Status into JSON null or an error. The asynchronous ones are tasks that read the HTTP
 * port from ServerState, hand the network call to the blocking pool through run_blocking, and turn
 * its Result into JSON or a failure. The proxy_* commands forward a request to the server at the
 * "path" argument, with or without a JSON body, through one shared helper.
 */
#include "server/commands.hpp"

#include "host/ui_thread.hpp"
#include "server/dependency_install.hpp"
#include "server/first_launch_setup.hpp"
#include "server/forwarding.hpp"
#include "server/port_listeners.hpp"
#include "server/server_calls.hpp"
#include "server/server_state.hpp"
#include "server/supervision.hpp"

namespace kw::server::commands {

namespace {

// Success answers JSON null, so the caller receives a value in either case.
CommandResult null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}

// Read on the calling thread before any job is posted, so a blocking job captures only the port
// number and never the Invocation.
std::uint16_t server_port(const Invocation& in) { return in.state<ServerState>().http_port; }

// Every blocking job is built into a named awaiter before it is awaited: GCC 12
// destroys a lambda temporary that sits inside a co_await expression twice.

// Hands one call to the blocking pool and answers its JSON value.
Task<CommandResult> query(Invocation in, Query which) {
  // The lambda captures only plain values; it runs on a blocking-pool thread while this task stays
  // suspended.
  auto job = runtime::run_blocking([port = server_port(in), which] { return fetch_query(port, which); });
  auto answer = co_await job;
  if (!answer) co_return fail(answer.error());
  // The query's JSON value is passed through unchanged.
  co_return std::move(*answer);
}

Task<CommandResult> forward(Invocation in, http::Method method, std::optional<json> body) {
  // The path is read from the arguments now, and the body is moved in, so the job owns everything
  // it uses.
  auto job = runtime::run_blocking([port = server_port(in), method, path = in.text("path"), body = std::move(body)] {
    return forward_request(port, method, path, body);
  });
  auto answer = co_await job;
  if (!answer) co_return fail(answer.error());
  co_return std::move(*answer);
}

}  // namespace

CommandResult start_server(Invocation& in) {
  KW_ON_UI_THREAD();
  // Starting needs the shell as well as the shared ServerState; stopping and killing the port's
  // process need only the state.
  return null_or_error(server::start_server(*in.shell(), in.state<ServerState>()));
}

CommandResult stop_server(Invocation& in) {
  KW_ON_UI_THREAD();
  return null_or_error(server::stop_server(in.state<ServerState>()));
}

CommandResult kill_port_process(Invocation& in) {
  KW_ON_UI_THREAD();
  return null_or_error(server::kill_port_process(in.state<ServerState>()));
}

Task<CommandResult> check_server_health(Invocation in) {
  auto job = runtime::run_blocking([port = server_port(in)] { return server::check_server_health(port); });
  auto healthy = co_await job;
  if (!healthy) co_return fail(healthy.error());
  // The health check's boolean is answered as JSON true or false.
  co_return json(*healthy);
}

Task<CommandResult> run_first_launch_setup(Invocation in) {
  // Setup is already a task, so it is awaited directly rather than sent through run_blocking.
  auto task = server::run_first_launch_setup(in.shell());
  auto result = co_await task;
  if (!result) co_return fail(result.error());
  co_return json(*result);
}

Task<CommandResult> ensure_dependencies_installed(Invocation in) {
  auto task = server::ensure_dependencies_installed(in.shell());
  auto result = co_await task;
  if (!result) co_return fail(result.error());
  co_return json(*result);
}

Task<CommandResult> fetch_qr_code(Invocation in) {
  // connectionType is an optional argument; when it is absent, the server call receives none.
  auto job = runtime::run_blocking(
      [port = server_port(in), type = in.opt_text("connectionType")] { return server::fetch_qr_code(port, type); });
  auto image = co_await job;
  if (!image) co_return fail(image.error());
  co_return json(*image);
}

Task<CommandResult> start_tunnel(Invocation in) {
  auto job = runtime::run_blocking([port = server_port(in)] { return server::start_tunnel(port); });
  auto answer = co_await job;
  if (!answer) co_return fail(answer.error());
  co_return std::move(*answer);
}

Task<CommandResult> forget_connection(Invocation in) {
  // The job returns nothing, so its Result carries only a join error from a thrown exception.
  auto job = runtime::run_blocking([port = server_port(in)] { server::forget_connection(port); });
  auto done = co_await job;
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

// These three commands differ only in the query they pass to the shared helper.
Task<CommandResult> fetch_pairing_status(Invocation in) { return query(std::move(in), kPairingStatusQuery); }
Task<CommandResult> fetch_connection_info(Invocation in) { return query(std::move(in), kConnectionInfoQuery); }
Task<CommandResult> fetch_default_prompts(Invocation in) { return query(std::move(in), kDefaultPromptsQuery); }

Task<CommandResult> proxy_get(Invocation in) { return forward(std::move(in), http::Method::Get, std::nullopt); }
Task<CommandResult> proxy_post(Invocation in) {
  auto body = in.opt_value("body");
  if (body && body->is_null()) body.reset();  // null means no body, as absent does
  return forward(std::move(in), http::Method::Post, std::move(body));
}
Task<CommandResult> proxy_put(Invocation in) {
  // PUT always passes a body, null included, whereas POST drops a null one.
  json body = in.value("body");
  return forward(std::move(in), http::Method::Put, std::move(body));
}
Task<CommandResult> proxy_delete(Invocation in) { return forward(std::move(in), http::Method::Delete, std::nullopt); }

}  // namespace kw::server::commands
