/*
 * Construction does all the work: it writes a certificate and key into the caller's folder, picks
 * a free port, forks the server and polls until a connection succeeds. The destructor ends and
 * reaps the child. Startup failures show in `ready` rather than as exceptions, so check it before
 * connecting.
 */
#pragma once

// An HTTPS peer for clients' certificate checks: `openssl s_server -www` (it answers every GET
// with a status page) with a fresh self-signed certificate for the IP address 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace taluvo::testing {

// A TLS server with a self-signed certificate for 127.0.0.1.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const std::filesystem::path& dir) {
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    // Leaves `pid` at -1 and `ready` false, so the destructor has no child to stop.
    if (std::system(cmd.c_str()) != 0) return;
    {
      // sin_port stays 0, so bind lets the kernel pick a free port; getsockname reads it back, and
      // closing the socket frees it for the child.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
      ::close(fd);
    }
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string accept = "127.0.0.1:" + std::to_string(port);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(),
               "-cert", cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child needs time to exec and listen: up to 200 tries with 20 ms pauses, about 4 s of
    // waiting.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SelfSignedServer() {
    // Without this guard, kill with -1 would signal every process this one may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::filesystem::path cert, key;
  std::uint16_t port = 0;
  pid_t pid = -1;
  bool ready = false;
};

}  // namespace taluvo::testing
