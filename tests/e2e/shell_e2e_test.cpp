// taluvo-os --headless on a temporary home and workspace: it comes up in either mode of the
// intelligence switch and a SIGTERM (also a repeated one) ends it with status 0 after every
// shutdown phase, leaving no process of its session behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_instance.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using taluvo::base::process::Child;
using taluvo::base::process::SpawnOptions;

using taluvo::e2e::Instance;
using taluvo::e2e::kBinary;
using taluvo::e2e::read_text;

// Processes whose session is the one taluvo-os led.
std::vector<int> session_members(pid_t sid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // Entries of /proc whose names are not all digits (self, meminfo and the like) are not
    // processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; its stat file then gives no line and
    // the entry is skipped.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or a ')', so the fields are
    // counted from the last one. From "42 (a) b) S 1 42 42 ..." the stream gets "S 1 42 42 ...",
    // which reads as state S, parent 1, group 42, session 42.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    // A zombie has already ended and only waits to be reaped, so it does not count as left behind.
    if (session == sid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// One row of the start-up table: `started` is the log text that shows the mode was reached,
// `sigterms` how many signals are sent back to back.
struct Mode {
  const char* name;
  const char* toggle_file;  // nothing: no ai-toggle.json
  const char* started;
  int sigterms;
};

// Runs one mode from start to exit. A failed ASSERT returns from this function only, so the
// caller's loop still goes on to the next mode.
void come_up_and_end(const Mode& m) {
  Instance app;
  if (m.toggle_file) {
    ASSERT_TRUE(taluvo::base::files::write_file_atomic(app.workspace() / ".taluvo/ai-toggle.json",
                                                       m.toggle_file));
  }
  auto child = app.start();
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return app.logged(m.started); }, std::chrono::seconds(60)))
      << "never logged: " << m.started;
  // There is no pause between the signals, so a second one can arrive while the first is still
  // being handled. Each send must succeed.
  for (int i = 0; i < m.sigterms; ++i) ASSERT_TRUE(child.send_signal(SIGTERM).has_value());
  auto status = child.wait_for(std::chrono::seconds(90));
  // Both layers must hold a value before the exit code is read through them below.
  ASSERT_TRUE(status.has_value() && status->has_value()) << "taluvo-os did not end";
  EXPECT_EQ((*status)->code(), 0);

  // Listed in the order the log must show them, which is not the order of the phase numbers: two
  // "phase 0 complete" lines come after "phase 1 complete".
  const std::vector<std::string> phases{
      "caught SIGTERM — triggering app exit",
      "app exiting — three-phase shutdown",
      "phase 0: egress proxies drained",
      "phase 1 complete — proxies drained",
      "phase 0 complete — telemetry sender dropped",
      "phase 0 complete — observability sender dropped, writer joined",
  };
  auto lines = app.log();
  std::size_t at = 0;
  for (const auto& p : phases) {
    auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                           [&](const std::string& l) { return l.find(p) != std::string::npos; });
    // This has to stop the function: after a miss the index would lie past the end of the log, and
    // the next search would start from an invalid iterator.
    ASSERT_NE(it, lines.end()) << "missing or out of order: " << p;
    at = static_cast<std::size_t>(it - lines.begin()) + 1;
  }
  // The child's pid serves as the session id here, which holds only as long as the app is started
  // as the leader of its own session.
  EXPECT_TRUE(session_members(child.pid()).empty()) << "a process of the session outlived it";
  // The real registries were drained, and none kept a ledger sender that would hold the
  // writer up.
  for (const char* what : {"the per-silo proxies", "the cloud egress proxies",
                           "the finance tool service", "observability writer join timed out"})
    EXPECT_FALSE(app.logged(what)) << what;
  // Without a toggle file the app does its full backend start, so both databases must be there
  // afterwards. Nothing is claimed about them for the off mode.
  if (!m.toggle_file) {
    EXPECT_TRUE(fs::exists(app.workspace() / ".taluvo/traces.db"));
    EXPECT_TRUE(fs::exists(app.workspace() / ".taluvo/observability.db"));
  }
  for (const auto& e : fs::directory_iterator(app.workspace() / ".taluvo")) {
    // Matching the suffix covers any port file in the data folder without naming each one.
    auto n = e.path().filename().string();
    EXPECT_FALSE(n.ends_with("-port")) << "port file left behind: " << n;
  }
}

TEST(HeadlessApp, ComesUpAndEndsCleanlyOnSigterm) {
  // A missing toggle file counts as on, so only the off row has to write one.
  const Mode modes[] = {
      {"on", nullptr, "ai-toggle: ON — full backend startup", 1},
      {"off", R"({"state":"off","running_set":[]})", "ai-toggle: OFF — tray-only mode", 1},
      {"on, SIGTERM twice", nullptr, "ai-toggle: ON — full backend startup", 2},
  };
  for (const Mode& m : modes) {
    // Adds the mode's name to failures reported from inside the helper.
    SCOPED_TRACE(m.name);
    come_up_and_end(m);
  }
}

// The HTTP status curl got for GET url (0 when it could not connect).
int http_status(const std::string& url, std::optional<std::string> bearer) {
  SpawnOptions o;
  o.program = "/usr/bin/curl";
  // The response body is thrown away, so stdout holds just the status digits. Without a response
  // curl prints 000, which parses to 0, the same value as for a failed run. curl's own limit of 10
  // seconds ends it well before the 30 second limit on the run.
  o.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
  if (bearer) {
    o.args.push_back("-H");
    o.args.push_back("Authorization: Bearer " + *bearer);
  }
  o.args.push_back(url);
  auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(30)});
  if (!out) return 0;
  try {
    return std::stoi(out->stdout_data);
  } catch (...) {
    return 0;
  }
}

TEST(HeadlessApp, ManagementApiAnswersWithTheBearerAndItsPortFileGoesWithIt) {
  Instance app;
  const fs::path data = app.workspace() / ".taluvo";
  // An unpacked runtime of the expected version: the orchestrator starts with the services.
  const std::string version = "openclaw=2026.6.34\nnode=v22.23.2";
  fs::create_directories(data / "runtime");
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(data / "runtime/version.txt", version));
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(data / "runtime/node", "#!/bin/sh\n"));
  // The stub must be executable to be run as a program; it is an empty shell script that ends at
  // once with status 0.
  fs::permissions(data / "runtime/node", fs::perms::owner_all);
  // The doubled backslash leaves \n as a JSON escape in the file, so the parsed version has a real
  // newline and equals the text of version.txt.
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(
      data / "runtime/.taluvo-extracted", "{\"version\": \"openclaw=2026.6.34\\nnode=v22.23.2\"}"));
  auto child = app.start();
  // otlp-port is not read in this test, but waiting for it makes the check for its absence after
  // the exit mean that it was removed, not that it was never written.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        return fs::exists(data / "management-port") && fs::exists(data / "management-token") &&
               fs::exists(data / "otlp-port");
      },
      std::chrono::seconds(60)))
      << "the management server or the trace receiver never published its port";
  const std::string base = "http://127.0.0.1:" + read_text(data / "management-port");
  const std::string token = read_text(data / "management-token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(http_status(base + "/api/status", token), 200);
  EXPECT_EQ(http_status(base + "/api/status", std::nullopt), 401);
  // The wrong token ends with the right one, so a comparison of the ending alone would let it
  // through.
  EXPECT_EQ(http_status(base + "/api/status", "wrong-" + token), 401);
  // The approval gate is the real one: its list answers, empty.
  EXPECT_EQ(http_status(base + "/api/approval/pending", token), 200);

  ASSERT_TRUE(child.send_signal(SIGTERM).has_value());
  auto status = child.wait_for(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value() && status->has_value()) << "taluvo-os did not end";
  EXPECT_EQ((*status)->code(), 0);
  const std::vector<std::string> phases{
      "caught SIGTERM — triggering app exit",
      "management server cancellation requested",
      "phase 0: egress proxies drained",
      "orchestrator shutdown complete",
      "phase 1 complete — proxies drained",
      "phase 0 complete — observability sender dropped, writer joined",
  };
  auto lines = app.log();
  std::size_t at = 0;
  for (const auto& p : phases) {
    auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                           [&](const std::string& l) { return l.find(p) != std::string::npos; });
    ASSERT_NE(it, lines.end()) << "missing or out of order: " << p;
    at = static_cast<std::size_t>(it - lines.begin()) + 1;
  }
  EXPECT_FALSE(fs::exists(data / "management-port"));
  EXPECT_FALSE(fs::exists(data / "otlp-port"));
  EXPECT_TRUE(session_members(child.pid()).empty()) << "a process of the session outlived it";
  // The address was built before the shutdown, since the port file is gone by now. 0 means curl
  // got no answer there.
  EXPECT_EQ(http_status(base + "/api/status", token), 0) << "still listening after the exit";
}

// What curl got for a POST of `body` (status, then the body after a newline).
std::pair<int, std::string> http_post(const std::string& url, const std::string& bearer,
                                      const std::string& body) {
  SpawnOptions o;
  o.program = "/usr/bin/curl";
  // --data-binary makes the request a POST and sends the body unchanged. The -w text puts a
  // newline and the status after the response, and the split below relies on that.
  o.args = {"-s",
            "-w",
            "\n%{http_code}",
            "--max-time",
            "10",
            "-H",
            "Authorization: Bearer " + bearer,
            "-H",
            "Content-Type: application/json",
            "-H",
            "Accept: application/json, text/event-stream",
            "--data-binary",
            body,
            url};
  auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(30)});
  if (!out) return {0, {}};
  auto& text = out->stdout_data;
  // The last newline is the one curl added, as the body may hold others: "a\nb\n200" gives 200 and
  // "a\nb".
  auto nl = text.rfind('\n');
  if (nl == std::string::npos) return {0, {}};
  try {
    return {std::stoi(text.substr(nl + 1)), text.substr(0, nl)};
  } catch (...) {
    return {0, {}};
  }
}

TEST(HeadlessApp, HostMcpServerAnswersOnItsPublishedPort) {
  Instance app;
  const fs::path data = app.workspace() / ".taluvo";
  // An unpacked runtime of the expected version: the services task runs up to the MCP set-up.
  fs::create_directories(data / "runtime");
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(data / "runtime/version.txt",
                                                     "openclaw=2026.6.34\nnode=v22.23.2"));
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(data / "runtime/node", "#!/bin/sh\n"));
  fs::permissions(data / "runtime/node", fs::perms::owner_all);
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(
      data / "runtime/.taluvo-extracted", "{\"version\": \"openclaw=2026.6.34\\nnode=v22.23.2\"}"));
  auto child = app.start();
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return fs::exists(data / "mcp-port") && fs::exists(data / "mcp-token"); },
      std::chrono::seconds(60)))
      << "the host MCP server never published its port";
  const std::string base = "http://127.0.0.1:" + read_text(data / "mcp-port");
  const std::string token = read_text(data / "mcp-token");
  // Two files publish the same server, so they must name the same port.
  EXPECT_EQ(read_text(data / "direct-mcp-port"), read_text(data / "mcp-port"));
  // The health check answers without a bearer, unlike /mcp below.
  EXPECT_EQ(http_status(base + "/health", std::nullopt), 200);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto [status, body] = http_post(base + "/mcp", token, list);
  EXPECT_EQ(status, 200);
  // A plain text search works whether the reply is bare JSON or wrapped in an event stream, both
  // of which the request accepts.
  EXPECT_NE(body.find("\"search_tools\""), std::string::npos) << body;
  EXPECT_EQ(http_post(base + "/mcp", "wrong-" + token, list).first, 401);

  ASSERT_TRUE(child.send_signal(SIGTERM).has_value());
  auto ended = child.wait_for(std::chrono::seconds(90));
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "taluvo-os did not end";
  EXPECT_EQ((*ended)->code(), 0);
  EXPECT_FALSE(fs::exists(data / "mcp-port"));
  EXPECT_FALSE(fs::exists(data / "direct-mcp-port"));
}

// What curl got for `method` on url with the bearer (status, then the body).
std::pair<int, std::string> http_call(const std::string& method, const std::string& url,
                                      const std::string& bearer) {
  SpawnOptions o;
  o.program = "/usr/bin/curl";
  o.args = {"-s",
            "-X",
            method,
            "-w",
            "\n%{http_code}",
            "--max-time",
            "10",
            "-H",
            "Authorization: Bearer " + bearer,
            url};
  auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(30)});
  if (!out) return {0, {}};
  auto& text = out->stdout_data;
  // An empty body works too: a 204 leaves "\n204", so the newline is at 0 and the result is 204
  // with an empty text.
  auto nl = text.rfind('\n');
  if (nl == std::string::npos) return {0, {}};
  try {
    return {std::stoi(text.substr(nl + 1)), text.substr(0, nl)};
  } catch (...) {
    return {0, {}};
  }
}

TEST(HeadlessApp, TheKillSwitchTheUserLeftIsTheOneARelaunchHas) {
  Instance app;
  const fs::path data = app.workspace() / ".taluvo";
  struct Step {
    const char* method;
    const char* path;
  };
  // Off then on, globally and for one silo, with the process ended right after the last answer.
  const Step steps[] = {
      {"POST", "/api/approval/kill"},         {"DELETE", "/api/approval/kill"},
      {"POST", "/api/approval/kill"},         {"POST", "/api/approval/kill/alpha"},
      {"DELETE", "/api/approval/kill/alpha"}, {"POST", "/api/approval/kill/alpha"}};
  auto serve = [&] {
    auto child = app.start();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the child.
    EXPECT_TRUE(taluvo::testing::eventually(
        [&] {
          return fs::exists(data / "management-port") && fs::exists(data / "management-token");
        },
        std::chrono::seconds(60)));
    return child;
  };
  // Reads the file on each call, because the relaunched app may listen on another port.
  auto base = [&] { return "http://127.0.0.1:" + read_text(data / "management-port"); };
  auto child = serve();
  const std::string token = read_text(data / "management-token");
  for (const auto& s : steps)
    ASSERT_EQ(http_call(s.method, base() + s.path, token).first, 204) << s.method << " " << s.path;
  // Its whole session, at once: nothing gets to finish a write after the answers.
  ASSERT_EQ(::kill(-child.pid(), SIGKILL), 0);
  // The killed process must be gone before the second start uses the same workspace.
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(30)).has_value());
  // SIGKILL leaves no chance to clean up. With the old file in place, the next serve() could take
  // it for the new one and base() would give the dead port.
  fs::remove(data / "management-port");

  auto again = serve();
  auto [status, body] = http_call("GET", base() + "/api/approval/killswitch/sources",
                                  read_text(data / "management-token"));
  ASSERT_EQ(status, 200) << body;
  auto sources = nlohmann::json::parse(body)["sources"];
  // The global switch and the one for a silo are separate sources. A missing key reads as null,
  // which is not equal to true and fails the check.
  EXPECT_EQ(sources["api"], true) << body;
  EXPECT_EQ(sources["api_silo:alpha"], true) << body;
  ASSERT_TRUE(again.send_signal(SIGTERM).has_value());
  auto ended = again.wait_for(std::chrono::seconds(90));
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "taluvo-os did not end";
}

// A loopback port something listens on, as another running copy's.
struct LiveListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  // Leaves `port` at 0 if any step fails, which the test checks before using it. Nothing calls
  // accept: the kernel completes connections to a listening socket by itself, so a connect to it
  // succeeds.
  LiveListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the address is 0, so the kernel picks a free one and getsockname reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~LiveListener() { ::close(fd); }
};

TEST(HeadlessApp, OthersPortFilesStay) {
  // Port files that name another copy's ports are not ours to remove.
  Instance app;
  const fs::path data = app.workspace() / ".taluvo";
  // Lives until the end of the test, so its port still takes connections while the app shuts down.
  LiveListener other;
  ASSERT_NE(other.port, 0);
  auto child = app.start();
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return fs::exists(data / "management-port") && fs::exists(data / "otlp-port"); },
      std::chrono::seconds(60)));
  // Overwritten only after the app has published its own ports, as an earlier write could be
  // replaced by the app's. One file gets a fixed number, the other the port of a live listener.
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(data / "management-port", "1"));
  ASSERT_TRUE(
      taluvo::base::files::write_file_atomic(data / "otlp-port", std::to_string(other.port)));
  ASSERT_TRUE(child.send_signal(SIGTERM).has_value());
  auto status = child.wait_for(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code(), 0);
  EXPECT_EQ(read_text(data / "management-port"), "1");
  EXPECT_EQ(read_text(data / "otlp-port"), std::to_string(other.port));
}

TEST(HeadlessApp, VersionAndHelp) {
  struct Case {
    const char* flag;
    const char* expect;
  };
  for (const Case& c : {Case{"--version", "Taluvo OS 0.1.0"}, Case{"--help", "--headless"}}) {
    SpawnOptions o;
    o.program = kBinary;
    o.args = {c.flag};
    auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code(), 0) << c.flag;
    EXPECT_NE(out->stdout_data.find(c.expect), std::string::npos) << out->stdout_data;
  }
}

TEST(HeadlessApp, UnusableWorkspaceOverrideStopsTheStart) {
  Instance app;
  // A file where the workspace's data folder must go.
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(app.root.path() / "file", "x"));
  // The instance only lends its temporary folders here. The app is run directly, with its own
  // environment, because it is expected to end by itself without a signal.
  SpawnOptions o;
  o.program = kBinary;
  o.args = {"--headless"};
  o.env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", app.home().string()},
           {"TALUVO_WORKSPACE_DIR", (app.root.path() / "file").string()}};
  auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code(), 1);
  EXPECT_NE(out->stdout_data.find("TALUVO_WORKSPACE_DIR set but unusable: "), std::string::npos)
      << out->stdout_data;
}

}  // namespace

namespace {

TEST(DesktopEntry, InstalledEntryValidates) {
  const fs::path tool = "/usr/bin/desktop-file-validate";
  // The validator is an optional tool, so its absence skips the test and does not fail it.
  if (!fs::exists(tool))
    GTEST_SKIP() << "desktop-file-validate is missing (scripts/setup installs it)";
  SpawnOptions o;
  o.program = tool;
  // The entry is read from the source tree, so nothing has to be installed first.
  o.args = {taluvo::testing::source_dir() + "/apps/taluvo-os/share/com.taluvoos.app.desktop"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code(), 0) << out->stdout_data << out->stderr_data;
}

}  // namespace
