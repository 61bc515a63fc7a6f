// A server process killed in the middle of a silo delete, restore or rename: right after the
// agent store was rewritten and right after the lifecycle call came back. After a restart and
// the launch recovery of the trash no file of the silo is lost and the agent store is whole.
//
// Each case forks before this process starts any thread; the child serves one request through
// the routes and kills itself at its point.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "taluvo/base/json.hpp"
#include "taluvo/core/creation/silo_rename.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace trash = core::silo_trash;

enum class Route { Delete, Restore, Rename };
enum class KillAt { StoreRewritten, LifecycleReturned };

[[noreturn]] void die() {
  ::raise(SIGKILL);
  std::_Exit(99);
}

// The real trash and rename steps, with the kill after the lifecycle call; the store rewrite
// of restore and rename happens right before the call, so its kill is the call's start.
class CrashOps : public RefusingOps {
 public:
  fs::path ws, data;
  KillAt at;

  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const SiloId& silo, std::vector<json::Value> agents) override {
    auto id = trash::ops::move_to_trash(ws, data, silo.as_str(), agents);
    if (at == KillAt::LifecycleReturned) die();
    if (!id) co_return std::unexpected(id.error().to_string());
    co_return *id;
  }
  base::Awaitable<std::expected<SiloRestoreOutcome, trash::SiloTrashError>> restore_silo_from_trash(
      std::string_view id, std::optional<std::string_view> name) override {
    if (at == KillAt::StoreRewritten) die();
    std::optional<std::string> target;
    if (name) target = std::string(*name);
    auto r = trash::ops::restore_entry(ws, data, std::string(id), target, nullptr);
    die();
    co_return std::unexpected(r.outcome.error());
  }
  base::Awaitable<std::expected<silo_rename::SiloRenameOutcome, core::silo_rename::SiloRenameError>>
  rename_silo(std::string_view from, std::string_view to) override {
    if (at == KillAt::StoreRewritten) die();
    auto r = core::silo_rename::rename_silo_files(ws, data, from, to, nullptr);
    die();
    co_return std::unexpected(r.error());
  }
};

// The delete rewrites the store after its lifecycle call and then removes the agents' session
// files: its store kill point is there.
class KillingTeardown : public AgentTeardown {
 public:
  bool kill_on_sessions = false;
  base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(std::string) override {
    co_return std::expected<void, TerminalKillError>();
  }
  base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo) override {
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord) override {
    if (kill_on_sessions) die();
    co_return;
  }
};

core::HarnessAgentRecord agent(std::string name, std::string folder,
                               std::optional<std::string> parent = std::nullopt) {
  core::HarnessAgentRecord r;
  r.name = std::move(name);
  r.folder = std::move(folder);
  r.parent = std::move(parent);
  r.created_at_ms = 1;
  r.harness = core::TerminalProgram::Codex;
  return r;
}

// Every regular file under `root` whose name is `name`, with its contents.
std::vector<std::string> copies_of(const fs::path& root, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename() == name)
      out.push_back(taluvo::testing::read_file(it->path()));
  return out;
}

TEST(SiloRoutesKilled, NothingIsLostAndTheStoreStaysWhole) {
  struct Case {
    const char* what;
    Route route;
    KillAt at;
    bool dangling;  // an agent record names a folder that is gone after the recovery
  };
  const Case cases[] = {
      {"delete, after the trash move", Route::Delete, KillAt::LifecycleReturned, true},
      {"delete, after the store rewrite", Route::Delete, KillAt::StoreRewritten, false},
      {"restore, after the store rewrite", Route::Restore, KillAt::StoreRewritten, true},
      {"restore, after the restore", Route::Restore, KillAt::LifecycleReturned, false},
      {"rename, after the store rewrite", Route::Rename, KillAt::StoreRewritten, true},
      {"rename, after the rename", Route::Rename, KillAt::LifecycleReturned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    taluvo::testing::TempDir dir{"mgmt-crash"};
    const fs::path ws = dir / "ws", data = dir / "data";
    fs::create_directories(ws / "silos/Old/notes");
    fs::create_directories(data / "silo_metadata/Old");
    std::ofstream(ws / "silos/Old/notes/first.txt") << "precious";
    std::ofstream(data / "silo_metadata/Old/config.yaml") << "profile: x\n";
    fs::create_directories(ws / "silos/Other");
    const std::string old_folder = (ws / "silos/Old").string();
    const std::vector<core::HarnessAgentRecord> agents = {
        agent("amy", old_folder), agent("kid", (ws / "silos/Other").string(), "amy")};
    std::string path = "/api/silo/delete", body = R"({"name":"old"})";
    if (c.route == Route::Restore) {
      auto id = trash::ops::move_to_trash(ws, data, "Old", {core::record_to_value(agents[0])});
      ASSERT_TRUE(id) << id.error().to_string();
      path = "/api/silo/trash/" + *id + "/restore";
      body = "";
      std::ofstream(data / "harness-agents.json")
          << core::serialize_store(core::StoreDocument{1, {agents[1]}});
    } else {
      std::ofstream(data / "harness-agents.json")
          << core::serialize_store(core::StoreDocument{1, agents});
    }
    if (c.route == Route::Rename) {
      path = "/api/silos/old/rename";
      body = R"({"name":"New"})";
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      taluvo::testing::StartedRuntime rt;
      auto state = make_state(dir.path());
      auto ops = std::make_shared<CrashOps>();
      ops->ws = ws;
      ops->data = data;
      ops->at = c.at;
      auto teardown = std::make_shared<KillingTeardown>();
      teardown->kill_on_sessions = c.route == Route::Delete && c.at == KillAt::StoreRewritten;
      state.silo_ops = ops;
      state.terminal_backend = no_terminal_backend();
      state.agent_teardown = teardown;
      auto handler = management_handler(state);
      std::vector<std::pair<std::string, std::string>> headers = {bearer()};
      if (!body.empty()) headers.push_back(json_type());
      auto r = handle(rt, handler, request(net::Method::post, path, headers, body));
      std::fprintf(stderr, "answered %d %s\n", r.status, r.body.c_str());
      std::_Exit(3);  // the kill point was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill point not reached";

    // The next launch.
    auto recovered = trash::recovery::recover_entries(ws, data, nullptr);
    ASSERT_TRUE(recovered) << recovered.error().to_string();

    EXPECT_EQ(copies_of(ws, "first.txt"), std::vector<std::string>{"precious"});
    EXPECT_EQ(copies_of(data, "config.yaml"), std::vector<std::string>{"profile: x\n"});
    auto store = core::read_store_sync(data);
    ASSERT_TRUE(store) << store.error().to_string();
    std::set<std::string> names;
    bool dangling = false;
    for (const auto& a : store->agents) {
      EXPECT_TRUE(names.insert(a.name).second) << a.name << " twice";
      dangling = dangling || !fs::is_directory(a.folder);
    }
    EXPECT_TRUE(names.contains("kid"));
    EXPECT_EQ(dangling, c.dangling);
  }
}

}  // namespace
}  // namespace taluvo::management_server::testing
