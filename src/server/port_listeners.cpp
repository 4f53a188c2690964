#include "server/port_listeners.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "server/process_tree.hpp"

namespace kw::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";
constexpr std::string_view kSocketLinkPrefix = "socket:[";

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

// Socket inode -> the processes holding it, for the inodes asked about.
std::map<unsigned long, std::vector<pid_t>> socket_holders(const fs::path& proc,
                                                           const std::vector<unsigned long>& wanted) {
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
      for (unsigned long w : wanted) {
        if (w == inode) {
          auto& pids = holders[inode];
          if (pids.empty() || pids.back() != pid) pids.push_back(pid);
        }
      }
    }
  }
  return holders;
}

}  // namespace

std::vector<unsigned long> listening_inodes(std::string_view table, std::uint16_t port) {
  std::vector<unsigned long> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kListenState) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    auto [end, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
    if (ec != std::errc() || end != local.data() + local.size() || local_port != port) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

Result<std::vector<std::vector<pid_t>>> port_listeners(std::uint16_t port, const fs::path& proc) {
  std::vector<unsigned long> inodes;
  for (auto [table, optional] : {std::pair{"tcp", false}, std::pair{"tcp6", true}}) {
    auto text = KW_TRY(read_table(proc / "net" / table, optional));
    auto found = listening_inodes(text, port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  auto holders = socket_holders(proc, inodes);
  std::vector<std::vector<pid_t>> listeners;
  for (unsigned long inode : inodes) listeners.push_back(holders[inode]);
  return listeners;
}

Status kill_port_process(const ServerState& state) {
  auto listeners = KW_TRY(port_listeners(state.http_port));
  for (const auto& pids : listeners) {
    for (pid_t pid : pids) platform::kill_tree(pid);
  }
  return {};
}

}  // namespace kw::server
