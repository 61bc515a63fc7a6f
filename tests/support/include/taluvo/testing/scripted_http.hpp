#pragma once

// A loopback HTTP peer whose every accepted connection runs a test's script on its own thread,
// with blocking helpers to read requests and write raw (also malformed) responses. For tests of
// clients against peers that misbehave in ways no real server library would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taluvo::testing {

// One accepted connection.
struct ScriptedPeer {
  int fd;
  std::string pending;  // bytes received beyond what the last read returned

  // Reads until `delim` has arrived; returns everything up to and including it (empty when the
  // connection ended first).
  std::string read_until(std::string_view delim) {
    for (;;) {
      if (auto p = pending.find(delim); p != std::string::npos) {
        std::string out = pending.substr(0, p + delim.size());
        pending.erase(0, p + delim.size());
        return out;
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string read_head() { return read_until("\r\n\r\n"); }
  // The next `len` bytes (fewer when the connection ends first).
  std::string read_body(std::size_t len) {
    while (pending.size() < len) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = pending.substr(0, len);
    pending.erase(0, body.size());
    return body;
  }
  // One request head plus a Content-Length body, if any.
  std::string read_request() {
    std::string head = read_head();
    auto p = head.find("Content-Length: ");
    if (p == std::string::npos) return head;
    return head + read_body(std::stoul(head.substr(p + 16)));
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Closes with RST instead of FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::function<void(ScriptedPeer&)> script)
      : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
          ScriptedPeer peer{fd, {}};
          script_(peer);
          if (peer.fd >= 0) ::shutdown(peer.fd, SHUT_RDWR);
        });
      }
    });
  }
  ~ScriptedHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // wakes scripts blocked in recv
    }
    for (auto& w : workers_) w.join();
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_; }
  // True once the server is being destroyed: scripts that hold a connection open until the
  // test ends wait for it.
  bool stopping() const { return stopping_; }
  void wait_for_stop() const {
    for (int i = 0; i < 1000 && !stopping_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  std::function<void(ScriptedPeer&)> script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace taluvo::testing
