// Session hooks and session files of harness agents.

#include "taluvo/management_server/harness_agent_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "taluvo/base/json.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server::harness_agent_sessions {
namespace {

namespace fs = std::filesystem;
using core::TerminalProgram;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces the whole file and creates its parent directories. The stream is a temporary, so the
// text is flushed and the file closed before the next statement reads it.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One event log and the id expected from it; nullopt means that no event in the log qualifies.
struct IdCase {
  const char* what;
  TerminalProgram program;
  std::string text;
  std::optional<std::string> id;
};

// Later lines beat earlier ones, but only if they qualify: right event and member names for the
// program, no non-empty agent_id, and an id of acceptable form. A later line that does not qualify
// leaves the earlier id standing, as with a1 before the event of "sub".
TEST(SessionIds, LastValidEventWins) {
  const std::string big_tail(70000, ' ');
  const IdCase cases[] = {
      {"last of two", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":"a1"})"
       "\n"
       R"({"hook_event_name":"SessionStart","session_id":"b2"})"
       "\n",
       "b2"},
      {"subagent events are not the agent's", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":"a1"})"
       "\n"
       R"({"hook_event_name":"SessionStart","session_id":"b2","agent_id":"sub"})",
       "a1"},
      {"empty agent id counts", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":"c3","agent_id":""})", "c3"},
      {"129 characters", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":")" + std::string(129, 'a') + R"("})",
       std::nullopt},
      {"underscore", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":"a_b"})", std::nullopt},
      {"leading dash", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":"-ab"})", std::nullopt},
      {"other event", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"Stop","session_id":"ab"})", std::nullopt},
      {"antigravity members", TerminalProgram::Antigravity,
       R"({"hookEventName":"PreInvocation","conversationId":"x-1"})", "x-1"},
      {"claude members mean nothing to antigravity", TerminalProgram::Antigravity,
       R"({"hook_event_name":"SessionStart","session_id":"ab"})", std::nullopt},
      {"torn last line ends the scan", TerminalProgram::ClaudeCode,
       R"({"hook_event_name":"SessionStart","session_id":"ok1"})"
       "\n"
       R"({"hook_event_name":"SessionStart","sess)",
       "ok1"},
      {"garbage is skipped", TerminalProgram::ClaudeCode,
       "nonsense {broken\n"
       R"({"hook_event_name":"SessionStart","session_id":"after"})",
       "after"},
      {"an object inside an array does not stand alone", TerminalProgram::ClaudeCode,
       R"([{"hook_event_name":"SessionStart","session_id":"inner"}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_session_id(c.text, c.program), c.id) << c.what;
}

class SessionFiles : public ::testing::Test {
 protected:
  taluvo::testing::TempDir dir{"sessions"};
  fs::path data() const { return dir.path(); }
};

// The window is 65536 bytes. The first log is padded to 100000, so reading starts at byte 34464
// and the event at the very start is missed. In the second the event follows 90000 spaces and lies
// wholly inside the window, although the window opens in the middle of that line.
TEST_F(SessionFiles, OnlyTheLast64KiBAreRead) {
  std::string text = R"({"hook_event_name":"SessionStart","session_id":"early"})"
                     "\n";
  text += std::string(100000 - text.size(), ' ');
  put(session_file(data(), "alpha"), text);
  EXPECT_EQ(read_recorded_session_id(data(), TerminalProgram::ClaudeCode, "alpha"), std::nullopt);
  put(session_file(data(), "beta"),
      std::string(90000, ' ') + R"({"hook_event_name":"SessionStart","session_id":"late"})");
  EXPECT_EQ(read_recorded_session_id(data(), TerminalProgram::ClaudeCode, "beta"), "late");
}

// Even a log with a well-formed event yields no id for Codex: the program decides before the
// content does.
TEST_F(SessionFiles, CodexHasNoSessionAndNoHooks) {
  put(session_file(data(), "alpha"), R"({"hook_event_name":"SessionStart","session_id":"a1"})");
  EXPECT_EQ(read_recorded_session_id(data(), TerminalProgram::Codex, "alpha"), std::nullopt);
  EXPECT_TRUE(prepare_launch_hooks(data(), TerminalProgram::Codex, "alpha").empty());
}

// Compaction writes a fresh event with the given id instead of copying the old line, which is why
// "x":1 is gone. The member names follow the program passed in, and no id at all means the file is
// removed.
TEST_F(SessionFiles, CompactionKeepsOneEventOrRemovesTheFile) {
  const auto file = session_file(data(), "alpha");
  put(file, R"({"hook_event_name":"SessionStart","session_id":"a1"})"
            "\n"
            R"({"hook_event_name":"SessionStart","session_id":"b2","x":1})"
            "\n");
  compact_session_file(data(), TerminalProgram::ClaudeCode, "alpha", "b2");
  EXPECT_EQ(slurp(file), R"({"hook_event_name":"SessionStart","session_id":"b2"})"
                         "\n");
  compact_session_file(data(), TerminalProgram::Antigravity, "alpha", "c3");
  EXPECT_EQ(slurp(file), R"({"hookEventName":"PreInvocation","conversationId":"c3"})"
                         "\n");
  compact_session_file(data(), TerminalProgram::ClaudeCode, "alpha", std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(file.parent_path())) ADD_FAILURE() << e.path();
}

// The path can hold something that is not a regular file. Compaction must then neither replace it
// nor clear out its content.
TEST_F(SessionFiles, ADirectoryInPlaceOfTheSessionFileIsLeftAlone) {
  const auto file = session_file(data(), "alpha");
  fs::create_directories(file / "inner");
  compact_session_file(data(), TerminalProgram::ClaudeCode, "alpha", "b2");
  EXPECT_TRUE(fs::is_directory(file / "inner"));
}

// The text is compared whole because the program parses it as settings and a shell then runs the
// command. The path stands in single quotes so that the space in it does not split it, and the
// directory must exist beforehand because >> creates a file but no directory.
TEST_F(SessionFiles, ClaudeHookIsTheExactSettingsDocument) {
  auto args = prepare_launch_hooks(data() / "with space", TerminalProgram::ClaudeCode, "alpha");
  const std::string file =
      (data() / "with space" / "harness-agent-sessions" / "alpha.jsonl").string();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--settings");
  EXPECT_EQ(args[1],
            R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"/bin/cat >> ')" +
                file + R"('"}]}]}})");
  EXPECT_TRUE(fs::is_directory(data() / "with space" / "harness-agent-sessions"));
}

// Old content of the hooks directory must go, or a stale file would be handed to the program along
// with the new hook. The symlink checks that clearing deletes the link itself and does not descend
// into its target.
TEST_F(SessionFiles, AntigravityHooksDirectoryIsRewrittenFromScratch) {
  const auto hooks = hooks_dir(data(), "alpha");
  put(hooks / "stale.txt", "old");
  fs::create_symlink("/etc", hooks / "link");
  auto args = prepare_launch_hooks(data(), TerminalProgram::Antigravity, "alpha");
  ASSERT_EQ(args, (std::vector<std::string>{"--add-dir", hooks.string()}));
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(hooks)) entries.push_back(e.path());
  EXPECT_EQ(entries.size(), 2u);  // .agents and its hooks.json
  EXPECT_EQ(slurp(hooks / ".agents" / "hooks.json"),
            R"({"taluvo":{"PreInvocation":[{"type":"command","command":"/bin/cat >> ')" +
                session_file(data(), "alpha").string() + R"('","timeout":10}]}})");
  EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link was removed, not followed
}

// The hook runs as the program runs it: through /bin/sh with the event on its input.
TEST_F(SessionFiles, HookRecordsWhatTheProgramWrites) {
  auto args = prepare_launch_hooks(data(), TerminalProgram::ClaudeCode, "alpha");
  ASSERT_EQ(args.size(), 2u);
  auto doc = base::json::parse(args[1]);
  ASSERT_TRUE(doc);
  const std::string command = (*doc)["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  for (const char* event : {R"({"hook_event_name":"SessionStart","session_id":"s-1"})",
                            R"({"hook_event_name":"SessionStart","session_id":"s-2"})"}) {
    // The same input file is overwritten for both events, while the session file grows: the hook
    // appends, so s-2 ends up as the last line.
    const auto input = data() / "event.json";
    put(input, std::string(event) + "\n");
    base::process::SpawnOptions o;
    o.program = "/bin/sh";
    // The outer shell opens the event file as standard input, and the inner shell runs the hook
    // command, whose cat inherits that input. "sh" becomes $0, the command $1 and the path $2, so
    // neither needs further quoting.
    o.args = {"-c", "/bin/sh -c \"$1\" < \"$2\"", "sh", command, input.string()};
    auto out = base::process::run(o);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->status.success());
  }
  EXPECT_EQ(read_recorded_session_id(data(), TerminalProgram::ClaudeCode, "alpha"), "s-2");
}

// The hook command puts the path in single quotes, so a path with a quote of its own would end the
// quoting early. Such a path gets no hooks, and the refusal comes before any directory is created.
TEST_F(SessionFiles, QuotedPathsGetNoHooks) {
  const auto quoted = data() / "it's";
  EXPECT_TRUE(prepare_launch_hooks(quoted, TerminalProgram::ClaudeCode, "alpha").empty());
  EXPECT_TRUE(prepare_launch_hooks(quoted, TerminalProgram::Antigravity, "alpha").empty());
  EXPECT_FALSE(fs::exists(quoted));
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would stop
  // after "a".
  EXPECT_EQ(hook_safe_path(fs::path(std::string("a\0b", 3))), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, and the path has to be written into a JSON document.
  EXPECT_EQ(hook_safe_path(fs::path("bad\xff")), std::nullopt);
}

// Joined to a directory, ".." leads to its parent, and "." or an empty name to the directory
// itself, so removing by such a name could wipe what all agents share. The first call uses the
// hooks directory as its data directory to give ".." something to hit.
TEST_F(SessionFiles, NamesThatAreNoAgentNamesTouchNothing) {
  put(data() / "harness-agent-hooks" / "keep", "x");
  for (const char* name : {"..", ".", "../x", "a/b", ""}) {
    remove_agent_session_files(data() / "harness-agent-hooks", name);
    remove_agent_session_files(data(), name);
    EXPECT_TRUE(prepare_launch_hooks(data(), TerminalProgram::Antigravity, name).empty()) << name;
  }
  EXPECT_TRUE(fs::exists(data() / "harness-agent-hooks" / "keep"));
}

// Recursive removal must delete the link inside the hooks directory without following it;
// otherwise the foreign directory would be emptied.
TEST_F(SessionFiles, RemovalTakesFileAndHooksButNoLinkTarget) {
  taluvo::testing::TempDir outside{"outside"};
  put(outside.path() / "precious", "x");
  put(session_file(data(), "alpha"), "{}");
  fs::create_directories(hooks_dir(data(), "alpha"));
  fs::create_symlink(outside.path(), hooks_dir(data(), "alpha") / "out");
  remove_agent_session_files(data(), "alpha");
  EXPECT_FALSE(fs::exists(session_file(data(), "alpha")));
  EXPECT_FALSE(fs::exists(hooks_dir(data(), "alpha")));
  EXPECT_TRUE(fs::exists(outside.path() / "precious"));
}

// An agent has two things to move, the session file and the hooks directory, hence two moves.
// Anything left in the target's hooks directory is cleared first, while rollback brings both back
// under the old name.
TEST_F(SessionFiles, RenameMovesWhatExistsAndRollsBackInReverse) {
  put(session_file(data(), "old"), "s");
  put(hooks_dir(data(), "old") / ".agents" / "hooks.json", "h");
  put(hooks_dir(data(), "new") / "leftover", "x");
  auto moves = rename_agent_session_files(data(), "old", "new");
  ASSERT_TRUE(moves) << moves.error().to_string();
  ASSERT_EQ(moves->moves.size(), 2u);
  EXPECT_EQ(slurp(session_file(data(), "new")), "s");
  EXPECT_FALSE(fs::exists(hooks_dir(data(), "new") / "leftover"));
  // rollback returns an error text, so nullopt is the success case.
  EXPECT_EQ(moves->rollback(), std::nullopt);
  EXPECT_EQ(slurp(session_file(data(), "old")), "s");
  EXPECT_EQ(slurp(hooks_dir(data(), "old") / ".agents" / "hooks.json"), "h");
  EXPECT_FALSE(fs::exists(session_file(data(), "new")));
}

// Unlike leftover hooks, an existing session file at the target is not overwritten. The refusal
// has to come before the first move, so the old hooks directory must still be in place.
TEST_F(SessionFiles, RenameOntoAnExistingSessionMovesNothing) {
  put(session_file(data(), "old"), "s");
  put(session_file(data(), "new"), "t");
  put(hooks_dir(data(), "old") / "h", "h");
  auto moves = rename_agent_session_files(data(), "old", "new");
  ASSERT_FALSE(moves);
  EXPECT_EQ(moves.error().to_string(), "target session file exists");
  EXPECT_EQ(slurp(session_file(data(), "old")), "s");
  EXPECT_EQ(slurp(session_file(data(), "new")), "t");
  EXPECT_TRUE(fs::exists(hooks_dir(data(), "old") / "h"));
}

}  // namespace
}  // namespace taluvo::management_server::harness_agent_sessions
