#include "away/health_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "away/engage.hpp"
#include "away/overlay.hpp"
#include "away/peer_owner.hpp"
#include "platform/process.hpp"
#include "platform/warning.hpp"
#include "settings/key_store.hpp"

namespace kw::away {

namespace {

using json = nlohmann::json;

constexpr std::uint16_t kLastPort = 65535;
constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=UTF-8";
constexpr const char* kNotFoundBody = "Not Found";
constexpr int kStatusOk = 200;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr std::string_view kDisengagePrefix = "/api/away-disengage";  // 19 bytes; any suffix is accepted
constexpr int kListenBacklog = 128;
// The library's own ceiling sits above ours, so that a new connection is
// taken in (and an old one closed) rather than refused by the library.
constexpr unsigned kLibraryConnectionLimit = 2 * kMaxConnections;
// A request line longer than this is not one the library took apart in place.
constexpr std::ptrdiff_t kLongestTarget = 64 * 1024;

using Clock = std::chrono::steady_clock;

AwayHttpAnswer json_answer(int status, const json& body) { return {status, body.dump(), kJsonType}; }

// One request as it passes through the library: its target exactly as the
// request line carried it (the library hands the handler only the decoded
// path) and whether its headers have been seen.
struct PendingRequest {
  std::string target;
  const char* in_line = nullptr;  // where the library holds the target, inside the request line
  bool headers_seen = false;
};

// The library hands the target over as a C string, so a NUL byte in it would
// cut it short. The library keeps the request line in place: the target runs
// from where it starts to the space before the protocol version. When that is
// longer than the string, the target held a NUL: it is kept as the part
// before it plus a NUL, which no route equals (the bytes after it may already
// be rewritten by the library's parsing).
void complete_target(PendingRequest& request, const char* url, const char* version) {
  if (url != request.in_line || !version || *version == '\0') return;
  const std::ptrdiff_t length = version - 1 - url;
  if (length <= 0 || length > kLongestTarget) return;
  if (static_cast<std::size_t>(length) > request.target.size()) request.target.push_back('\0');
}

// An open connection: its socket, since when it waits for its current
// request to be in and answered, and when it last showed a sign of life.
// Both times are on the serving clock (see Server::serving_now).
struct OpenConnection {
  int fd = -1;
  Clock::time_point waiting_since;
  Clock::time_point last_activity;
  bool closing = false;
};

// True when bytes have arrived on the socket that are not read yet.
bool has_unread_bytes(int fd) {
  int unread = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

// The listening socket, bound here rather than by the library so that a
// failure keeps the system's own reason.
Result<int> listen_on_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(platform::os_error_text(errno));
  // Plain address reuse: a port some other listener holds must fail to bind.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, kListenAddress, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(platform::os_error_text(err));
  }
  return fd;
}

// Serves on the calling thread: the library reads every open connection as
// its bytes arrive and hands each complete request, one at a time, to
// `answer`; a connection that is silent holds nobody else up. While a request
// is being answered nothing else is read, so the idle timeout and the request
// deadline run on a clock that stands still meanwhile: a caller is never
// closed for the time the thread could not read what it sent.
class Server final : public AwayHealthServer {
 public:
  Server(ShellHandle shell, std::uint16_t port)
      : shell_(std::move(shell)),
        port_(port),
        hosts_{std::string(kListenAddress) + ":" + std::to_string(port), "localhost:" + std::to_string(port)} {}

  ~Server() override {
    if (daemon_) MHD_stop_daemon(daemon_);
    if (wake_ >= 0) ::close(wake_);
  }

  Status start(int listener, std::chrono::seconds idle_timeout, std::chrono::milliseconds request_deadline) {
    idle_timeout_ = idle_timeout;
    request_deadline_ = request_deadline;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      const int err = errno;
      ::close(listener);
      return fail(platform::os_error_text(err));
    }
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL, 0, &Server::same_user_only, this, &Server::handle, this, MHD_OPTION_LISTEN_SOCKET, listener,
        // The idle timeout is kept here, on the serving clock, not by the library.
        MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit,
        MHD_OPTION_URI_LOG_CALLBACK, &Server::begin_request, this, MHD_OPTION_NOTIFY_COMPLETED, &Server::end_request,
        this, MHD_OPTION_NOTIFY_CONNECTION, &Server::connection_changed, this, MHD_OPTION_END);
    if (!daemon_) {
      ::close(listener);
      return fail("cannot serve on " + std::string(kListenAddress) + ":" + std::to_string(port_));
    }
    return {};
  }

  void serve() override {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    const int events = info ? info->epoll_fd : -1;
    for (;;) {
      MHD_UNSIGNED_LONG_LONG next = 0;
      int wait_ms = -1;
      if (MHD_get_timeout(daemon_, &next) == MHD_YES)
        wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(next, INT_MAX));
      if (auto due = next_deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - serving_now()).count();
        left = std::clamp<decltype(left)>(left, 0, INT_MAX);
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
      std::array<pollfd, 2> ready{pollfd{events, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
      if (::poll(ready.data(), ready.size(), wait_ms) < 0 && errno != EINTR) return;
      if (ready[1].revents & POLLIN) return;
      // What has arrived is read (and complete requests answered) before any
      // connection is judged overdue.
      note_unread_bytes();
      MHD_run(daemon_);
      close_overdue(serving_now());
    }
  }

  void stop() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }

 private:
  // At accept, before a byte is read: only programs of the user this program
  // runs as may talk to it.
  static MHD_Result same_user_only(void* self, const sockaddr* addr, socklen_t len) {
    if (addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
    const auto* peer = reinterpret_cast<const sockaddr_in*>(addr);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
    auto owner = tcp_peer_owner(ip, ntohs(peer->sin_port), kListenAddress, static_cast<Server*>(self)->port_);
    return owner && *owner == ::geteuid() ? MHD_YES : MHD_NO;
  }

  static void* begin_request(void* self, const char* uri, MHD_Connection* connection) {
    static_cast<Server*>(self)->note_activity(connection);
    return new PendingRequest{uri, uri};
  }

  // A request is over (answered or dropped): the next one on the connection
  // has its own deadline.
  static void end_request(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    delete static_cast<PendingRequest*>(*context);
    *context = nullptr;
    auto* server = static_cast<Server*>(self);
    if (auto it = server->open_.find(connection); it != server->open_.end())
      it->second.waiting_since = it->second.last_activity = server->serving_now();
  }

  static void connection_changed(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      server->open_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const Clock::time_point now = server->serving_now();
    server->open_[connection] = OpenConnection{info ? info->connect_fd : -1, now, now, false};
    server->keep_within_limit(connection);
  }

  // Ends a connection from our side; the library sees the end of its stream
  // at once and closes it as it would any other.
  static void close_connection(OpenConnection& open) {
    if (open.closing || open.fd < 0) return;
    open.closing = true;
    ::shutdown(open.fd, SHUT_RDWR);
  }

  // Over the limit, the connection that has waited longest for its request goes.
  void keep_within_limit(MHD_Connection* newest) {
    std::size_t live = 0;
    OpenConnection* oldest = nullptr;
    for (auto& [connection, open] : open_) {
      if (open.closing) continue;
      ++live;
      if (connection != newest && (!oldest || open.waiting_since < oldest->waiting_since)) oldest = &open;
    }
    if (live > kMaxConnections && oldest) close_connection(*oldest);
  }

  // Wall-clock time less the time spent answering: it advances only while
  // the thread is free to read.
  Clock::time_point serving_now() const { return Clock::now() - busy_; }

  void note_activity(MHD_Connection* connection) {
    if (auto it = open_.find(connection); it != open_.end()) it->second.last_activity = serving_now();
  }

  // Bytes waiting in a socket are a sign of life, though the library reads
  // them only now.
  void note_unread_bytes() {
    const Clock::time_point now = serving_now();
    for (auto& [connection, open] : open_)
      if (!open.closing && has_unread_bytes(open.fd)) open.last_activity = now;
  }

  // When the connection is overdue: its request deadline or its idle timeout.
  Clock::time_point due(const OpenConnection& open) const {
    return std::min(open.waiting_since + request_deadline_, open.last_activity + idle_timeout_);
  }

  void close_overdue(Clock::time_point now) {
    for (auto& [connection, open] : open_)
      if (!open.closing && now >= due(open)) close_connection(open);
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [connection, open] : open_)
      if (!open.closing && (!next || due(open) < *next)) next = due(open);
    return next;
  }

  // Called once the headers are in, once per piece of body, and once more
  // when the request is complete; only the last call answers.
  static MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                           const char* version, const char*, size_t* upload_size, void** context) {
    auto* request = static_cast<PendingRequest*>(*context);
    if (!request) return MHD_NO;
    auto* server = static_cast<Server*>(self);
    server->note_activity(connection);
    if (!request->headers_seen) {
      request->headers_seen = true;
      complete_target(*request, url, version);
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;  // the body is never used
      return MHD_YES;
    }
    const Clock::time_point began = Clock::now();
    AwayHttpAnswer answer;
    if (auto refused = server->refusal(connection)) {
      answer = json_answer(kStatusForbidden, json{{"error", *refused}});
    } else {
      answer = answer_away_request(server->shell_, method, request->target);
    }
    server->busy_ += Clock::now() - began;
    MHD_Response* response =
        MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // Never a web page: the Origin header, then the Host header.
  std::optional<std::string> refusal(MHD_Connection* connection) const {
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN)) return kWebOriginText;
    struct HostCount {
      int count = 0;
      std::string value;
    } hosts;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
          if (::strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
            auto* seen = static_cast<HostCount*>(cls);
            ++seen->count;
            seen->value = value ? value : "";
          }
          return MHD_YES;
        },
        &hosts);
    if (hosts.count != 1) return kBadHostText;
    std::string host = hosts.value;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return kBadHostText;
    return std::nullopt;
  }

  ShellHandle shell_;
  std::uint16_t port_;
  std::array<std::string, 2> hosts_;
  MHD_Daemon* daemon_ = nullptr;
  int wake_ = -1;
  std::chrono::milliseconds request_deadline_{kRequestDeadline};
  std::chrono::seconds idle_timeout_{kConnectionIdleTimeout};
  Clock::duration busy_{};  // spent answering requests, when nothing else is read
  std::unordered_map<MHD_Connection*, OpenConnection> open_;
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
                                                                  std::chrono::seconds idle_timeout,
                                                                  std::chrono::milliseconds request_deadline) {
  const int listener = KW_TRY(listen_on_loopback(port));
  auto server = std::make_unique<Server>(std::move(shell), port);
  KW_TRY(server->start(listener, idle_timeout, request_deadline));
  return std::unique_ptr<AwayHealthServer>(std::move(server));
}

void run_away_health_server(ShellHandle shell, std::uint16_t away_port) {
  auto server = bind_away_health_server(std::move(shell), away_port);
  if (!server) {
    platform::write_warning(fill(kServerStartFailedText, server.error()));
    return;
  }
  (*server)->serve();
}

}  // namespace kw::away
