/*
 * Exercises the agent folders below silo_metadata and the lookup that picks a runtime for a silo,
 * using real files in a temporary directory. The StateDir fixture supplies paths and agent
 * records, and its set_view creates a folder through the tested code before putting a marker into
 * it. Resolver adds a stored agent list, so its tests combine that list with the markers. Many
 * cases plant links, pipes, loose modes or broken contents by hand and then compare the exact
 * error.
 */
#include "taluvo/core/records/state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "test_support.hpp"

namespace core = taluvo::core;
namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

namespace {

// Uses lstat, so a symlink would report its own mode and not that of its target. The mask removes
// the file type but keeps the set-id and sticky bits, so a match with 0700 rules those out as
// well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class StateDir : public ::testing::Test {
 protected:
  const fs::path& ws() const { return dir_.path(); }
  fs::path silos() const { return ws() / "silos"; }
  // Builds the record only and creates nothing on disk. The silo has no field of its own: it is
  // carried by the folder path, from which the tested functions work out the name again.
  core::HarnessAgentRecord agent(std::string name, std::string silo = "alpha",
                                 core::TerminalProgram h = core::TerminalProgram::Goose) const {
    return {std::nullopt, std::move(name), h, (silos() / silo).string(), 1};
  }
  // Spells out the expected layout separately from the code under test, so a change of layout
  // there fails here.
  fs::path state(std::string silo, std::string name) const {
    return ws() / "silo_metadata" / silo / "agents" / name;
  }
  void set_view(const core::HarnessAgentRecord& r, std::string_view text) {
    // The first value unwraps the error result, the second the optional that is empty for an agent
    // outside the silos folder, so this helper suits only agents inside a silo.
    auto d = core::ensure_agent_state_dir(ws(), silos(), r).value().value();
    write_file(d / "view", text);
  }
  TempDir dir_;
};

TEST_F(StateDir, ErrorTexts) {
  using E = core::AgentStateError;
  EXPECT_EQ(E::invalid_silo("x").to_string(), "invalid silo: x");
  EXPECT_EQ(E::invalid_name("y").to_string(), "invalid agent name: y");
  EXPECT_EQ(E::symlink("/a").to_string(), "symlink: /a");
  EXPECT_EQ(E::already_exists("/a").to_string(), "already exists: /a");
  EXPECT_EQ(E::too_large("/a/view", 257).to_string(), "marker too large at /a/view: 257 bytes");
  EXPECT_EQ(E::corrupt("/a", "unknown view").to_string(), "corrupt state at /a: unknown view");
  // An I/O error keeps its own text with no prefix, unlike the kinds above.
  EXPECT_EQ(E::from_io(core::IoError::other("disk on fire")).to_string(), "disk on fire");
  EXPECT_EQ(E::too_large("/a/view", 257).debug_string(),
            "TooLarge { path: \"/a/view\", len: 257 }");
}

TEST_F(StateDir, PathsAndNameChecks) {
  EXPECT_EQ(core::silo_folder("/w", "alpha"), "/w/silos/alpha");
  // Paths match by component and not as plain text, so the doubled slash in the next case still
  // gives alpha. Only a direct child of the silos folder counts: alpha/sub yields nothing.
  EXPECT_EQ(core::silo_from_folder("/w/silos", "/w/silos/alpha"), "alpha");
  EXPECT_EQ(core::silo_from_folder("/w/silos", "/w//silos/alpha"), "alpha");
  EXPECT_EQ(core::silo_from_folder("/w/silos", "/w/silos/alpha/sub"), std::nullopt);
  EXPECT_EQ(core::silo_from_folder("/w/silos", "/elsewhere/alpha"), std::nullopt);

  // An agent that works outside the silos folder has no state, and that is an ordinary answer and
  // not an error: no folder, no chat view, no thread.
  core::HarnessAgentRecord outside{std::nullopt, "a", core::TerminalProgram::Goose, "/tmp/proj", 1};
  EXPECT_EQ(core::agent_state_dir(ws(), silos(), outside).value(), std::nullopt);
  EXPECT_FALSE(core::read_agent_view(ws(), silos(), outside).value());
  EXPECT_EQ(core::read_or_create_taluvo_thread(ws(), silos(), outside).value(), std::nullopt);

  // Inside the silos folder bad names are errors, and the kind tells which part was refused: Bad
  // as the agent name, .hidden as the silo name.
  EXPECT_EQ(core::agent_state_dir(ws(), silos(), agent("Bad")).error().to_string(),
            "invalid agent name: " + std::string(core::AGENT_NAME_ERROR));
  EXPECT_EQ(core::agent_state_dir(ws(), silos(), agent("a", ".hidden")).error().kind,
            core::AgentStateError::Kind::InvalidSilo);
  EXPECT_EQ(
      core::folder_metadata_dir(ws(), "a/b").error().to_string(),
      "invalid silo: invalid silo name 'a/b': must not contain '/', '\\', or control characters");
}

TEST_F(StateDir, SymlinkedMetadataIsRefused) {
  fs::create_directories(ws() / "real");
  // The link leads to a real, usable directory, so code that followed it would succeed without
  // notice.
  fs::create_directory_symlink(ws() / "real", ws() / "silo_metadata");
  const auto a = agent("a");
  for (auto r :
       {core::agent_state_dir(ws(), silos(), a), core::ensure_agent_state_dir(ws(), silos(), a)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "symlink: " + (ws() / "silo_metadata").string());
  }
  EXPECT_EQ(core::read_agent_view(ws(), silos(), a).error().kind,
            core::AgentStateError::Kind::Symlink);
  EXPECT_EQ(core::read_or_create_taluvo_thread(ws(), silos(), a).error().kind,
            core::AgentStateError::Kind::Symlink);
  EXPECT_EQ(core::folder_metadata_dir(ws(), "alpha").error().kind,
            core::AgentStateError::Kind::Symlink);
  // The target is still empty, which shows that the refused calls created nothing through the
  // link.
  EXPECT_TRUE(fs::is_empty(ws() / "real"));
}

TEST_F(StateDir, EnsureSetsOwnerOnlyOnAgentFoldersOnly) {
  fs::create_directories(ws() / "silo_metadata" / "alpha");
  // Set explicitly because the mode left by create_directories depends on the umask. The call
  // below must leave this folder as it is and restrict just the agents folder and the agent's own.
  fs::permissions(ws() / "silo_metadata" / "alpha", fs::perms(0755));
  auto d = core::ensure_agent_state_dir(ws(), silos(), agent("a")).value().value();
  EXPECT_EQ(d, state("alpha", "a"));
  EXPECT_EQ(mode_of(ws() / "silo_metadata" / "alpha"), 0755u);
  EXPECT_EQ(mode_of(d.parent_path()), 0700u);
  EXPECT_EQ(mode_of(d), 0700u);
  // Loosened on purpose: ensure has to tighten a folder that already exists, not merely set the
  // mode when creating one.
  fs::permissions(d, fs::perms(0755));
  ASSERT_TRUE(core::ensure_agent_state_dir(ws(), silos(), agent("a")));
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST_F(StateDir, ViewMarker) {
  const auto a = agent("a");
  struct Case {
    std::string content;
    std::string outcome;  // "chat", "terminal" or the error text
  };
  const fs::path view = state("alpha", "a") / "view";
  // Surrounding blanks are ignored but case matters. Size is judged before trimming: 256 blanks
  // are read and fail as an unknown view, while 257 are refused for their length. The UTF-8
  // position counts from 0, so the bad byte after "ch" is at index 2.
  const Case cases[] = {
      {"chat\n", "chat"},
      {"  terminal ", "terminal"},
      {"Chat", "corrupt state at " + view.string() + ": unknown view"},
      {std::string(257, ' '), "marker too large at " + view.string() + ": 257 bytes"},
      {std::string(256, ' '), "corrupt state at " + view.string() + ": unknown view"},
      {"ch\xFF", "corrupt state at " + view.string() + ": invalid utf-8 sequence from index 2"},
  };
  for (const auto& c : cases) {
    set_view(a, c.content);
    auto r = core::read_agent_view(ws(), silos(), a);
    // A successful read holds a bool that is true for chat, so one string can stand for either
    // view or the error.
    EXPECT_EQ(r ? (*r ? "chat" : "terminal") : r.error().to_string(), c.outcome);
  }
  // A missing marker reads as the terminal view and not as an error.
  fs::remove(view);
  EXPECT_FALSE(core::read_agent_view(ws(), silos(), a).value());
  // The target does not exist, so following the link would look just like a missing marker. The
  // Symlink kind shows that the link itself is examined.
  fs::create_symlink(ws() / "x", view);
  EXPECT_EQ(core::read_agent_view(ws(), silos(), a).error().kind,
            core::AgentStateError::Kind::Symlink);
  fs::remove(view);
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that did a
  // plain open before checking the file type would hang here.
  ASSERT_EQ(::mkfifo(view.c_str(), 0600), 0);
  EXPECT_EQ(core::read_agent_view(ws(), silos(), a).error().to_string(),
            "corrupt state at " + view.string() + ": not a regular file");
  fs::remove(view);
  set_view(a, "chat");
  // The marker alone does not decide: with the same chat text on disk, the Goose agent gives true
  // and the Codex agent gives false.
  EXPECT_TRUE(core::agent_kind(ws(), silos(), a).value());
  EXPECT_FALSE(
      core::agent_kind(ws(), silos(), agent("a", "alpha", core::TerminalProgram::Codex)).value());
}

TEST_F(StateDir, RenameNeverReplaces) {
  const auto a = agent("a");
  // Without a state folder there is nothing to move, so the rename succeeds with an empty handle
  // whose rollback succeeds too.
  auto none = core::rename_agent_state_dir(ws(), silos(), a, "b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(std::move(*none).rollback());

  set_view(a, "chat");
  // Plain POSIX rename silently replaces an empty target directory, so this case tells a guarded
  // move from a bare one.
  fs::create_directories(state("alpha", "b"));  // an empty directory is not replaced
  EXPECT_EQ(core::rename_agent_state_dir(ws(), silos(), a, "b").error().to_string(),
            "already exists: " + state("alpha", "b").string());
  EXPECT_TRUE(fs::exists(state("alpha", "a") / "view"));
  fs::remove(state("alpha", "b"));
  EXPECT_EQ(core::rename_agent_state_dir(ws(), silos(), a, "B").error().kind,
            core::AgentStateError::Kind::InvalidName);

  // A mode other than 0700 makes the change visible: the move tightens it to 0700, and rollback
  // has to bring back 0750 along with the old path.
  fs::permissions(state("alpha", "a"), fs::perms(0750));
  auto moved = core::rename_agent_state_dir(ws(), silos(), a, "b");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(fs::exists(state("alpha", "b") / "view"));
  EXPECT_EQ(mode_of(state("alpha", "b")), 0700u);
  ASSERT_TRUE(std::move(*moved).rollback());
  EXPECT_TRUE(fs::exists(state("alpha", "a") / "view"));
  EXPECT_EQ(mode_of(state("alpha", "a")), 0750u);
}

TEST_F(StateDir, ThreadIdentity) {
  const auto a = agent("a");
  auto first = core::read_or_create_taluvo_thread(ws(), silos(), a).value().value();
  EXPECT_TRUE(first.starts_with("taluvo-"));
  EXPECT_EQ(core::read_or_create_taluvo_thread(ws(), silos(), a).value(), first);
  const fs::path file = state("alpha", "a") / "taluvo-thread";
  EXPECT_EQ(read_file(file), first);
  EXPECT_EQ(mode_of(file), 0600u);

  // An empty file counts as having no identity yet, so a new one is made in place of an error.
  write_file(file, "");
  auto fresh = core::read_or_create_taluvo_thread(ws(), silos(), a).value().value();
  EXPECT_NE(fresh, first);

  // The identity is not trimmed the way the view marker is: a single trailing newline already
  // makes it corrupt.
  write_file(file, fresh + "\n");
  EXPECT_EQ(core::read_or_create_taluvo_thread(ws(), silos(), a).error().to_string(),
            "corrupt state at " + file.string() + ": invalid Taluvo thread identity");
  EXPECT_EQ(read_file(file), fresh + "\n");  // never overwritten
}

TEST_F(StateDir, ConcurrentThreadIdentityCreatorsAgree) {
  const auto a = agent("a");
  // One try could miss a race, so the contest is repeated, and each round removes the metadata
  // first so that the threads also compete to create the folders.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(ws() / "silo_metadata");
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed. Errors are stored as text, so one failing thread would make the set larger than
    // 1.
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = core::read_or_create_taluvo_thread(ws(), silos(), a);
        got[i] = r && *r ? **r : (r ? "none" : r.error().to_string());
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u) << got[0];
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(state("alpha", "a"))) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind
  }
}

class Resolver : public StateDir {
 protected:
  void store(const std::vector<core::HarnessAgentRecord>& records) {
    core::StoreDocument doc{1, records};
    write_file(ws() / "harness-agents.json", core::serialize_store(doc));
  }
};

TEST_F(Resolver, FolderRuntimes) {
  EXPECT_TRUE(std::holds_alternative<core::FolderRuntime::Folder>(
      core::resolve_folder_runtime(ws(), "alpha")->value));

  auto local = agent("helper");
  auto second = agent("second");
  // Record order matters: both alpha agents have a chat marker, and the lookup returns helper
  // because it is stored before second.
  store({local, second, agent("sys", "System")});
  set_view(local, "chat");
  set_view(second, "chat");
  set_view(agent("sys", "System"), "chat");
  auto r = core::resolve_folder_runtime(ws(), "alpha");
  ASSERT_TRUE(r);
  auto* l = std::get_if<core::FolderRuntime::Local>(&r->value);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->record.name, "helper");  // first in stored order
  EXPECT_EQ(l->state_dir, state("alpha", "helper"));
  EXPECT_EQ(core::try_local_agent_name(ws(), "alpha").value(), "helper");

  // System keeps its own runtime kind even though a chat agent is stored under it.
  auto sys = core::resolve_folder_runtime(ws(), "System");
  ASSERT_TRUE(sys);
  EXPECT_TRUE(std::holds_alternative<core::FolderRuntime::System>(sys->value));
  // The name given here is local and not sys, the agent stored under System. An empty workspace
  // path gives local as well.
  EXPECT_EQ(core::try_local_agent_name(ws(), "system").value(), "local");
  EXPECT_EQ(core::try_local_agent_name("", "anything").value(), "local");

  const fs::path marker = ws() / "silo_metadata" / "beta" / "agent-runtime";
  struct Case {
    std::string content;
    bool openclaw;
  };
  // Only the trimmed word openclaw selects that runtime. Unlike the view marker, unknown, long or
  // invalid UTF-8 content causes no error here; the lookup still succeeds with another kind.
  const Case cases[] = {
      {"openclaw\n", true}, {"goose", false}, {std::string(129, ' '), false}, {"open\xFF", false}};
  for (const auto& c : cases) {
    write_file(marker, c.content);
    auto b = core::resolve_folder_runtime(ws(), "beta");
    ASSERT_TRUE(b);
    EXPECT_EQ(std::holds_alternative<core::FolderRuntime::OpenClaw>(b->value), c.openclaw)
        << c.content;
  }
  fs::remove(marker);
  fs::create_symlink(ws() / "elsewhere", marker);
  EXPECT_TRUE(std::holds_alternative<core::FolderRuntime::Folder>(
      core::resolve_folder_runtime(ws(), "beta")->value));

  // The two alpha agents give a single entry, and System is left out although it has a chat agent.
  auto silos_list = core::list_local_silos(ws()).value();
  ASSERT_EQ(silos_list.size(), 1u);
  EXPECT_EQ(silos_list[0].first, "alpha");
}

TEST_F(Resolver, CorruptStoreIsNamed) {
  write_file(ws() / "harness-agents.json", "[");
  // Just the prefix is compared, since the parser's own message follows it. All three lookups must
  // report the broken file and not treat it as an empty list.
  const std::string prefix = "corrupt state at " + (ws() / "harness-agents.json").string() + ": ";
  EXPECT_TRUE(core::resolve_folder_runtime(ws(), "alpha").error().to_string().starts_with(prefix));
  EXPECT_TRUE(core::list_local_silos(ws()).error().to_string().starts_with(prefix));
  EXPECT_TRUE(core::try_local_agent_name(ws(), "alpha").error().to_string().starts_with(prefix));
}

TEST(DefaultLocalName, SmallestFree) {
  // The plain name is tried first and numbering starts at 1, so local and local-1 lead to local-2,
  // while local-1 alone leaves local free.
  auto r = [](std::string n) { return core::HarnessAgentRecord{{}, std::move(n), {}, "/f", 0}; };
  EXPECT_EQ(core::default_local_name(std::vector{r("local"), r("local-1")}), "local-2");
  EXPECT_EQ(core::default_local_name(std::vector{r("local-1")}), "local");
  EXPECT_EQ(core::default_local_name(std::vector<core::HarnessAgentRecord>{}), "local");
}

}  // namespace
