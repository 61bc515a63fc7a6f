#pragma once

// Test helpers: a temporary short folder, the fake daemon as a child process, and running
// coroutines on a small runtime.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace kc_test {

namespace fs = std::filesystem;

inline const fs::path kFakeDir = fs::path(taluvo::testing::source_dir()) / "tests" / "fakes" / "kc";

// A fresh folder directly under /tmp, not TMPDIR, with a short name (socket paths have a 103-byte
// limit).
class TempDir : public taluvo::testing::TempDir {
 public:
  TempDir() : taluvo::testing::TempDir("kc", "/tmp") {}
};

inline bool can_connect(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The fake daemon, running as a child of the test until destroyed. A thread reaps it, so that a
// daemon that exits on server.stop is really gone.
class FakeDaemon {
 public:
  FakeDaemon(const fs::path& socket, std::vector<std::string> args,
             std::vector<std::string> prefix = {})
      : socket_(socket) {
    taluvo::base::process::SpawnOptions o;
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back("/usr/bin/python3");
    argv.push_back((kFakeDir / "fake_kc_daemon.py").string());
    argv.push_back("--socket");
    argv.push_back(socket.string());
    argv.insert(argv.end(), args.begin(), args.end());
    o.program = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.stderr_mode = taluvo::base::process::Stdio::Inherit;
    auto child = taluvo::base::process::spawn(o);
    if (!child) {
      ADD_FAILURE() << "cannot start the fake daemon: " << child.error().to_string();
      return;
    }
    pid_ = child->pid();
    child_ = std::make_shared<taluvo::base::process::Child>(std::move(*child));
    reaper_ = std::thread([c = child_] { (void)c->wait(); });
    taluvo::testing::eventually([&] { return can_connect(socket); });
  }
  ~FakeDaemon() {
    if (child_) (void)child_->send_signal(SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& socket() const { return socket_; }
  bool exited() const { return child_ && child_->status().has_value(); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
  std::shared_ptr<taluvo::base::process::Child> child_;
  std::thread reaper_;
};

inline taluvo::base::Runtime& runtime() {
  return taluvo::testing::shared_runtime();
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  return taluvo::testing::run(runtime(), std::move(a));
}

}  // namespace kc_test
