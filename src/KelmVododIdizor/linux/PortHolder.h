#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace KelmVododIdizor {

// Whether a TCP port on 127.0.0.1 is taken, and by which process as far as this user may see
// (the kernel's socket table and the processes' descriptors under /proc).
struct PortHolder {
  bool inUse = false;
  std::optional<int> pid;  // unknown when the holder is another user's process
  std::optional<std::string> program;
  bool operator==(const PortHolder&) const = default;

  // In use when a listener on the port would fail to bind (EADDRINUSE), as the bridge's own
  // listener would. Blocks briefly on /proc.
  static PortHolder of(std::uint16_t port);
  // The inode of a listening TCP socket on `port` in one of /proc/net/tcp's tables (`table` is
  // its text); none when there is no such socket.
  static std::optional<std::uint64_t> listeningInode(const std::string& table, std::uint16_t port);
};

}  // namespace KelmVododIdizor
