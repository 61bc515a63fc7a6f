// The status route: folders, routes, proxies and the Ollama probe merged into one answer.

#include <gtest/gtest.h>

#include "taluvo/base/json.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/testing/fake_model_servers.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

// Sends GET /api/status through management_handler and checks how the JSON answer joins silo
// folders, the route table, orchestrator statuses, process records, proxy ports and the Ollama
// probe. Each test fills a temporary workspace and the handler state, sends one request and reads
// the sandboxes by index, so the checks rely on the answer's name order. The orchestrator handle
// sits in runtime_state under its mutex and has to be planted before the request. The fake
// registry here gives "routed" a port alone, "tokened" a port and a token, and other names
// nothing, which covers both forms of dashboard link.
class FakeProxies : public ProxyRegistry {
 public:
  std::optional<std::uint16_t> get_port(std::string_view silo) const override {
    if (silo == "routed") return 4100;
    if (silo == "tokened") return 4200;
    return std::nullopt;
  }
  std::optional<std::string> get_gateway_token(std::string_view silo) const override {
    if (silo == "tokened") return "gw";
    return std::nullopt;
  }
};

TEST(StatusRouteTest, MergesFoldersRoutesProxiesAndProbes) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-status"};
  fakes::FakeServer ollama{rt};
  // A 200 whose body is not JSON still counts as connected; only the version is lost, hence the
  // null version expected below.
  ollama.on("GET", "/api/version",
            [](const fakes::Seen&) { return net::Response::text(200, "not json"); });
  ollama.start();
  auto state = make_state(dir.path());
  // Only "plain" gets a folder. The other two names come from the route table alone, so a count of
  // three shows that both sources are joined.
  std::filesystem::create_directories(dir / "ws/silos/plain");
  state.ollama_base_url = ollama.url();
  state.proxy_registry = std::make_shared<FakeProxies>();
  auto table = std::make_shared<core::SharedRouteTable>();
  table->store(
      core::RouteTable({{"routed", {"127.0.0.1", 5000}}, {"tokened", {"127.0.0.1", 5001}}}));
  {
    // The block ends before the request is sent, so the mutex is free while the handler runs.
    std::lock_guard lock(state.runtime_state->mutex);
    // This handle is built from the table with no command loop behind it, so Running and healthy
    // below follow from a route being present.
    state.runtime_state->value.orchestrator =
        orchestrator::OrchestratorHandle::from_route_table(table);
    state.runtime_state->value.status = "ready";
  }
  auto r =
      handle(rt, management_handler(state), request(net::Method::get, "/api/status", {bearer()}));
  ASSERT_EQ(r.status, 200);
  auto v = *base::json::parse(r.body);
  ASSERT_EQ(v["sandboxes"].size(), 3u);
  const auto& plain = v["sandboxes"][0];
  EXPECT_EQ(plain["name"], "plain");
  EXPECT_EQ(plain["status"], "Stopped");
  EXPECT_TRUE(plain["health"].is_null());
  EXPECT_EQ(plain["engine"], "host");
  EXPECT_TRUE(plain["dashboard_url"].is_null());
  const auto& routed = v["sandboxes"][1];
  EXPECT_EQ(routed["status"], "Running");
  EXPECT_EQ(routed["health"], "healthy");
  EXPECT_EQ(routed["dashboard_url"], "http://127.0.0.1:4100");
  // The token is added as a query after a slash: port 4200 and "gw" give /?token=gw, while
  // "routed", with no token, gets the bare address.
  EXPECT_EQ(v["sandboxes"][2]["dashboard_url"], "http://127.0.0.1:4200/?token=gw");
  // Comparing the dumped text pins the whole object, so an extra key would fail too.
  EXPECT_EQ(v["ollama"].dump(), R"({"connected":true,"version":null})");
  EXPECT_EQ(v["runtime_status"], "ready");
  EXPECT_EQ(v["engine_status"], "Unavailable");
  // These two keys must be absent altogether; sending them as null would fail.
  EXPECT_FALSE(v.contains("approval_gate_mode"));
  EXPECT_FALSE(v.contains("installation_id"));
  EXPECT_TRUE(v["update_available"].is_null());
}

// An orchestrator that answers every status request with a fixed list.
base::Awaitable<void> answer_statuses(base::Receiver<orchestrator::OrchestratorCommand> rx,
                                      orchestrator::StatusList list) {
  // Both parameters are taken by value because the spawned coroutine outlives the call that starts
  // it. The loop ends when receive comes back empty, and commands of other kinds are dropped
  // without a reply.
  while (auto c = co_await rx.receive())
    if (auto* ls = std::get_if<orchestrator::cmd::ListStatuses>(&*c)) ls->reply.send(list);
}

// Reported statuses win over what folders and routes suggest: "looping" has a route yet reads
// Paused, "folder-only" has a folder yet reads Error, and "ghost" has neither but is still listed.
TEST(StatusRouteTest, OrchestratorStatusesMapToSandboxStates) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-status"};
  auto state = make_state(dir.path());
  // Nothing is expected to listen on loopback port 1, so the probe fails instead of finding an
  // Ollama that happens to run on the test machine.
  state.ollama_base_url = "http://127.0.0.1:1";
  std::filesystem::create_directories(dir / "ws/silos/folder-only");
  auto table = std::make_shared<core::SharedRouteTable>();
  table->store(core::RouteTable({{"looping", {"127.0.0.1", 5000}}}));
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(8);
  orchestrator::StatusList list;
  auto runtime = [](orchestrator::SiloStatus st) {
    orchestrator::SiloRuntime r;
    r.status = std::move(st);
    return r;
  };
  // The pair 3 and 300 comes back as "3 restarts in 300s", so the order of the two values matters.
  list.emplace_back(
      core::SiloId("looping"),
      runtime({orchestrator::SiloStatus::Paused{{orchestrator::PauseReason::CrashLoop{3, 300}}}}));
  list.emplace_back(core::SiloId("folder-only"),
                    runtime({orchestrator::SiloStatus::Failed{"exit 3"}}));
  list.emplace_back(core::SiloId("ghost"), runtime({orchestrator::SiloStatus::Starting{}}));
  // The answering loop has to be spawned before the request, or the status query would find nobody
  // to reply. It is detached, so nothing waits for it to finish.
  boost::asio::co_spawn(rt.context(), answer_statuses(std::move(rx), list), boost::asio::detached);
  {
    std::lock_guard lock(state.runtime_state->mutex);
    state.runtime_state->value.orchestrator = orchestrator::OrchestratorHandle(tx, table);
  }
  auto r =
      handle(rt, management_handler(state), request(net::Method::get, "/api/status", {bearer()}));
  auto v = *base::json::parse(r.body);
  ASSERT_EQ(v["sandboxes"].size(), 3u);
  // The list was filled as looping, folder-only, ghost, but the answer is in name order.
  EXPECT_EQ(v["sandboxes"][0]["name"], "folder-only");
  // A failure carries its text, so the status becomes an object with one key; Starting below stays
  // a plain string.
  EXPECT_EQ(v["sandboxes"][0]["status"].dump(), R"({"Error":"exit 3"})");
  EXPECT_TRUE(v["sandboxes"][0]["health"].is_null()) << "health stays as the folder scan left it";
  EXPECT_EQ(v["sandboxes"][1]["name"], "ghost");
  EXPECT_EQ(v["sandboxes"][1]["status"], "Starting");
  EXPECT_TRUE(v["sandboxes"][1]["health"].is_null());
  EXPECT_EQ(v["sandboxes"][2]["status"].dump(),
            R"({"Paused":{"reason":"CrashLoop: 3 restarts in 300s"}})");
  EXPECT_EQ(v["sandboxes"][2]["health"], "paused");
  // Closing the channel lets the detached loop in answer_statuses end.
  tx.close();
}

// Markers decide the runtime and the dashboard, for silos with a folder and for one the
// orchestrator routes without a folder the scan found; a running silo with a process record
// gets its instance and uptime.
TEST(StatusRouteTest, MarkersAndProcessRecordsShapeEachSilo) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-status"};
  auto state = make_state(dir.path());
  auto clock = std::make_shared<base::time::ManualClock>();
  // The handler and the records share one manual clock that is never advanced here, so uptimes are
  // exact.
  state.clock = clock;
  state.ollama_base_url = "http://127.0.0.1:1";
  state.proxy_registry = std::make_shared<FakeProxies>();
  for (const char* name : {"Helper", "routed", "idle"})
    std::filesystem::create_directories(dir / "ws/silos" / name);
  // "tokened" gets a marker but no folder under ws/silos, while "routed" gets a folder but no
  // marker.
  for (const char* name : {"Helper", "tokened"}) {
    std::filesystem::create_directories(dir / "data/silo_metadata" / name);
    taluvo::testing::write_file(dir / "data/silo_metadata" / name / "agent-runtime", "openclaw");
  }
  {
    auto db = process_manager::open_process_db(dir / "data/processes.db");
    ASSERT_TRUE(db);
    // The pid and the birth time form the instance id: 4242 and 77 give "host:4242:77".
    for (auto [silo, pid] : {std::pair{"Helper", 4242u}, std::pair{"idle", 4343u}}) {
      process_manager::ProcessRecord rec;
      rec.silo_id = silo;
      rec.pid = pid;
      rec.birth_time = 77;
      // Started 90 seconds before the fixed clock, so the expected uptime is exactly 90.
      rec.started_at = clock->now() - std::chrono::seconds(90);
      rec.config.silo_id = silo;
      ASSERT_TRUE(process_manager::save_process_record(*db, rec));
    }
  }
  auto table = std::make_shared<core::SharedRouteTable>();
  // "idle" is left out on purpose: without a route it is not running, and its process record must
  // not show.
  table->store(core::RouteTable({{"Helper", {"127.0.0.1", 5000}},
                                 {"routed", {"127.0.0.1", 5001}},
                                 {"tokened", {"127.0.0.1", 5002}}}));
  {
    std::lock_guard lock(state.runtime_state->mutex);
    state.runtime_state->value.orchestrator =
        orchestrator::OrchestratorHandle::from_route_table(table);
  }
  auto r =
      handle(rt, management_handler(state), request(net::Method::get, "/api/status", {bearer()}));
  ASSERT_EQ(r.status, 200);
  auto v = *base::json::parse(r.body);
  ASSERT_EQ(v["sandboxes"].size(), 4u);
  struct Expected {
    const char* name;
    bool has_runtime, can_open_dashboard;
    const char* instance_id;  // null when none
  };
  // Rows must stay in the order of the answer, since the loop pairs them by index. The two flags
  // vary separately: Helper has a marker but no proxy port, "routed" a port but no marker.
  const Expected expected[] = {
      {"Helper", true, false, "host:4242:77"},
      {"idle", false, false, nullptr},  // a process record, but not running
      {"routed", false, true, nullptr},
      {"tokened", true, true, nullptr},  // no folder: its markers are read all the same
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const auto& got = v["sandboxes"][i];
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["name"], e.name);
    EXPECT_EQ(got["capabilities"]["has_runtime"], e.has_runtime);
    EXPECT_EQ(got["capabilities"]["can_open_dashboard"], e.can_open_dashboard);
    EXPECT_FALSE(got["capabilities"].contains("can_chat"));
    // Instance and uptime go together: a row without an id expects both to be null.
    if (e.instance_id) {
      EXPECT_EQ(got["instance_id"], e.instance_id);
      EXPECT_EQ(got["uptime_secs"], 90);
    } else {
      EXPECT_TRUE(got["instance_id"].is_null());
      EXPECT_TRUE(got["uptime_secs"].is_null());
    }
  }
}

TEST(StatusRouteTest, EmptyWorkspaceWithoutAnythingIsStillComplete) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-status"};
  auto state = make_state(dir.path());
  state.ollama_base_url = "http://127.0.0.1:1";
  auto r =
      handle(rt, management_handler(state), request(net::Method::get, "/api/status", {bearer()}));
  ASSERT_EQ(r.status, 200);
  auto v = *base::json::parse(r.body);
  // The test adds no silo folder, route or orchestrator, and the route must still answer 200 with
  // an empty list instead of failing.
  EXPECT_TRUE(v["sandboxes"].empty());
  EXPECT_EQ(v["ollama"]["connected"], false);
  EXPECT_EQ(v["workspace_dir"], (dir / "ws").string());
  EXPECT_TRUE(v.contains("app_version"));
}

}  // namespace
}  // namespace taluvo::management_server::testing
