#include "KelmVododIdizor/linux/PortHolder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "BridgeKit/Server.h"

namespace KelmVododIdizor {
namespace {

// A file that cannot be opened yields empty text, which listeningInode reads as a table with no
// sockets.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether binding 127.0.0.1:port as the bridge's listener does fails because the address is in
// use; connections still closing do not count.
bool addressInUse(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made counts as a free port.
  if (fd < 0) return false;
  // errno is read straight after the bind, before close() can change it.
  const bool inUse = !BridgeKit::Server::bindLoopback(fd, port) && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

// The process holding the socket with this inode among those this user may look into.
std::optional<int> ownerOf(std::uint64_t inode) {
  namespace fs = std::filesystem;
  // A descriptor's link names its socket this way, so inode 4711 is matched by "socket:[4711]".
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().string();
    // Only all-digit entries are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    // A process whose fd folder this user may not open sets fdError and is passed over.
    for (fs::directory_iterator fd(process->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      std::error_code linkError;
      if (fs::read_symlink(fd->path(), linkError).string() == wanted) return std::stoi(name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> PortHolder::listeningInode(const std::string& table,
                                                        std::uint16_t port) {
  // Lines: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
  // inode ...", addresses as hexadecimal "ADDRESS:PORT", state 0A for LISTEN.
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    // The port follows the last colon in hex, so "0100007F:CB4F" gives 0xCB4F, which is 52047.
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    unsigned long localPort = 0;
    unsigned long long inodeNumber = 0;
    try {
      localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
      inodeNumber = std::stoull(inode);
    } catch (const std::exception&) {
      continue;
    }
    // Any local address matches, and the first listener on the port wins.
    if (localPort == port) return inodeNumber;
  }
  return std::nullopt;
}

PortHolder PortHolder::of(std::uint16_t port) {
  PortHolder holder;
  holder.inUse = addressInUse(port);
  if (!holder.inUse) return holder;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::optional<std::uint64_t> inode = listeningInode(readFile(table), port);
    // An inode of 0 is not searched for; the next table is tried.
    if (!inode || *inode == 0) continue;
    holder.pid = ownerOf(*inode);
    if (holder.pid) {
      std::string program = readFile("/proc/" + std::to_string(*holder.pid) + "/comm");
      while (!program.empty() && program.back() == '\n') program.pop_back();
      if (!program.empty()) holder.program = program;
    }
    // Once a table gives a usable inode, the search ends even when no owner was found.
    break;
  }
  return holder;
}

}  // namespace KelmVododIdizor
