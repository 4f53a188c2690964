#include "server/port_listeners.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/held_process.hpp"
#include "platform/process.hpp"
#include "platform/profile.hpp"

namespace kw::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";
constexpr std::string_view kSocketLinkPrefix = "socket:[";
constexpr std::string_view kUidField = "Uid:";
// How long the port kill waits for the trees it killed to end before it
// names a listener left, and how much longer for that listener itself.
constexpr auto kKilledLimit = std::chrono::seconds(2);
constexpr auto kKilledGrace = std::chrono::milliseconds(100);

Result<std::string> read_table(const fs::path& file, bool optional) {
  std::ifstream in(file);
  if (!in) {
    int err = errno;
    if (optional && err == ENOENT) return std::string();
    return fail(fill(kSocketTableFailedText, platform::os_error_text(err)));
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whole small file under /proc; none when it cannot be read.
std::optional<std::string> read_proc_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The real and effective user of a process match ours.
bool runs_as_this_user(pid_t pid, const fs::path& proc) {
  auto status = read_proc_file(proc / std::to_string(pid) / "status");
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(kUidField)) continue;
    std::istringstream ids(line.substr(kUidField.size()));
    uid_t real = 0, effective = 0;
    if (!(ids >> real >> effective)) return false;
    return real == ::getuid() && effective == ::getuid();
  }
  return false;
}

// Socket inode -> the processes holding it, for the inodes asked about.
std::map<unsigned long, std::vector<pid_t>> socket_holders(const fs::path& proc,
                                                           const std::vector<ListeningSocket>& wanted) {
  std::map<unsigned long, std::vector<pid_t>> holders;
  if (wanted.empty()) return holders;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (link_ec || !target.starts_with(kSocketLinkPrefix)) continue;
      unsigned long inode = 0;
      const char* digits = target.data() + kSocketLinkPrefix.size();
      if (std::from_chars(digits, target.data() + target.size(), inode).ec != std::errc()) continue;
      for (const ListeningSocket& w : wanted) {
        if (w.inode == inode) {
          auto& pids = holders[inode];
          if (pids.empty() || pids.back() != pid) pids.push_back(pid);
        }
      }
    }
  }
  return holders;
}

// A listener's holder that is not this program's server, with how it is
// named; one that cannot be seen has no process.
struct Stranger {
  std::optional<platform::HeldProcess> process;
  unsigned long inode = 0;
  std::string name;
};

// Drops the strangers that the kill of our servers' trees ended too (members
// of a server's process group): a holder killed on the way is never named.
// Waits for what was killed to end first.
void drop_killed_on_the_way(const std::vector<platform::HeldProcess>& servers,
                            const std::vector<std::vector<platform::HeldProcess>>& trees,
                            std::vector<Stranger>& strangers, std::uint16_t port, const fs::path& proc) {
  const auto deadline = std::chrono::steady_clock::now() + kKilledLimit;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].wait_ended(deadline);
    for (const platform::HeldProcess& p : trees[i]) p.wait_ended(deadline);
  }
  const auto grace = std::chrono::steady_clock::now() + kKilledGrace;
  for (const Stranger& s : strangers)
    if (s.process) s.process->wait_ended(grace);
  auto still = port_listeners(port, proc);
  std::erase_if(strangers, [&](const Stranger& s) {
    if (s.process) return s.process->ended();
    return still &&
           std::none_of(still->begin(), still->end(), [&](const PortListener& l) { return l.socket.inode == s.inode; });
  });
}

}  // namespace

std::pair<std::string, std::string> server_marker(const fs::path& data_dir) {
  return {kServerMarkerName, fs::absolute(data_dir).lexically_normal().string()};
}

Result<std::pair<std::string, std::string>> server_marker() { return server_marker(KW_TRY(platform::data_dir())); }

std::vector<ListeningSocket> listening_sockets(std::string_view table, std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kListenState) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    auto [end, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
    if (ec != std::errc() || end != local.data() + local.size() || local_port != port) continue;
    sockets.push_back({inode, static_cast<uid_t>(uid)});
  }
  return sockets;
}

Result<std::vector<PortListener>> port_listeners(std::uint16_t port, const fs::path& proc) {
  std::vector<ListeningSocket> sockets;
  for (auto [table, optional] : {std::pair{"tcp", false}, std::pair{"tcp6", true}}) {
    auto text = KW_TRY(read_table(proc / "net" / table, optional));
    auto found = listening_sockets(text, port);
    sockets.insert(sockets.end(), found.begin(), found.end());
  }
  auto holders = socket_holders(proc, sockets);
  std::vector<PortListener> listeners;
  for (const ListeningSocket& socket : sockets) listeners.push_back({socket, holders[socket.inode]});
  return listeners;
}

bool is_marked_server(pid_t pid, const std::pair<std::string, std::string>& marker, const fs::path& proc) {
  if (marker.second.empty() || !runs_as_this_user(pid, proc)) return false;
  auto environment = read_proc_file(proc / std::to_string(pid) / "environ");
  if (!environment) return false;
  const std::string wanted = marker.first + "=" + marker.second;
  std::string_view rest = *environment;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    if (rest.substr(0, end) == wanted) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

std::string describe_listener(const PortListener& listener, pid_t pid, const fs::path& proc) {
  if (pid <= 0) {
    if (listener.socket.uid != ::getuid())
      return "another user's process (uid " + std::to_string(listener.socket.uid) + ")";
    return "a process this program cannot inspect";
  }
  std::string name = read_proc_file(proc / std::to_string(pid) / "comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) name = "an unknown process";
  return name + " (pid " + std::to_string(pid) + ")";
}

Status kill_port_process(std::uint16_t port, const std::pair<std::string, std::string>& marker, const fs::path& proc) {
  auto listeners = KW_TRY(port_listeners(port, proc));
  // Every holder is judged before any is signalled: once our server's tree is
  // being killed, its workers that share the socket read as strangers. Each
  // is held while it is judged and killed through that hold, so a pid that
  // ends and is reused meanwhile is never signalled.
  std::vector<pid_t> judged;
  std::vector<platform::HeldProcess> servers;
  std::vector<Stranger> strangers;  // in the order they were found
  for (const PortListener& listener : listeners) {
    if (listener.pids.empty())
      strangers.push_back({std::nullopt, listener.socket.inode, describe_listener(listener, 0, proc)});
    for (pid_t pid : listener.pids) {
      if (std::find(judged.begin(), judged.end(), pid) != judged.end()) continue;
      judged.push_back(pid);
      auto held = platform::HeldProcess::hold(pid);
      if (!held) continue;  // gone since the look: it holds nothing now
      const bool marked = is_marked_server(pid, marker, proc);
      std::string name = marked ? std::string() : describe_listener(listener, pid, proc);
      // Ended while it was read: what was read may not have been its own.
      if (held->ended()) continue;
      if (marked)
        servers.push_back(std::move(*held));
      else
        strangers.push_back({std::move(*held), listener.socket.inode, std::move(name)});
    }
  }
  // What descends from our server is ours, marker or not (a child started
  // with an environment of its own shares the socket without it).
  std::vector<std::vector<platform::HeldProcess>> trees;
  for (const platform::HeldProcess& server : servers) trees.push_back(server.held_descendants());
  std::erase_if(strangers, [&](const Stranger& s) {
    if (!s.process) return false;
    if (s.process->ended()) return true;
    for (const auto& tree : trees)
      for (const platform::HeldProcess& p : tree)
        if (p.pid() == s.process->pid()) return true;
    return false;
  });
  for (std::size_t i = 0; i < servers.size(); ++i) servers[i].kill_tree(trees[i]);
  if (!servers.empty() && !strangers.empty()) drop_killed_on_the_way(servers, trees, strangers, port, proc);
  if (!strangers.empty()) return fail(fill(kNotOurServerText, {std::to_string(port), strangers.front().name}));
  return {};
}

Status kill_port_process(const ServerState& state) {
  // Without a home folder no server can be told to be ours: none is ended.
  auto marker = server_marker();
  return kill_port_process(state.http_port, marker ? *marker : std::pair<std::string, std::string>{});
}

}  // namespace kw::server
