/*
 * Checks the edits that add and remove a taluvo server entry in the configuration files of several
 * MCP clients, which use JSON, YAML or TOML. A plan function reads a client's file and returns its
 * text before and after the edit; apply writes that result, and is_connected reads the state back.
 * Each plan starts from what is on disk, so a test that chains connect, reconnect and disconnect
 * has to apply one plan before asking for the next. Many checks compare the complete text, which
 * shows that the user's own content around the entry survives.
 */
#include "taluvo/core/settings/mcp_clients.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cstdlib>

#include "../test_support.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace mc = taluvo::core::mcp_clients;
using mc::McpClient;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Points into the source tree, so an update run changes the checked-in files directly.
const fs::path kGolden =
    fs::path(taluvo::testing::source_dir()) / "libs/taluvo-core/tests/settings/golden/mcp_clients";
// These paths are only written into configurations as text and need not exist. The expected
// strings below and the golden outputs spell out the same script, data directory and port, so a
// change here has to be made there too.
const fs::path kScript = "/opt/taluvo/bridge.js";
const fs::path kData = "/home/u/.taluvo";
constexpr std::uint16_t kPort = 3334;

// Records the failure itself, so callers may ignore the result. Those that parse the text again
// assert on it first, because toml::parse throws on bad input.
bool parses_as_toml(const std::string& text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.what() << "\n" << text;
    return false;
  }
}

// Golden files: <case>.before, <case>.connected, <case>.disconnected. With
// TALUVO_UPDATE_GOLDEN=1 the outputs are written instead of compared.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path p = kGolden / name;
  // Only the presence of the variable counts, so even an empty value or 0 turns on writing. Such a
  // run compares nothing against the golden files, and the .before inputs are never rewritten.
  if (std::getenv("TALUVO_UPDATE_GOLDEN")) {
    write_file(p, actual);
    return;
  }
  EXPECT_EQ(actual, read_file(p)) << p;
}

class Clients : public ::testing::Test {
 protected:
  // The fixture does not create this directory; write_file is relied on to make the parents it
  // needs. It sits one level below the temporary directory, which lets the tests pass tmp_ itself
  // as a project folder without a .mcp.json.
  fs::path home() const { return tmp_.path() / "home"; }
  void install(McpClient c, const std::string& golden_case) {
    write_file(mc::config_path(c, home()), read_file(kGolden / (golden_case + ".before")));
  }
  TempDir tmp_;
};

// The name is the stem of the golden files and is kept apart from the client, because Codex is
// tested with three different layouts.
struct GoldenCase {
  McpClient client;
  const char* name;
};

}  // namespace

TEST_F(Clients, GoldenConnectReconnectDisconnect) {
  const GoldenCase cases[] = {{McpClient::ClaudeCode, "claude-code"},
                              {McpClient::Cursor, "cursor"},
                              {McpClient::Antigravity, "antigravity"},
                              {McpClient::Goose, "goose"},
                              {McpClient::Codex, "codex"},
                              {McpClient::Codex, "codex-inline"},
                              {McpClient::Codex, "codex-existing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three Codex cases share one path, so each round has to overwrite what the previous one
    // left there.
    install(c.client, c.name);
    auto plan = mc::plan_connect(c.client, home(), kScript, kData, kPort);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->before, read_file(kGolden / (std::string(c.name) + ".before")));
    expect_golden(std::string(c.name) + ".connected", plan->after);
    if (c.client == McpClient::Codex) parses_as_toml(plan->after);
    // Nothing has been applied yet, so this plan sees the same input and has to give the same
    // text.
    auto again = mc::plan_connect(c.client, home(), kScript, kData, kPort);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->after, plan->after) << "plans are deterministic";
    // The next plan reads the written file, which is what makes the no-op check below a test of
    // reconnecting.
    ASSERT_TRUE(mc::apply(*plan));
    EXPECT_TRUE(mc::connected::is_connected(c.client, home(), tmp_.path()));
    auto second = mc::plan_connect(c.client, home(), kScript, kData, kPort);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is_noop()) << second->after;

    auto off = mc::plan_disconnect(c.client, home());
    ASSERT_TRUE(off) << off.error().to_string();
    expect_golden(std::string(c.name) + ".disconnected", off->after);
    if (c.client == McpClient::Codex) parses_as_toml(off->after);
    ASSERT_TRUE(mc::apply(*off));
    // For goose the check is skipped while the text still holds this string. The search is not
    // tied to the start of a line, so a deeper key of that name also matches.
    if (c.client != McpClient::Goose || off->after.find("  taluvo:") == std::string::npos) {
      EXPECT_FALSE(mc::connected::is_connected(c.client, home(), tmp_.path()));
    }
  }
}

TEST_F(Clients, MissingFilesAndCreatingVariants) {
  // An ordinary connect takes an absent file to mean that the client is not installed, and refuses
  // instead of creating one.
  auto missing = mc::plan_connect(McpClient::ClaudeCode, home(), kScript, kData, kPort);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Claude Code config not found at " +
                                             (home() / ".claude.json").string() +
                                             "; is it installed?");
  auto codex = mc::create::plan_connect_creating(McpClient::Codex, home(), kScript, kData, kPort);
  ASSERT_TRUE(codex);
  // before is unset when there was no file, which differs from an empty file.
  EXPECT_FALSE(codex->before);
  EXPECT_EQ(
      codex->after,
      "[mcp_servers.taluvo]\ncommand = \"node\"\nargs = [\"/opt/taluvo/bridge.js\"]\n"
      "env = { TALUVO_DIR = \"/home/u/.taluvo\", TALUVO_MCP_URL = \"http://127.0.0.1:3334/mcp\" }\n"
      "env_vars = [\"KC_TERMINAL_ID\"]\n");
  ASSERT_TRUE(mc::apply(*codex));
  struct stat st {};
  ASSERT_EQ(::stat(codex->path.c_str(), &st), 0);
  // A newly created file is readable and writable by its owner only; the mask drops the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto anti =
      mc::create::plan_connect_creating(McpClient::Antigravity, home(), kScript, kData, kPort);
  ASSERT_TRUE(anti);
  EXPECT_NE(anti->after.find("\"disabled\": false"), std::string::npos);
  // Cursor is refused even by the creating variant, unlike Codex and Antigravity above.
  EXPECT_FALSE(mc::create::plan_connect_creating(McpClient::Cursor, home(), kScript, kData, kPort));
}

TEST_F(Clients, BadFilesAreRefused) {
  struct Case {
    McpClient client;
    std::string text;
    std::string format;
  };
  // The format in the message tells the causes apart. The Codex file with a string for mcp_servers
  // is valid TOML of the wrong shape and gets the longer wording, while a real syntax error gets
  // plain TOML. A JSON array parses too, but is still reported as not valid JSON.
  const std::vector<Case> cases = {
      {McpClient::Cursor, "[1, 2]", "JSON"},
      {McpClient::Codex, "mcp_servers = \"x\"\n", "TOML with an mcp_servers table"},
      {McpClient::Codex, "a = = 1\n", "TOML"},
      {McpClient::Goose, "GOOSE_MODE: auto\n", "YAML with an extensions: block"},
      // Written back as nested inline tables, a long dotted key nests deeper than TOML
      // parsers take: the edit is refused instead of leaving a file that does not parse.
      {McpClient::Codex,
       [] {
         // Starts with one part and adds 255 more, giving a dotted key of 256 parts. The lambda is
         // called on the spot, because the row needs a computed string.
         std::string key = "k";
         for (int i = 0; i < 255; ++i) key += ".k";
         return "mcp_servers = { taluvo = { " + key + " = \"y\" } }\n";
       }(),
       "TOML"},
  };
  for (const auto& c : cases) {
    write_file(mc::config_path(c.client, home()), c.text);
    auto r = mc::plan_connect(c.client, home(), kScript, kData, kPort);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(),
              mc::config_path(c.client, home()).string() + " config is not valid " + c.format);
  }
  // A goose file without the entry cannot be disconnected.
  write_file(mc::config_path(McpClient::Goose, home()),
             "extensions:\n  developer:\n    enabled: true\n");
  // This differs from the JSON clients, where disconnecting without an entry still yields a plan,
  // as the last row in JsonEdgeCases shows.
  EXPECT_FALSE(mc::plan_disconnect(McpClient::Goose, home()));
}

// The goose entry written at a given indentation (two spaces per level below it).
std::string goose_entry(std::size_t indent) {
  // The spaces in these lines are relative to the entry and are added to indent: with 4, the key
  // taluvo sits at column 4, enabled at 6 and the script path at 8.
  const char* lines[] = {"taluvo:",
                         "  enabled: true",
                         "  type: stdio",
                         "  name: taluvo",
                         "  cmd: node",
                         "  args:",
                         "    - /opt/taluvo/bridge.js",
                         "  envs:",
                         "    TALUVO_DIR: /home/u/.taluvo",
                         "    TALUVO_MCP_URL: http://127.0.0.1:3334/mcp",
                         "  env_keys: []",
                         "  timeout: 300"};
  std::string out;
  for (const char* l : lines) out += std::string(indent, ' ') + l + "\n";
  return out;
}

TEST_F(Clients, GooseEditsOnlyTheEntryAtTheFilesIndentation) {
  struct Case {
    const char* name;
    std::string before;
    bool connect;
    std::optional<std::string> after;  // none: refused
  };
  const std::string four =
      "extensions:\n    developer:\n        enabled: true\n"
      "    memory:\n        enabled: true\nGOOSE_MODEL: m\n";
  // A new entry goes first in the block and takes the indentation of its siblings, but its own
  // levels still step by two spaces. An empty block has no sibling to follow, so two spaces are
  // used. In the nested-key row the siblings sit at one space, so the taluvo key at two spaces
  // belongs to developer and has to stay.
  const Case cases[] = {
      {"connect, four spaces", four, true,
       "extensions:\n" + goose_entry(4) +
           "    developer:\n        enabled: true\n    memory:\n        enabled: true\n"
           "GOOSE_MODEL: m\n"},
      {"disconnect, four spaces",
       "extensions:\n    developer:\n        enabled: true\n    taluvo:\n        cmd: old\n"
       "    memory:\n        enabled: true\n",
       false,
       "extensions:\n    developer:\n        enabled: true\n    memory:\n        enabled: true\n"},
      {"disconnect leaves a nested key of that name",
       "extensions:\n developer:\n  taluvo: keep\n taluvo:\n  cmd: x\n", false,
       "extensions:\n developer:\n  taluvo: keep\n"},
      {"connect, empty block", "extensions:\nGOOSE_MODEL: m\n", true,
       "extensions:\n" + goose_entry(2) + "GOOSE_MODEL: m\n"},
      {"connect to a sequence", "extensions:\n- developer\n", true, std::nullopt},
      {"connect to a flow mapping on the next line", "extensions:\n  {developer: {}}\n", true,
       std::nullopt},
      {"disconnect from a file that does not parse", "extensions:\n  taluvo:\n    a: [\n", false,
       std::nullopt},
      {"a stray comma before the keys", ", goose\nextensions:\n  developer:\n    enabled: true\n",
       true, std::nullopt},
      {"a second document", "extensions:\n  developer: {}\n---\nextensions: {}\n", true,
       std::nullopt},
  };
  const fs::path p = mc::config_path(McpClient::Goose, home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p, c.before);
    auto r = c.connect ? mc::plan_connect(McpClient::Goose, home(), kScript, kData, kPort)
                       : mc::plan_disconnect(McpClient::Goose, home());
    // Connect and disconnect refuse with the same message, whether the YAML does not parse or its
    // shape cannot be edited line by line.
    if (!c.after) {
      ASSERT_FALSE(r) << r->after;
      EXPECT_EQ(r.error().to_string(),
                p.string() + " config is not valid YAML with an extensions: block");
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->after, *c.after);
  }
}

TEST_F(Clients, CodexSectionsOfManyItemsAreEditedInOnePass) {
  // Editing walks a section a bounded number of times: a section of a hundred thousand
  // comment lines is edited at once (walking it once per item would take hours).
  std::string comments;
  // Each line is 7 bytes, so the section holds about 700 kB of comments.
  for (int i = 0; i < 100000; ++i) comments += "# note\n";
  const fs::path p = mc::config_path(McpClient::Codex, home());
  write_file(p, "[mcp_servers.taluvo]\n" + comments + "command = \"old\"\nenv.X = \"1\"\n");
  auto on = mc::plan_connect(McpClient::Codex, home(), kScript, kData, kPort);
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_TRUE(parses_as_toml(on->after));
  // The command is replaced where it stood, directly after the comments, instead of being moved or
  // appended.
  EXPECT_NE(on->after.find(comments + "command = \"node\"\n"), std::string::npos);
  // The old dotted key has to go: beside an env table written inline it would define env twice,
  // which TOML forbids.
  EXPECT_EQ(on->after.find("env.X"), std::string::npos);
  // Now the entry is an inline value inside the parent section, so only its own line may
  // disappear, leaving the comments before it and the key after it.
  write_file(p, "[mcp_servers]\n" + comments + "taluvo = { command = \"node\" }\nother = 1\n");
  auto off = mc::plan_disconnect(McpClient::Codex, home());
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_EQ(off->after, "[mcp_servers]\n" + comments + "other = 1\n");
}

TEST_F(Clients, JsonEdgeCases) {
  const fs::path p = mc::config_path(McpClient::Cursor, home());
  // A file with only whitespace is treated as an empty configuration, not as broken JSON.
  write_file(p, "  \n");
  auto r = mc::plan_connect(McpClient::Cursor, home(), kScript, kData, kPort);
  ASSERT_TRUE(r);
  EXPECT_EQ(taluvo::base::json::parse(r->after)->at("mcpServers").size(), 1u);
  // A value of the wrong type under mcpServers is replaced by an object. The Codex edit is
  // stricter and refuses a string in that place.
  write_file(p, R"({"mcpServers": "broken"})");
  r = mc::plan_connect(McpClient::Cursor, home(), kScript, kData, kPort);
  ASSERT_TRUE(r);
  EXPECT_TRUE(taluvo::base::json::parse(r->after)->at("mcpServers").contains("taluvo"));
  // An equal entry in another member order is left alone.
  write_file(
      p,
      R"({"mcpServers":{"taluvo":{"env":{"TALUVO_DIR":"/home/u/.taluvo","TALUVO_MCP_URL":"http://127.0.0.1:3334/mcp"},"args":["/opt/taluvo/bridge.js"],"command":"node"}}})");
  r = mc::plan_connect(McpClient::Cursor, home(), kScript, kData, kPort);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_noop());
  // Disconnect moves the last server into the freed place.
  struct {
    // In the first row taluvo is second of four, so c moves into its place and the order becomes
    // a, c, b. When taluvo is last, nothing moves. The last row has no entry to remove, yet the
    // text still comes back in the indented layout with a final newline.
    const char* before;
    const char* after;
  } removals[] = {
      {R"({"mcpServers":{"a":{},"taluvo":{},"b":{},"c":{}}})",
       "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"c\": {},\n    \"b\": {}\n  }\n}\n"},
      {R"({"mcpServers":{"a":{},"taluvo":{}}})", "{\n  \"mcpServers\": {\n    \"a\": {}\n  }\n}\n"},
      {R"({"mcpServers":{"taluvo":{}}})", "{\n  \"mcpServers\": {}\n}\n"},
      {R"({"mcpServers":{"a":1,"b":2}})",
       "{\n  \"mcpServers\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n"},
  };
  for (const auto& c : removals) {
    write_file(p, c.before);
    r = mc::plan_disconnect(McpClient::Cursor, home());
    ASSERT_TRUE(r) << c.before;
    EXPECT_EQ(r->after, c.after) << c.before;
  }
}

TEST_F(Clients, FilesThatAreNotUtf8FailToRead) {
  for (McpClient c : {McpClient::Cursor, McpClient::ClaudeCode, McpClient::Goose}) {
    const fs::path p = mc::config_path(c, home());
    // The byte 0xFF never occurs in UTF-8. The text around it is well-formed, so the error has to
    // come from reading the file and not from parsing it.
    write_file(p, c == McpClient::Goose ? "extensions:\n  x: \xff\n" : "{\"a\":\"\xff\"}");
    for (auto r :
         {mc::plan_connect(c, home(), kScript, kData, kPort), mc::plan_disconnect(c, home())}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), mc::ClientError::Kind::ReadFailed);
      EXPECT_EQ(r.error().to_string(),
                "failed to read " + p.string() + ": stream did not contain valid UTF-8");
    }
  }
}

TEST_F(Clients, NamedVariantsAndAwkwardPaths) {
  // No Cursor file exists at this point, so getting the name error shows that the name is checked
  // before the file is looked for.
  auto bad = mc::outside::plan_connect_named(McpClient::Cursor, home(), kScript, kData, kPort,
                                             std::string("unnamed"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid agent name: \"unnamed\": "));

  write_file(mc::config_path(McpClient::Goose, home()), "extensions:\n");
  // Unquoted in YAML, the colon followed by a space would start a mapping and the space followed
  // by # would start a comment, so the path must be written in quotes.
  const fs::path odd = "/Users/me/My Stuff: #1/bridge.js";
  auto g = mc::outside::plan_connect_named(McpClient::Goose, home(), odd, kData, kPort,
                                           std::string("scout"));
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_NE(g->after.find("      - \"/Users/me/My Stuff: #1/bridge.js\"\n"), std::string::npos);
  // The agent name is one more variable after the URL, at six spaces: two for the entry and four
  // for its nested levels.
  EXPECT_NE(
      g->after.find(
          "      TALUVO_MCP_URL: http://127.0.0.1:3334/mcp\n      TALUVO_AGENT_NAME: scout\n"),
      std::string::npos);

  write_file(mc::config_path(McpClient::Codex, home()), "# mine\n");
  auto c = mc::outside::plan_connect_named(McpClient::Codex, home(), odd, kData, kPort,
                                           std::string("scout"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(parses_as_toml(c->after));
  auto t = toml::parse(c->after);
  // Reading the values back through the parser checks the TOML escaping without fixing how the
  // strings are quoted.
  EXPECT_EQ(t["mcp_servers"]["taluvo"]["args"][0].value<std::string>(), odd.string());
  EXPECT_EQ(t["mcp_servers"]["taluvo"]["env"]["TALUVO_AGENT_NAME"].value<std::string>(), "scout");
  ASSERT_TRUE(mc::apply(*c));
  // The unusual path has to compare equal after being written and read again, or every reconnect
  // would rewrite the file.
  auto again = mc::outside::plan_connect_named(McpClient::Codex, home(), odd, kData, kPort,
                                               std::string("scout"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_noop());
}

TEST_F(Clients, ApplyKeepsASymbolicLinkAndWritesItsTarget) {
  const fs::path real = tmp_.path() / "dotfiles" / "mcp.json";
  write_file(real, "{}");
  const fs::path link = mc::config_path(McpClient::Cursor, home());
  fs::create_directories(link.parent_path());
  // Replacing the path by a rename would turn the link into a regular file and leave the real file
  // unchanged. The two checks at the end rule out both effects.
  fs::create_symlink(real, link);
  auto r = mc::plan_connect(McpClient::Cursor, home(), kScript, kData, kPort);
  ASSERT_TRUE(r);
  ASSERT_TRUE(mc::apply(*r));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), r->after);
}

TEST_F(Clients, CodexDisconnectDropsImplicitTableKeepsExplicitOne) {
  const fs::path p = mc::config_path(McpClient::Codex, home());
  // Here mcp_servers exists only through the header of its child, so it must vanish with it. In
  // the second input it has a header of its own, which stays, while the blank line before the
  // removed section goes.
  write_file(p, "[mcp_servers.taluvo]\ncommand = \"node\"\n");
  auto r = mc::plan_disconnect(McpClient::Codex, home());
  ASSERT_TRUE(r);
  EXPECT_TRUE(parses_as_toml(r->after));
  EXPECT_FALSE(toml::parse(r->after).contains("mcp_servers"));
  write_file(p, "[mcp_servers]\n\n[mcp_servers.taluvo]\ncommand = \"node\"\n");
  r = mc::plan_disconnect(McpClient::Codex, home());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->after, "[mcp_servers]\n");
}

TEST_F(Clients, ClaudeProjectFolderFileCounts) {
  write_file(mc::config_path(McpClient::ClaudeCode, home()), "{}");
  // The user's file has no entry and the work folder does not exist yet, which counts as not
  // connected rather than as an error.
  EXPECT_FALSE(mc::connected::is_connected(McpClient::ClaudeCode, home(), tmp_.path() / "work"));
  write_file(tmp_.path() / "work" / ".mcp.json", R"({"mcpServers":{"taluvo":{}}})");
  EXPECT_TRUE(mc::connected::is_connected(McpClient::ClaudeCode, home(), tmp_.path() / "work"));
}

TEST_F(Clients, CodexLayoutsRoundTrip) {
  // The layouts cover an empty file, a last line without a newline, CRLF endings, brackets and #
  // inside multi-line strings, an inline entry, an entry that is only a string, a section holding
  // just env, and a date written with a space. A string in place of the entry is replaced, whereas
  // a string in place of mcp_servers itself is refused in BadFilesAreRefused.
  const std::vector<std::string> inputs = {
      "",
      "a = 1",
      "a = 1\r\n\r\n",
      "s = \"\"\"\nline [ { #\n\"\"\"\nt = '''x'''\n",
      "[mcp_servers]\n# mine\nfoo = { command = \"x\" }\n",
      "[mcp_servers]\ntaluvo = { command = \"old\", startup_timeout_sec = 5 }\n",
      "[mcp_servers]\ntaluvo = \"string\"\n",
      "[mcp_servers.taluvo.env]\nA = \"1\"\n",
      "when = 1979-05-27 07:32:00 # a date\n[mcp_servers.other]\ncommand = \"y\"\n",
  };
  const fs::path p = mc::config_path(McpClient::Codex, home());
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    write_file(p, in);
    auto plan = mc::plan_connect(McpClient::Codex, home(), kScript, kData, kPort);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_TRUE(parses_as_toml(plan->after));
    auto t = toml::parse(plan->after);
    EXPECT_EQ(t["mcp_servers"]["taluvo"]["command"].value<std::string>(), "node");
    EXPECT_EQ(t["mcp_servers"]["taluvo"]["env"]["TALUVO_DIR"].value<std::string>(), kData.string());
    // Members of an existing entry that connect does not set itself are kept, while the old
    // command is overwritten.
    if (in.find("startup_timeout_sec") != std::string::npos) {
      EXPECT_EQ(t["mcp_servers"]["taluvo"]["startup_timeout_sec"].value<int>(), 5);
    }
    // Both the reconnect and the disconnect below have to start from the connected file.
    ASSERT_TRUE(mc::apply(*plan));
    auto second = mc::plan_connect(McpClient::Codex, home(), kScript, kData, kPort);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is_noop()) << second->after;
    auto off = mc::plan_disconnect(McpClient::Codex, home());
    ASSERT_TRUE(off);
    ASSERT_TRUE(parses_as_toml(off->after));
    auto after = toml::parse(off->after);
    // Indexing an absent key in toml++ gives an empty view that tests false, so this holds whether
    // the whole mcp_servers table is gone or just the entry.
    EXPECT_FALSE(after["mcp_servers"]["taluvo"]);
  }
}
