// The stdio bridge script: its installation, and the script itself under node against a
// loopback HTTP peer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "taluvo/base/json.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_bridge.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace gw = taluvo::silo_lifecycle::gateway;
namespace fs = std::filesystem;
namespace base = taluvo::base;
using taluvo::testing::http_response;
using Value = base::json::Value;

namespace {

using taluvo::testing::write_file;

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Installs the script in its own temporary folder and runs it under node. Tests write the port and
// token files into taluvo_dir and adjust env before calling run. dir has to stay the first member,
// because the initializers of script and taluvo_dir use it.
struct Bridge {
  taluvo::testing::TempDir dir{"gwbridge"};
  fs::path script = dir / "scripts/mcp-stdio-bridge.cjs";
  fs::path taluvo_dir = dir / ".taluvo";
  std::vector<std::pair<std::string, std::string>> env;

  Bridge() {
    gw::ensure_mcp_stdio_bridge(script);
    fs::create_directories(taluvo_dir);
    // PATH is handed on so the shell can find node. The fallback matters because getenv returns
    // null for an unset variable, and a string must not be built from null.
    env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
           {"TALUVO_DIR", taluvo_dir.string()}};
  }
  struct Out {
    int status = -1;
    std::vector<Value> answers;
    std::string stderr_text;
  };
  // Feeds the input as the script's stdin and collects exit status, answers and stderr. If the
  // process cannot be run, the test is marked failed and the default Out with status -1 is
  // returned.
  Out run(std::string input) {
    write_file(dir / "input", input);
    base::process::SpawnOptions o;
    o.program = "/bin/sh";
    // sh assigns the arguments after the command text to $0 and $1, so the paths need no quoting
    // of their own. exec replaces the shell with node, which makes the exit status node's. Reading
    // from a file gives the script an end of input after the last line.
    o.args = {"-c", "exec node \"$0\" < \"$1\"", script.string(), (dir / "input").string()};
    o.env = env;
    base::process::RunOptions r;
    r.timeout = std::chrono::seconds(60);
    auto done = base::process::run(o, r);
    EXPECT_TRUE(done.has_value());
    Out out;
    if (!done) return out;
    // A process that ended without an exit code is reported as -1.
    out.status = done->status.code().value_or(-1);
    out.stderr_text = done->stderr_data;
    std::istringstream lines(done->stdout_data);
    for (std::string line; std::getline(lines, line);) {
      // Every stdout line has to be JSON; the script's diagnostics belong on stderr.
      auto v = base::json::parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.answers.push_back(*v);
    }
    return out;
  }
};

// Lowers only the received names, so name must be passed in lower case. A missing header and an
// empty one both return an empty string.
std::string header(const taluvo::testing::FakeRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return v;
  }
  return {};
}

}  // namespace

TEST(McpStdioBridge, InstalledOnlyWhenTheBytesDiffer) {
  taluvo::testing::TempDir dir("gwbridge");
  const auto path = dir / "scripts/mcp-stdio-bridge.cjs";
  gw::ensure_mcp_stdio_bridge(path);
  ASSERT_EQ(read(path), gw::mcp_stdio_bridge_script());
  // An ancient modification time serves as a marker: if the second install wrote the file,
  // st_mtime would no longer be 1000.
  utimbuf old{1000, 1000};
  ASSERT_EQ(::utime(path.c_str(), &old), 0);
  gw::ensure_mcp_stdio_bridge(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000);

  auto changed = std::string(gw::mcp_stdio_bridge_script());
  // Flipping one bit keeps the length the same, so only a comparison of the content can notice the
  // change.
  changed[changed.size() / 2] ^= 1;
  write_file(path, changed);
  gw::ensure_mcp_stdio_bridge(path);
  EXPECT_EQ(read(path), gw::mcp_stdio_bridge_script());
}

TEST(McpStdioBridge, ForwardsLinesWithTheOperatorKeyAndReadsEventStreams) {
  Bridge b;
  // Answers initialize with plain JSON and anything else with an event stream whose single event
  // spans two data lines. The bridge has to join those lines before the JSON is complete.
  taluvo::testing::FakeHttpServer server([](const taluvo::testing::FakeRequest& r) {
    if (r.body.find("\"initialize\"") != std::string::npos)
      return http_response(200, "OK", R"({"jsonrpc":"2.0","id":1,"result":{}})");
    return http_response(200, "OK",
                         "event: message\ndata: {\"jsonrpc\":\"2.0\",\n"
                         "data: \"id\":2,\"result\":{\"ok\":true}}\n\n",
                         true, "text/event-stream");
  });
  const auto port = server.url().substr(server.url().rfind(':') + 1);
  // Both files carry surrounding whitespace that must be trimmed, or the port and the Bearer
  // header would be wrong.
  write_file(b.taluvo_dir / "mcp-port", " " + port + "\n");
  write_file(b.taluvo_dir / "mcp-token", "op-token\n");
  // The empty line between the two requests is skipped: two answers and two HTTP requests result.
  auto out = b.run(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n");
  EXPECT_EQ(out.status, 0) << out.stderr_text;
  ASSERT_EQ(out.answers.size(), 2u) << out.stderr_text;
  EXPECT_EQ(out.answers[1]["result"]["ok"], true);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/mcp");
  EXPECT_EQ(header(requests[0], "authorization"), "Bearer op-token");
  // The first request goes out before a protocol version is known. The server's result names none,
  // so the version on the second request comes from the client's own initialize parameters.
  EXPECT_EQ(header(requests[0], "mcp-protocol-version"), "");
  EXPECT_EQ(header(requests[1], "mcp-protocol-version"), "2025-03-26");
  EXPECT_EQ(header(requests[1], "accept"), "application/json, text/event-stream");
}

TEST(McpStdioBridge, FailuresAreJsonRpcErrors) {
  Bridge b;
  int calls = 0;
  // The first two calls are the request with id a and its retry; from the third call on the server
  // answers 500.
  taluvo::testing::FakeHttpServer server([&calls](const taluvo::testing::FakeRequest&) {
    ++calls;
    if (calls <= 2) return http_response(401, "Unauthorized", "");
    return http_response(500, "Internal Server Error", "  broken\n\n  badly ");
  });
  const auto port = server.url().substr(server.url().rfind(':') + 1);
  // No token file is written here, yet the requests still reach the server.
  write_file(b.taluvo_dir / "mcp-port", port);
  // Four lines give three answers: the last is a notification without an id, so even its HTTP 500
  // must not produce a reply.
  auto out = b.run(
      "not json\n"
      R"({"jsonrpc":"2.0","id":"a","method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"b","method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  ASSERT_EQ(out.answers.size(), 3u) << out.stderr_text;
  // JSON-RPC's parse error; the id is null because none could be read from the line.
  EXPECT_EQ(out.answers[0]["error"]["code"], -32700);
  EXPECT_TRUE(out.answers[0]["id"].is_null());
  // The first 401 is retried once at once; the second answer stands.
  EXPECT_EQ(out.answers[1]["id"], "a");
  EXPECT_EQ(out.answers[1]["error"]["message"], "Taluvo OS MCP Bridge Error: HTTP 401");
  // Runs of whitespace and line breaks in the response body shrink to single blanks, which keeps
  // the message on one line.
  EXPECT_EQ(out.answers[2]["error"]["message"],
            "Taluvo OS MCP Bridge Error: HTTP 500: broken badly");
  EXPECT_NE(out.stderr_text.find("[mcp-stdio-bridge] 401 Unauthorized, re-reading the key"),
            std::string::npos);
}

TEST(McpStdioBridge, ReservedOutsideNameNeverFallsBackToTheOperatorToken) {
  Bridge b;
  taluvo::testing::FakeHttpServer server(
      [](const taluvo::testing::FakeRequest&) { return http_response(200, "OK", "{}"); });
  write_file(b.taluvo_dir / "mcp-port", server.url().substr(server.url().rfind(':') + 1));
  write_file(b.taluvo_dir / "mcp-token", "op-token");
  // With an agent name set, the operator token in the file must not be used instead. The name is
  // refused before any HTTP request is made, as the empty request list below shows.
  b.env.emplace_back("TALUVO_AGENT_NAME", "unnamed");
  auto out = b.run(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                   "\n");
  ASSERT_EQ(out.answers.size(), 1u) << out.stderr_text;
  EXPECT_EQ(out.answers[0]["error"]["code"], -32603);
  const auto message = out.answers[0]["error"]["message"].get<std::string>();
  EXPECT_NE(message.find("is not a valid outside session name."), std::string::npos) << message;
  EXPECT_NE(message.find("Connect outside session"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(McpStdioBridge, AppNotRunningEndsTheBridge) {
  Bridge b;
  write_file(b.taluvo_dir / "mcp-port", "1");  // nothing listens on port 1
  auto out = b.run(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                   "\n");
  EXPECT_EQ(out.status, 1);
  // Two requests but one answer: once the retries for id 3 are used up, the bridge reports the
  // error and exits with 1, leaving id 4 unanswered.
  ASSERT_EQ(out.answers.size(), 1u) << out.stderr_text;
  EXPECT_EQ(out.answers[0]["error"]["message"],
            "Taluvo app isn't running. Open it, then try again.");
  // The wait doubles between attempts, from 1000 to 2000 ms.
  EXPECT_NE(out.stderr_text.find("ECONNREFUSED, retry in 1000ms"), std::string::npos);
  EXPECT_NE(out.stderr_text.find("ECONNREFUSED, retry in 2000ms"), std::string::npos);
}

TEST(McpStdioBridge, MissingDataFolderSettingExits) {
  Bridge b;
  b.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  // With empty input no request can be the cause, so status 1 comes from the missing setting
  // alone.
  auto out = b.run("");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.stderr_text.find("[mcp-stdio-bridge] TALUVO_DIR"), std::string::npos);
}
