#include "proxies/proxy_process.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/fill.hpp"
#include "platform/net.hpp"
#include "proxies/cli_path.hpp"
#include "proxies/proxy_log.hpp"

namespace kw::proxies {

namespace {

constexpr auto kPortProbeTimeout = std::chrono::milliseconds(300);
constexpr int kKillPolls = 20;
constexpr auto kKillPollPause = std::chrono::milliseconds(100);
constexpr auto kDrainWait = std::chrono::seconds(5);

// The provider text becomes part of the log file's name: no separators, no NUL.
bool valid_provider_name(std::string_view provider) {
  return provider.find('/') == std::string_view::npos && provider.find('\0') == std::string_view::npos;
}

// The second half of a tree kill: a bounded wait, woken as soon as the proxy
// and every process killed with it have ended, then a direct terminate.
void await_proxy_end(platform::ChildProcess& child, platform::ExitWatch* watch) {
  if (watch && watch->wait_until_gone(kKillPolls * kKillPollPause)) return;
  (void)child.kill();
}

}  // namespace

std::optional<std::uint16_t> default_proxy_port(std::string_view provider) {
  if (provider == "claude" || provider == "anthropic") return 3456;
  if (provider == "gemini") return 3457;
  if (provider == "codex" || provider == "openai") return 3458;
  return std::nullopt;
}

Status start_proxy(ProxyRegistry& registry, const std::string& provider, std::optional<std::uint16_t> given_port,
                   const ProxyLayout& layout) {
  if (!valid_provider_name(provider)) return fail(fill(kInvalidProviderText, {provider}));
  auto port = given_port ? given_port : default_proxy_port(provider);
  if (!port) return fail(fill(kUnknownProviderNoPortText, {provider}));

  auto proxies = KW_TRY(registry.proxies.lock());

  if (auto it = proxies->find(provider); it != proxies->end()) {
    if (proxy_ended(it->second.child)) {
      proxies->erase(it);
    } else if (platform::tcp_connects(*port, kPortProbeTimeout)) {
      return fail(fill(kAlreadyRunningText, {provider}));
    } else {
      // Alive but not listening: hung or half-started; replace it.
      auto stale = std::move(it->second.child);
      proxies->erase(it);
      kill_proxy_tree(stale);
    }
  }

  const std::string port_text = std::to_string(*port);
  if (platform::tcp_connects(*port, kPortProbeTimeout)) return fail(fill(kPortOccupiedText, {port_text}));

  ProxyLog log(provider);
  auto program = KW_TRY(prepare_proxy(layout, log));

  platform::SpawnOptions options;
  options.program = kNodeProgram;
  options.args = {program.native(), "--provider", provider, "--port", port_text};
  options.env = {{"PATH", extended_cli_path()}};
  options.in = platform::StreamSpec::inherit();
  auto log_fd = log.fd();
  options.out = log_fd ? platform::StreamSpec::file(*log_fd) : platform::StreamSpec::null();
  options.err = options.out;
  options.new_process_group = true;
  options.ends_with_program = true;  // no orphan keeps the port after a crash
  auto child = platform::spawn(options);
  if (!child) return fail(fill(kSpawnFailedText, {provider, child.error()}));

  (*proxies)[provider] = ProxyEntry{std::move(*child), *port};
  return {};
}

Status stop_proxy(ProxyRegistry& registry, const std::string& provider) {
  auto proxies = KW_TRY(registry.proxies.lock());
  auto node = proxies->extract(provider);
  if (!node) return fail(fill(kNoProxyText, {provider}));
  kill_proxy_tree(node.mapped().child);
  return {};
}

bool proxy_ended(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return !status || status->has_value();
}

void kill_proxy_tree(platform::ChildProcess& child) {
  auto watch = platform::kill_child_tree(child);
  await_proxy_end(child, watch.get());
}

void stop_all_proxies(ProxyRegistry& registry) {
  // The exit clean-up runs twice (on its own thread, then at the final exit
  // event). The second run waits, bounded, for the first one's kills: the
  // process ends right after it returns.
  {
    std::unique_lock drain(registry.drain_mutex);
    if (registry.draining) {
      registry.drain_done.wait_for(drain, kDrainWait, [&] { return !registry.draining; });
      return;
    }
    registry.draining = true;
  }
  std::map<std::string, ProxyEntry> entries;
  std::vector<std::unique_ptr<platform::ExitWatch>> watches;
  auto [outcome, proxies] = registry.proxies.try_lock();  // held, when taken, until every proxy has ended
  if (proxies) {
    entries = std::exchange(**proxies, {});
    // Every tree gets its kill before any waiting.
    for (auto& [provider, entry] : entries) watches.push_back(platform::kill_child_tree(entry.child));
  }
  {
    std::lock_guard drain(registry.drain_mutex);
    registry.draining = false;
  }
  registry.drain_done.notify_all();
  std::size_t at = 0;
  for (auto& [provider, entry] : entries) await_proxy_end(entry.child, watches[at++].get());
}

}  // namespace kw::proxies
