#pragma once
// taluvo-os --headless on a temporary home and workspace, and the curl calls the whole-app
// tests make against its servers.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::e2e {

namespace fs = std::filesystem;

inline const fs::path kBinary =
    fs::path(taluvo::testing::binary_dir()) / "apps/taluvo-os/taluvo-os";

// The agents an app starts outlive it by design (its next launch adopts them), and a test's app
// is killed, not quit: every process still working in a folder below `root` is killed.
inline void end_processes_under(const fs::path& root) {
  const std::string mine = root.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (link_ec || !(cwd.string() + "/").starts_with(mine)) continue;
    ::kill(std::stoi(name), SIGKILL);
  }
}

struct Instance {
  testing::TempDir root{"taluvo-e2e"};
  std::vector<std::pair<std::string, std::string>> extra_env;
  // What runs: the built binary, or a copy of it placed in an install root.
  fs::path program = kBinary;
  fs::path home() const { return root.path() / "home"; }
  fs::path workspace() const { return root.path() / "ws"; }
  fs::path data() const { return workspace() / ".taluvo"; }
  fs::path log_file() const { return data() / "logs/Taluvo OS.log"; }

  Instance() {
    fs::create_directories(home());
    fs::create_directories(data());
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // A test's app is killed, not quit, so the agents it started are ended here.
  ~Instance() { end_processes_under(root.path()); }

  // An unpacked runtime of the expected version: the orchestrator and the services task start.
  void unpack_runtime() const {
    fs::create_directories(data() / "runtime");
    (void)base::files::write_file_atomic(data() / "runtime/version.txt",
                                         "openclaw=2026.6.34\nnode=v22.23.2");
    (void)base::files::write_file_atomic(data() / "runtime/node", "#!/bin/sh\n");
    fs::permissions(data() / "runtime/node", fs::perms::owner_all);
    (void)base::files::write_file_atomic(data() / "runtime/.taluvo-extracted",
                                         "{\"version\": \"openclaw=2026.6.34\\nnode=v22.23.2\"}");
  }

  base::process::Child start(std::vector<std::string> args = {"--headless"}) {
    base::process::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", home().string()},
             {"TALUVO_WORKSPACE_DIR", workspace().string()},
             {"TALUVO_ISOLATED", "1"},
             {"TALUVO_E2E_DYNAMIC_PORTS", "1"},
             // Nothing of the outside world: the runtime feed is a closed loopback port.
             {"TALUVO_RELEASES_BASE_URL", "http://127.0.0.1:9"}};
    for (const auto& e : extra_env) o.env.push_back(e);
    o.new_session = true;
    o.kill_on_drop = true;
    auto c = base::process::spawn(o);
    if (!c) throw std::runtime_error("taluvo-os did not start");
    return std::move(*c);
  }

  std::vector<std::string> log() const {
    std::error_code ec;
    if (!fs::exists(log_file(), ec)) return {};
    return base::log::testing::read_lines(log_file());
  }

  bool logged(std::string_view text) const {
    for (const auto& l : log())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

struct HttpAnswer {
  int status = 0;  // 0: no connection
  std::string body;
};

// What curl got for `method url` with the bearer and a JSON body.
inline HttpAnswer http(const std::string& method, const std::string& url,
                       std::optional<std::string> bearer, std::optional<std::string> body = {},
                       std::chrono::seconds limit = std::chrono::seconds(10),
                       const std::vector<std::string>& headers = {}) {
  base::process::SpawnOptions o;
  o.program = "/usr/bin/curl";
  o.args = {"-s",
            "-X",
            method,
            "-w",
            "\n%{http_code}",
            "--max-time",
            std::to_string(limit.count()),
            "-H",
            "Accept: application/json, text/event-stream"};
  if (bearer) {
    o.args.push_back("-H");
    o.args.push_back("Authorization: Bearer " + *bearer);
  }
  for (const auto& h : headers) {
    o.args.push_back("-H");
    o.args.push_back(h);
  }
  if (body) {
    o.args.push_back("-H");
    o.args.push_back("Content-Type: application/json");
    o.args.push_back("--data-binary");
    o.args.push_back(*body);
  }
  o.args.push_back(url);
  auto out = base::process::run(o, {.timeout = limit + std::chrono::seconds(20)});
  if (!out) return {};
  auto& text = out->stdout_data;
  auto nl = text.rfind('\n');
  if (nl == std::string::npos) return {};
  try {
    return {std::stoi(text.substr(nl + 1)), text.substr(0, nl)};
  } catch (...) {
    return {};
  }
}

}  // namespace taluvo::e2e
