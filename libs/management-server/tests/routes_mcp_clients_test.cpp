// Outside MCP client configuration and outside-session routes, on client files under a
// temporary home and a faked caller-key registry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "taluvo/base/json.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;
namespace json = base::json;
namespace fs = std::filesystem;

// Exercises the routes that edit the configuration files of outside MCP clients and hand out keys
// for outside sessions. A preview returns a file's text before and after the change, and an apply
// must repeat both before anything is written or a key is made. The fake registry counts the keys
// it makes, so a test can show that a refused request stopped early. Client files, key files and
// the port file all lie under one temporary folder, which the tests read directly to compare with
// the answers.
class FakeKeys : public OutsideSessionKeys {
 public:
  // Maps a session name to its key. The map is sorted, so the list of names comes out in a fixed
  // order.
  std::map<std::string, std::string> keys;
  std::optional<std::string> reload_fails;
  int minted = 0;
  std::vector<std::string> outside_sessions_snapshot() override {
    std::vector<std::string> out;
    for (auto& [k, v] : keys) out.push_back(k);
    return out;
  }
  std::expected<std::string, std::string> issue_outside_key(std::string_view name) override {
    // Fails before the counter moves and before a key is stored, so a refused issue leaves the
    // registry as it was.
    if (reload_fails) return std::unexpected("gateway key reload failed: " + *reload_fails);
    // Makes 64 characters: 63 times 'a' and the last digit of the count. The first key ends in 1
    // and the second in 2, so a rotation is visible; the eleventh would equal the first.
    std::string key = std::string(63, 'a') + char('0' + (++minted % 10));
    keys[std::string(name)] = key;
    return key;
  }
  void revoke_outside_key(std::string_view name) override { keys.erase(std::string(name)); }
  std::expected<void, std::string> try_revoke_outside_key(std::string_view name) override {
    keys.erase(std::string(name));
    return {};
  }
};

class McpClientRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-mcp-clients"};
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  // Uses both dir and keys, so it must stay below them, and the handler below it.
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    s.outside_keys = keys;
    // The preview route needs this port and answers 503 once the file is gone.
    std::ofstream(dir / "data/mcp-port") << "4123";
    return s;
  }();
  net::Handler handler = management_handler(state);
  net::Response get(std::string path) {
    return handle(rt, handler, request(Method::get, std::move(path), {bearer()}));
  }
  net::Response post(std::string path, std::string body) {
    return handle(rt, handler,
                  request(Method::post, std::move(path), {bearer(), json_type()}, std::move(body)));
  }
  static json::Value body_json(const net::Response& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    // A body that is not JSON marks the test as failed but gives back a null value, so the test
    // carries on with that.
    return v ? *v : json::Value();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The apply body that repeats a preview's answer.
  static std::string apply_body(const json::Value& preview, std::string extra = "") {
    json::Value b = json::Value::object();
    b["action"] = "connect";
    b["expected_before"] = preview["before"];
    b["expected_after"] = preview["after"];
    b["create_if_missing"] = true;
    std::string text = json::write_value(b);
    // Puts the extra member in front of the closing brace: {"a":1} with "b":2 becomes
    // {"a":1,"b":2}. The text given must be a bare member without a comma.
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
  }
};

TEST_F(McpClientRoutesTest, ListsTheFiveClientsInOrder) {
  // Only this client's file is made, so the first entry is present and the second is not. The path
  // is listed either way, since the file is looked for under the temporary home.
  std::ofstream(dir / "home/.claude.json") << "{}";
  auto v = body_json(get("/api/mcp/clients"));
  ASSERT_EQ(v.size(), 5u);
  std::vector<std::string> ids;
  for (auto& c : v) ids.push_back(c["id"].get<std::string>());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"claude-code", "codex", "antigravity", "goose", "cursor"}));
  EXPECT_TRUE(v[0]["present"].get<bool>());
  EXPECT_FALSE(v[1]["present"].get<bool>());
  EXPECT_EQ(v[0]["path"].get<std::string>(), (dir / "home/.claude.json").string());
}

TEST_F(McpClientRoutesTest, PreviewRefusals) {
  auto vim = post("/api/mcp/clients/vim/preview", R"({"action":"connect"})");
  EXPECT_EQ(vim.status, 400);
  EXPECT_EQ(vim.body, "unknown MCP client: vim");
  // Client ids are matched with their case, so "Cursor" is as unknown as "vim". An action that
  // does not exist gives 422 instead.
  EXPECT_EQ(post("/api/mcp/clients/Cursor/preview", R"({"action":"connect"})").status, 400);
  EXPECT_EQ(post("/api/mcp/clients/cursor/preview", R"({"action":"wipe"})").status, 422);
  auto missing = post("/api/mcp/clients/cursor/preview", R"({"action":"connect"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("is it installed?"), std::string::npos) << missing.body;
  // Only some clients may have their file created.
  auto create =
      post("/api/mcp/clients/codex/preview", R"({"action":"connect","create_if_missing":true})");
  ASSERT_EQ(create.status, 200) << create.body;
  // A null "before" means that there was no file, which sets it apart from an empty one.
  EXPECT_TRUE(body_json(create)["before"].is_null());
  // Removed after the handler was built and had already answered previews, so the port has to be
  // looked up again for each request.
  fs::remove(dir / "data/mcp-port");
  auto no_port = post("/api/mcp/clients/cursor/preview", R"({"action":"disconnect"})");
  EXPECT_EQ(no_port.status, 503);
  EXPECT_EQ(no_port.body, "MCP server port is unavailable");
}

TEST_F(McpClientRoutesTest, ApplyOnlyWhatWasPreviewed) {
  auto preview =
      body_json(post("/api/mcp/clients/codex/preview",
                     R"({"action":"connect","create_if_missing":true,"agent_name":"dev"})"));
  // One byte off: refused, nothing written, no key minted.
  json::Value off = preview;
  // A single space at the end is enough: the text is compared exactly and not by its meaning as
  // configuration.
  off["after"] = preview["after"].get<std::string>() + " ";
  auto stale = post("/api/mcp/clients/codex/apply", apply_body(off, R"("agent_name":"dev")"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            "client config or MCP endpoint changed since preview; preview again before applying");
  EXPECT_FALSE(fs::exists(dir / "home/.codex/config.toml"));
  // The comparison has to come before the key is made, or each outdated apply would leave an
  // unused key behind.
  EXPECT_EQ(keys->minted, 0);

  auto ok = post("/api/mcp/clients/codex/apply", apply_body(preview, R"("agent_name":"dev")"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // What is written is the previewed text, byte for byte.
  EXPECT_EQ(read(dir / "home/.codex/config.toml"), preview["after"].get<std::string>());
  EXPECT_EQ(keys->minted, 1);
  EXPECT_TRUE(fs::exists(dir / "data/agent-keys/outside/dev"));
  // The same apply again: the file is no longer what the preview saw.
  EXPECT_EQ(
      post("/api/mcp/clients/codex/apply", apply_body(preview, R"("agent_name":"dev")")).status,
      409);
  // The preview's "before" was null and the file now exists, so the repeat is refused and the
  // count stays at one.
  EXPECT_EQ(keys->minted, 1);
}

TEST_F(McpClientRoutesTest, OutsideSessionNamesAreCheckedFirst) {
  auto unnamed = post("/api/mcp/outside-sessions", R"({"name":"unnamed"})");
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.body, "unnamed: \"unnamed\" is reserved for the shared operator token");
  // An upper-case letter is enough to break the naming rule, although "Dev" is well within the
  // length limit.
  auto dev = post("/api/mcp/outside-sessions", R"({"name":"Dev"})");
  EXPECT_EQ(dev.status, 400);
  EXPECT_TRUE(dev.body.starts_with("Dev: agent name must be 1-64 characters")) << dev.body;
  auto vim = post("/api/mcp/outside-sessions", R"({"name":"dev","client":"vim"})");
  EXPECT_EQ(vim.body, "unknown MCP client: vim");
  // Name and client id are both fine here, but Cursor has no file under this home. The request
  // ends with 404, still without a key.
  auto missing = post("/api/mcp/outside-sessions", R"({"name":"dev","client":"cursor"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(keys->minted, 0);
  // The name becomes a file name under data/agent-keys/outside, and ".." would point to the folder
  // above, so it is refused before any removal.
  auto bad_delete =
      handle(rt, handler, request(Method::delete_, "/api/mcp/outside-sessions/..", {bearer()}));
  EXPECT_EQ(bad_delete.status, 400);
}

TEST_F(McpClientRoutesTest, ConnectRotateAndDisconnect) {
  auto first = post("/api/mcp/outside-sessions", R"({"name":"dev"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const fs::path key_file = dir / "data/agent-keys/outside/dev";
  auto v = body_json(first);
  EXPECT_EQ(v["key_path"].get<std::string>(), key_file.string());
  EXPECT_EQ(v["env_var"].get<std::string>(), "TALUVO_AGENT_NAME");
  EXPECT_TRUE(v["client_updated"].is_null());
  // The answer tells where the key file is but must not contain the key itself.
  EXPECT_EQ(first.body.find(keys->keys["dev"]), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The key is readable and writable
  // by its owner alone, and both folders above it are closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(key_file.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string old_key = read(key_file);

  // The same name again is a rotation, not an error. The file must change and must match the
  // registry's new key, or the session would present an old one.
  ASSERT_EQ(post("/api/mcp/outside-sessions", R"({"name":"dev"})").status, 200);
  EXPECT_NE(read(key_file), old_key);
  EXPECT_EQ(read(key_file), keys->keys["dev"]);

  EXPECT_EQ(get("/api/mcp/outside-sessions").body, R"([{"name":"dev","connected":true}])");
  fs::remove(key_file);
  // The registry still knows the session; "connected" turns false just because its key file is
  // gone.
  EXPECT_EQ(get("/api/mcp/outside-sessions").body, R"([{"name":"dev","connected":false}])");
  auto del =
      handle(rt, handler, request(Method::delete_, "/api/mcp/outside-sessions/dev", {bearer()}));
  // Deleting works although the key file was removed by hand above, and a name that was never
  // there gets 204 as well, so a delete can be repeated.
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(keys->keys.empty());
  EXPECT_EQ(
      handle(rt, handler, request(Method::delete_, "/api/mcp/outside-sessions/ghost", {bearer()}))
          .status,
      204);

  keys->reload_fails = "gateway down";
  auto refused = post("/api/mcp/outside-sessions", R"({"name":"dev"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"({"error":"agent_key_error","message":"gateway key reload failed: gateway down"})");
  // The file was removed earlier in this test, so its absence shows that the failed request left
  // no key file for a key the gateway did not take.
  EXPECT_FALSE(fs::exists(key_file));
}

}  // namespace
}  // namespace taluvo::management_server::testing
