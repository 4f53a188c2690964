#include "away/health_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "away/engage.hpp"
#include "away/overlay.hpp"
#include "away/peer_owner.hpp"
#include "platform/process.hpp"
#include "settings/key_store.hpp"

namespace kw::away {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::uint16_t kLastPort = 65535;
constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=UTF-8";
constexpr const char* kNotFoundBody = "Not Found";
constexpr int kStatusOk = 200;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr std::string_view kDisengagePrefix = "/api/away-disengage";  // 19 bytes; any suffix is accepted
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr int kListenBacklog = 128;

AwayHttpAnswer json_answer(int status, const json& body) { return {status, body.dump(), kJsonType}; }

// A socket stream whose every wait ends at one deadline, so a client that
// sends slowly or not at all holds the single serving thread only so long.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool is_readable() const override { return wait_for(POLLIN); }
  bool is_writable() const override { return wait_for(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (!wait_for(POLLIN)) return -1;
    ssize_t n;
    do n = ::recv(fd_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(POLLOUT)) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool wait_for(short events) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      pollfd one{fd_, events, 0};
      int ready = ::poll(&one, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  void endpoint(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (query(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  Clock::time_point deadline_;
};

// Runs each accepted connection on the accepting thread itself: one thread,
// one request at a time, in arrival order.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Discards what the client still sends, so closing does not reset the
// connection before the client has read the answer.
void drain_and_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

class Server final : public httplib::Server, public AwayHealthServer {
 public:
  Server(ShellHandle shell, std::uint16_t port, std::chrono::milliseconds deadline)
      : shell_(std::move(shell)),
        deadline_(deadline),
        hosts_{std::string(kListenAddress) + ":" + std::to_string(port), "localhost:" + std::to_string(port)} {
    new_task_queue = [] { return new InlineQueue; };
    // Plain address reuse: a port some other listener holds must fail to bind.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      AwayHttpAnswer answer;
      if (auto refused = refusal(req)) {
        answer = json_answer(kStatusForbidden, json{{"error", *refused}});
      } else {
        answer = answer_away_request(shell_, req.method, req.target);
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type.c_str());
      return HandlerResponse::Handled;
    });
  }

  void serve() override { listen_after_bind(); }

  // The library listens with a tiny backlog; one serving thread needs room for
  // the connections that arrive while it answers another.
  void widen_backlog() { ::listen(svr_sock_, kListenBacklog); }
  void stop() override { httplib::Server::stop(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock, Clock::now() + deadline_);
    bool connection_closed = false;
    bool served = process_request(stream, true, connection_closed, nullptr);
    drain_and_close(sock);
    return served;
  }

  // Only programs of the same user, never a web page: the peer socket's owner,
  // then the Origin header, then the Host header.
  std::optional<std::string> refusal(const httplib::Request& req) const {
    auto owner = tcp_peer_owner(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
    if (!owner || *owner != ::geteuid()) return kForeignUserText;
    if (req.has_header("Origin")) return kWebOriginText;
    if (req.get_header_value_count("Host") != 1) return kBadHostText;
    std::string host = req.get_header_value("Host");
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return kBadHostText;
    return std::nullopt;
  }

  ShellHandle shell_;
  std::chrono::milliseconds deadline_;
  std::array<std::string, 2> hosts_;
};

}  // namespace

std::uint16_t away_mode_port(std::uint16_t server_port) {
  return server_port == kLastPort ? kLastPort : static_cast<std::uint16_t>(server_port + 1);
}

AwayHttpAnswer answer_away_request(const ShellHandle& shell, std::string_view method, std::string_view target) {
  if (method == "GET" && target == "/api/away-status") return json_answer(kStatusOk, get_away_mode_status());
  if (method == "GET" && target == "/api/decrypted-keys") {
    auto keys = settings::get_decrypted_api_keys();
    return json_answer(kStatusOk, keys ? *keys : json{{"error", keys.error()}});
  }
  if (method == "POST" && target == "/api/away-engage") {
    const bool posted = shell->run_on_ui_thread([shell] { engage_on_ui_thread_quietly(shell); }).has_value();
    const bool engaged_now = away_mode_active.load();
    return json_answer(kStatusOk, json{{"away_mode", engaged_now}, {"engaged", posted}});
  }
  if (method == "POST" && target.starts_with(kDisengagePrefix)) {
    const bool posted = shell->run_on_ui_thread([shell] { disengage_on_ui_thread_if_engaged(shell); }).has_value();
    const bool engaged_now = away_mode_active.load();
    return json_answer(kStatusOk, json{{"away_mode", engaged_now}, {"disengaged", posted}});
  }
  return {kStatusNotFound, kNotFoundBody, kTextType};
}

Result<std::unique_ptr<AwayHealthServer>> bind_away_health_server(ShellHandle shell, std::uint16_t port,
                                                                  std::chrono::milliseconds connection_deadline) {
  auto server = std::make_unique<Server>(std::move(shell), port, connection_deadline);
  errno = 0;
  if (!server->bind_to_port(kListenAddress, port)) {
    const int err = errno;
    return fail(err ? platform::os_error_text(err)
                    : "cannot listen on " + std::string(kListenAddress) + ":" + std::to_string(port));
  }
  server->widen_backlog();
  return std::unique_ptr<AwayHealthServer>(std::move(server));
}

void start_away_health_server(ShellHandle shell, AwayModeState& state, std::uint16_t server_port) {
  if (state.server_started.exchange(true)) return;
  const std::uint16_t port = away_mode_port(server_port);
  try {
    std::thread(run_away_health_server, std::move(shell), port).detach();
  } catch (const std::system_error& e) {
    std::cerr << "failed to spawn the away-mode server thread: " << e.what() << std::endl;
    std::abort();
  }
}

void run_away_health_server(ShellHandle shell, std::uint16_t away_port) {
  auto server = bind_away_health_server(std::move(shell), away_port);
  if (!server) {
    std::cerr << fill(kServerStartFailedText, server.error()) << std::endl;
    return;
  }
  (*server)->serve();
}

}  // namespace kw::away
