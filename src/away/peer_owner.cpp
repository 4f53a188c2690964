#include "away/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kw::away {

namespace {

constexpr const char* kTcpTable = "/proc/net/tcp";
constexpr const char* kTcp6Table = "/proc/net/tcp6";
// A socket in the time-wait table has no owner any more and is listed with
// uid 0, under its sub-state (TIME_WAIT, but also FIN_WAIT2 and others): the
// table is told by its timer kind, 3, which no live socket uses.
constexpr const char* kTimeWaitState = "06";
constexpr const char* kTimeWaitTimerPrefix = "03:";
constexpr std::uint8_t kTimeWaitTimer = 3;
constexpr const char* kMappedPrefix = "0000000000000000FFFF0000";  // ::ffff:a.b.c.d, in table order

// An address and port as the tables print them: the address's 32-bit words in
// host order, then the port, all in upper-case hexadecimal.
std::optional<std::string> table_endpoint(const std::string& ip, int port, bool mapped) {
  in_addr addr{};
  if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1 || port < 0 || port > 0xFFFF) return std::nullopt;
  char text[48];
  std::snprintf(text, sizeof text, "%s%08X:%04X", mapped ? kMappedPrefix : "", addr.s_addr,
                static_cast<unsigned>(port));
  return std::string(text);
}

std::optional<uid_t> find_owner(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_end, remote_end, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> local_end >> remote_end >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local_end == local && remote_end == remote && state != kTimeWaitState &&
        !timer.starts_with(kTimeWaitTimerPrefix) && uid >= 0)
      return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// Unanswered: the kernel could not be asked at all (as opposed to: no such socket).
enum class Lookup { Found, Absent, Unanswered };

struct KernelAnswer {
  Lookup lookup;
  uid_t owner = 0;
};

// One exact socket lookup over the socket-diagnostics netlink interface.
KernelAnswer ask_kernel(in_addr peer, int peer_port, in_addr local, int local_port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {Lookup::Unanswered};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(peer_port));
  message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(local_port));
  message.request.id.idiag_src[0] = peer.s_addr;
  message.request.id.idiag_dst[0] = local.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return {Lookup::Unanswered};
  }
  alignas(nlmsghdr) std::array<char, 8192> answer;
  ssize_t got;
  do got = ::recv(fd, answer.data(), answer.size(), 0);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return {Lookup::Unanswered};
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) return {Lookup::Unanswered};
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (error->error == -ENOENT) return {Lookup::Absent};
    return {Lookup::Unanswered};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return {Lookup::Unanswered};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->idiag_state == TCP_TIME_WAIT || found->idiag_timer == kTimeWaitTimer) return {Lookup::Absent};
  return {Lookup::Found, static_cast<uid_t>(found->idiag_uid)};
}

}  // namespace

std::optional<uid_t> tcp_peer_owner(const std::string& peer_ip, int peer_port, const std::string& local_ip,
                                    int local_port) {
  in_addr peer{}, local{};
  if (::inet_pton(AF_INET, peer_ip.c_str(), &peer) != 1 || ::inet_pton(AF_INET, local_ip.c_str(), &local) != 1 ||
      peer_port < 0 || peer_port > 0xFFFF || local_port < 0 || local_port > 0xFFFF)
    return std::nullopt;
  const KernelAnswer asked = ask_kernel(peer, peer_port, local, local_port);
  if (asked.lookup == Lookup::Found) return asked.owner;
  if (asked.lookup == Lookup::Absent) return std::nullopt;
  return tcp_peer_owner_in_tables(peer_ip, peer_port, local_ip, local_port);
}

std::optional<uid_t> tcp_peer_owner_in_tables(const std::string& peer_ip, int peer_port, const std::string& local_ip,
                                              int local_port) {
  auto peer = table_endpoint(peer_ip, peer_port, false);
  auto ours = table_endpoint(local_ip, local_port, false);
  if (!peer || !ours) return std::nullopt;
  if (auto owner = find_owner(kTcpTable, *peer, *ours)) return owner;
  // A dual-stack client socket reaches an IPv4 listener through a mapped address.
  auto mapped_peer = table_endpoint(peer_ip, peer_port, true);
  auto mapped_ours = table_endpoint(local_ip, local_port, true);
  return find_owner(kTcp6Table, *mapped_peer, *mapped_ours);
}

}  // namespace kw::away
