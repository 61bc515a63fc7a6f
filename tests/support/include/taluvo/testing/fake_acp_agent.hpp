#pragma once

// Starts the fake agent server (node, on the published protocol library) for one test and reads
// what it recorded.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::acp::testing {

class FakeAgent {
 public:
  FakeAgent(const std::string& scenario, const std::string& token) {
    // Everything the child needs is made before fork(): the test's own threads may hold the
    // allocator's lock at that moment, so the child calls nothing that is not async-signal-safe.
    // env sets the variable and finds node in PATH.
    std::vector<std::string> args = {
        "env",
        "TALUVO_INTEROP_NODE_MODULES=" + taluvo::testing::source_dir() +
            "/tests/interop/node_modules",
        "node",
        taluvo::testing::source_dir() + "/tests/fakes/acp/fake_agent.mjs",
        "--scenario",
        scenario,
        "--token",
        token,
        "--record",
        record_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no orphan when a test crashes
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execve("/usr/bin/env", argv.data(), environ);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("fake agent did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~FakeAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<base::json::Value> records() const {
    std::vector<base::json::Value> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(base::json::Value::parse(line));
    return out;
  }
  // The params of every request or notification the client sent with this method.
  std::vector<base::json::Value> received(const std::string& method) const {
    std::vector<base::json::Value> out;
    for (auto& r : records())
      if (r.contains("in") && r["in"].value("method", "") == method)
        out.push_back(r["in"].value("params", base::json::Value()));
    return out;
  }
  // Polls the record until `pred` holds on it (the agent may see a message after the client
  // has moved on).
  bool wait_for(const std::function<bool(const std::vector<base::json::Value>&)>& pred,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(records())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(records());
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  ::taluvo::testing::TempDir dir_{"acp-fake-"};
  std::filesystem::path record_ = dir_ / "record.jsonl";
};

// Runs a coroutine on the runtime and waits for its value.
template <class T>
T run(base::Runtime& rt, base::Awaitable<T> a) {
  return ::taluvo::testing::run(rt, std::move(a));
}

}  // namespace taluvo::acp::testing
