/*
 * Reports a provider proxy's state in two stages: the registry tells whether its process still
 * runs, then an HTTP GET /health on the loopback port judges it. proxy_status looks the provider
 * up under the registry lock, erases an entry whose child has ended, copies the port and releases
 * the lock before any network call. probe_proxy_health maps no response or a status of 400 or more
 * to "starting", a transport failure other than its own cut-off to "degraded", and otherwise lets
 * the body decide.
 */
#include "proxies/proxy_health.hpp"

#include <httplib.h>

#include <chrono>
#include <optional>

#include "common/utf8.hpp"
#include "proxies/provider_cli.hpp"
#include "proxies/proxy_process.hpp"

namespace kw::proxies {

namespace {

constexpr auto kHealthConnectTimeout = std::chrono::milliseconds(500);
constexpr auto kHealthReadTimeout = std::chrono::milliseconds(500);
constexpr const char* kHealthPath = "/health";
constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr int kFirstErrorStatus = 400;

// Only a JSON object whose "session_active" is the boolean true counts as running;
// {"session_active":"true"} is degraded.
std::string_view judge_health_body(std::string_view body) {
  if (!valid_utf8(body)) return kStatusDegraded;
  auto value = parse_json_text(body);
  if (!value || !value->is_object()) return kStatusDegraded;
  auto it = value->find("session_active");
  return it != value->end() && it->is_boolean() && it->get<bool>() ? kStatusRunning : kStatusDegraded;
}

}  // namespace

std::string_view probe_proxy_health(std::uint16_t port) {
  httplib::Client client(kLoopbackHost, port);
  client.set_connection_timeout(kHealthConnectTimeout);
  client.set_read_timeout(kHealthReadTimeout);

  int status = 0;
  bool cut = false;
  std::string body;
  auto result = client.Get(
      kHealthPath,
      [&](const httplib::Response& response) {
        status = response.status;
        // Returning false for an error status stops the client before any body is read.
        return status < kFirstErrorStatus;
      },
      [&](const char* data, std::size_t length) {
        // Read at most the limit; what lies beyond is never read.
        const std::size_t room = kHealthBodyLimit - body.size();
        // The body never exceeds the limit: with 8000 bytes held and a 500-byte chunk, room is 192
        // and 192 are kept.
        body.append(data, std::min(length, room));
        cut = length > room;
        // Returning false aborts the transfer, so the client reports failure.
        return !cut;
      });

  // Status 0 means no response header arrived, as when the connection is refused or times out.
  if (status == 0 || status >= kFirstErrorStatus) return kStatusStarting;
  // A failure caused by the cut-off is ours, so the truncated body is still judged.
  if (!result && !cut) return kStatusDegraded;
  return judge_health_body(body);
}

Result<nlohmann::json> proxy_status(ProxyRegistry& registry, const std::string& provider) {
  const auto default_port = default_proxy_port(provider);
  auto answer = [&](std::string_view status, std::optional<std::uint16_t> port) {
    return nlohmann::json{
        {"provider", provider}, {"status", status}, {"port", port ? nlohmann::json(*port) : nlohmann::json(nullptr)}};
  };

  std::uint16_t started_on = 0;
  {
    auto proxies = KW_TRY(registry.proxies.lock());
    auto it = proxies->find(provider);
    if (it == proxies->end()) return answer(kStatusStopped, default_port);
    // An ended proxy is erased, so its entry no longer reads as running.
    if (proxy_ended(it->second.child)) {
      proxies->erase(it);
      return answer(kStatusStopped, default_port);
    }
    started_on = it->second.port;
  }  // no lock held over the network

  // A name without a usual port is one the page does not probe.
  if (!default_port) return answer(kStatusRunning, std::nullopt);
  return answer(probe_proxy_health(started_on), started_on);
}

}  // namespace kw::proxies
