#pragma once
// A loopback TCP port that the kernel does not hand out on its own. A test that must get the
// same port back after giving it up (a child restarted on its port) uses one of these: ports
// of the ephemeral range can be taken in the gap by any other process's bind(0) or connect().
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace taluvo::testing {

inline std::uint16_t free_port_below_ephemeral_range() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 20000;
  if (low <= first + 100) throw std::runtime_error("the ephemeral port range leaves no room");
  std::mt19937 pick(std::random_device{}());
  const int span = low - first;
  const int start = static_cast<int>(pick() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % span);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace taluvo::testing
