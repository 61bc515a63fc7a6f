// The silo routes over the real listener, driven by curl: both error forms as they go over the
// wire, a white-space restore body, and deletes, restores and renames whose client hangs up
// while the lifecycle call is still parked (the operation ends all the same).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>

#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace trash = core::silo_trash;
using namespace std::chrono_literals;

// Delete, restore and rename for real on the disk; each can be parked on the test's clock.
class ParkedOps : public RefusingOps {
 public:
  fs::path ws, data;
  // This is the same clock the fixture holds and gives to the server state, so advancing it from
  // the test body wakes calls parked here.
  std::shared_ptr<base::time::ManualClock> clock;
  // The flag and the counters are atomic because the routes run on the runtime while the test body
  // sets and reads them from its own thread.
  std::atomic<bool> park{false};
  std::atomic<int> parked{0}, finished{0};

  // With park off this returns at once, so the same class serves the tests that need no delay. The
  // count goes up before the sleep starts, so a raised count only says that the call has arrived,
  // not that the clock already knows of its sleeper.
  base::Awaitable<void> wait() {
    if (!park) co_return;
    ++parked;
    co_await clock->sleep_for(1h);
  }
  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const SiloId& silo, std::vector<json::Value> agents) override {
    co_await wait();
    auto id = trash::ops::move_to_trash(ws, data, silo.as_str(), agents);
    // Counted after the disk work and before the result is looked at, so a failed move counts as
    // finished too. Tests that need success must look at the disk as well.
    ++finished;
    if (!id) co_return std::unexpected(id.error().to_string());
    co_return *id;
  }
  base::Awaitable<std::expected<SiloRestoreOutcome, trash::SiloTrashError>> restore_silo_from_trash(
      std::string_view id, std::optional<std::string_view> name) override {
    // The parameters are views into the caller's text, and the coroutine frame keeps only the
    // views. Copies taken before the wait keep the id and the name usable however long the call is
    // parked.
    std::string entry(id);
    std::optional<std::string> target;
    if (name) target = std::string(*name);
    co_await wait();
    auto r = trash::ops::restore_entry(ws, data, entry, target, nullptr);
    ++finished;
    if (!r.outcome) co_return std::unexpected(r.outcome.error());
    co_return SiloRestoreOutcome{target.value_or(""), {}};
  }
  base::Awaitable<std::expected<silo_rename::SiloRenameOutcome, core::silo_rename::SiloRenameError>>
  rename_silo(std::string_view from, std::string_view to) override {
    std::string a(from), b(to);
    co_await wait();
    // Both names are used as folder names just as they come, with no lookup. A request for
    // "before" therefore needs the route to hand over the spelling on the disk, "Before", where
    // the file system tells them apart. This overload throws on failure, so the count below is
    // reached only after a rename that worked.
    fs::rename(ws / "silos" / a, ws / "silos" / b);
    ++finished;
    co_return silo_rename::SiloRenameOutcome{a, b};
  }
};

// Each step succeeds at once and touches nothing, so the parked lifecycle call is the only wait
// these tests add to a request.
class NoTeardown : public AgentTeardown {
 public:
  base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(std::string) override {
    co_return std::expected<void, TerminalKillError>();
  }
  base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo) override {
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord) override { co_return; }
};

// The defaults stand for a curl that could not be run: exit code -1 and status 0, which no HTTP
// answer has.
struct Curl {
  int exit_code = -1;
  int status = 0;
  std::string content_type;
  std::string body;
};

class SiloRoutesOverCurl : public ::testing::Test {
 public:
  // The environment and the state must be complete before the server is spawned, because the task
  // takes its own copy of the state. Later changes reach the server only through what is shared by
  // pointer, such as ops and clock.
  SiloRoutesOverCurl() {
    ::setenv("TALUVO_ISOLATED", "1", 1);
    ::setenv("TALUVO_E2E_DYNAMIC_PORTS", "1", 1);
    ::unsetenv("TALUVO_MANAGEMENT_PORT");
    // The operations must work in the folders the routes look in; otherwise a silo found by a
    // route would be missing for the lifecycle call.
    ops->ws = state.base_path;
    ops->data = state.data_dir;
    ops->clock = clock;
    state.silo_ops = ops;
    state.clock = clock;
    state.terminal_backend = no_terminal_backend();
    state.agent_teardown = std::make_shared<NoTeardown>();
    auto [tx, rx] = base::one_shot<std::uint16_t>();
    // The lambda captures nothing and gets everything as by-value parameters. A coroutine keeps
    // those in its own frame, while captures would live in the lambda object, which is gone once
    // the constructor returns.
    auto task = [](ManagementState s, base::CancellationToken c,
                   base::OneShotSender<std::uint16_t> port_tx,
                   std::shared_ptr<std::promise<void>> done) -> base::Awaitable<void> {
      (void)co_await serve_management(std::move(s), c, std::move(port_tx));
      // Reached however serving ended, since the result is dropped; the destructor waits for this
      // signal.
      done->set_value();
    };
    rt.spawn(task(state, cancel, std::move(tx), served));
    // Capturing by reference is fine here because run blocks until the coroutine has its answer.
    // The port arrives only through this channel, so no request can be built before it.
    auto port = taluvo::testing::run(rt, [&]() -> base::Awaitable<std::optional<std::uint16_t>> {
      co_return co_await rx.receive();
    });
    if (!port) throw std::runtime_error("the management server did not start");
    base_url = "http://127.0.0.1:" + std::to_string(*port);
  }
  // The order matters: cancelling ends the serving, then the clock moves past the one-hour sleep
  // so that no parked call holds it up. Waiting comes last, before the members are destroyed, and
  // is limited to 60 seconds so that a stuck server cannot hang the run.
  ~SiloRoutesOverCurl() override {
    cancel.cancel();
    clock->advance(2h);  // whatever is still parked ends
    served->get_future().wait_for(60s);
    ::unsetenv("TALUVO_ISOLATED");
    ::unsetenv("TALUVO_E2E_DYNAMIC_PORTS");
  }

  // One request through curl; `max_time` cuts the connection after that many seconds.
  Curl curl(std::string method, const std::string& path, std::optional<std::string> body,
            bool with_token = true, std::optional<int> max_time = std::nullopt) {
    const fs::path out = dir / "curl-body";
    // A request without an answer may leave no output file, and the body of the previous request
    // would then be read as this one's.
    fs::remove(out);
    base::process::SpawnOptions o;
    o.program = "/usr/bin/curl";
    // The body goes to the file and the status line to standard output, so the two cannot mix.
    o.args = {"-sS", "-o", out.string(), "-w", "%{http_code} %{content_type}", "-X", method};
    if (with_token) {
      o.args.push_back("-H");
      o.args.push_back("Authorization: Bearer " + std::string(kToken));
    }
    // An empty string still sends the header and an empty body, while no value sends neither. A
    // body must not start with "@", which curl would take as the name of a file to send.
    if (body) {
      o.args.insert(o.args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    }
    if (max_time) {
      o.args.push_back("--max-time");
      o.args.push_back(std::to_string(*max_time));
    }
    o.args.push_back(base_url + path);
    o.env = {{"PATH", "/usr/bin:/bin"}};
    auto r = base::process::run(o);
    Curl c;
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return c;
    }
    c.exit_code = r->status.code().value_or(-1);
    const std::string w = r->stdout_data;
    // Split at the first space only, since the type may hold one: "400 text/plain; charset=utf-8"
    // gives 400 and "text/plain; charset=utf-8". When no answer came curl writes 000, which
    // becomes status 0.
    const auto sp = w.find(' ');
    c.status = std::atoi(w.substr(0, sp).c_str());
    if (sp != std::string::npos) c.content_type = w.substr(sp + 1);
    c.body = taluvo::testing::read_file(out);
    return c;
  }
  fs::path silo(const std::string& name) {
    auto p = dir / "ws/silos" / name;
    fs::create_directories(p);
    std::ofstream(p / "notes.txt") << name;
    return p;
  }
  // A missing trash folder sets the error code and counts as 0. Folders whose name starts with a
  // dot are not entries and are left out.
  std::size_t trash_entries() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir / "ws/.trash", ec); !ec && it != fs::end(it); ++it)
      n += it->is_directory() && !it->path().filename().string().starts_with(".");
    return n;
  }
  // Goes straight to the trash functions and around ops, so it is never parked and leaves the
  // counters alone.
  std::string trash_silo(const std::string& name) {
    silo(name);
    auto id = trash::ops::move_to_trash(dir / "ws", dir / "data", name, {});
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }

  // Members are built in this order and destroyed in reverse: the state needs the folder above it,
  // and the runtime goes last, after everything its tasks may use.
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-curl"};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<ParkedOps> ops = std::make_shared<ParkedOps>();
  ManagementState state = make_state(dir.path());
  base::CancellationToken cancel;
  // Shared with the serving task, so the promise still exists if the task ends after the
  // destructor has stopped waiting.
  std::shared_ptr<std::promise<void>> served = std::make_shared<std::promise<void>>();
  std::string base_url;
};

TEST_F(SiloRoutesOverCurl, BothErrorFormsAndTheBearer) {
  silo("Helper");
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    const char* what;
    std::string method, path;
    std::optional<std::string> body;
    bool token;
    int status;
    std::string content_type;  // empty: no body at all
    std::string body_out;      // the text, or the JSON error code
  };
  // The first row names a silo that exists, so the missing bearer is what stops the delete. In the
  // entry id the slash is encoded as %2F, which keeps "../.." a single path segment; curl would
  // fold plain dot segments before sending.
  const Case cases[] = {
      {"no bearer", "POST", "/api/silo/delete", R"({"name":"helper"})", false, 401, "", ""},
      {"text form", "POST", "/api/silo/start", R"({"name":""})", true, 400, text,
       "invalid silo name '': must not be empty"},
      {"text form, a slash", "POST", "/api/silo/delete", R"({"name":"a/b"})", true, 400, text,
       "invalid silo name 'a/b': must not contain '/', '\\', or control characters"},
      {"json form, entry id", "POST", "/api/silo/trash/..%2F../restore", std::nullopt, true, 400,
       "application/json", "invalid_entry_id"},
      {"json form, unknown entry", "POST", "/api/silo/trash/nothing-here/restore", std::nullopt,
       true, 404, "application/json", "trash_entry_not_found"},
      {"json form, rename", "POST", "/api/silos/ghost/rename", R"({"name":"x"})", true, 404,
       "application/json", "silo_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = curl(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.content_type.empty()) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    EXPECT_EQ(r.content_type, c.content_type);
    if (c.content_type == text) {
      EXPECT_EQ(r.body, c.body_out);
    } else {
      auto v = json::parse(r.body);
      ASSERT_TRUE(v) << r.body;
      EXPECT_EQ((*v)["error"].get<std::string>(), c.body_out);
      EXPECT_TRUE((*v)["message"].is_string()) << r.body;
    }
  }
  // Failed deletes and restores raise this count as well, so 0 shows that these requests were
  // refused before the disk work, the unknown trash entry included.
  EXPECT_EQ(ops->finished, 0);
  EXPECT_TRUE(fs::exists(dir / "ws/silos/Helper/notes.txt"));
}

// The body is not empty yet holds no JSON; it must count as no body, which means no new name, and
// not as a parse error.
TEST_F(SiloRoutesOverCurl, AWhiteSpaceRestoreBodyRestoresUnderTheOldName) {
  auto id = trash_silo("Old");
  auto r = curl("POST", "/api/silo/trash/" + id + "/restore", std::string(" \r\n\t "));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ((*v)["name"].get<std::string>(), "Old");
  EXPECT_EQ(taluvo::testing::read_file(dir / "ws/silos/Old/notes.txt"), "Old");
}

TEST_F(SiloRoutesOverCurl, ACutConnectionStillEndsTheOperation) {
  struct Case {
    const char* what;
    // A function rather than a fixed pair, because the restore path holds an id that exists only
    // once the silo is in the trash. It runs when its case starts, not when the table is built.
    std::function<std::pair<std::string, std::string>(SiloRoutesOverCurl&)> request;  // path, body
    std::function<bool(SiloRoutesOverCurl&)> done;
  };
  const Case cases[] = {
      {"delete",
       [](SiloRoutesOverCurl& t) {
         t.silo("Doomed");
         return std::pair<std::string, std::string>{"/api/silo/delete", R"({"name":"doomed"})"};
       },
       [](SiloRoutesOverCurl& t) {
         // The count of 1 relies on this being the first case, with nothing in the trash before
         // it.
         return !fs::exists(t.dir / "ws/silos/Doomed") && t.trash_entries() == 1;
       }},
      {"restore",
       [](SiloRoutesOverCurl& t) {
         auto id = t.trash_silo("Back");
         return std::pair<std::string, std::string>{"/api/silo/trash/" + id + "/restore", ""};
       },
       [](SiloRoutesOverCurl& t) { return fs::exists(t.dir / "ws/silos/Back/notes.txt"); }},
      {"rename",
       [](SiloRoutesOverCurl& t) {
         t.silo("Before");
         return std::pair<std::string, std::string>{"/api/silos/before/rename",
                                                    R"({"name":"After"})"};
       },
       [](SiloRoutesOverCurl& t) {
         return fs::exists(t.dir / "ws/silos/After/notes.txt") &&
                !fs::exists(t.dir / "ws/silos/Before");
       }},
  };
  ops->park = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters run on over the cases, so each case compares with its own start: the second one
    // waits for finished to go from 1 to 2.
    const int before = ops->finished;
    const int parked_before = ops->parked;
    auto [path, body] = c.request(*this);
    // The lifecycle call is parked on the test's clock, so curl gives up first, whatever the
    // machine's speed.
    auto r = curl("POST", path, body, true, 1);
    EXPECT_EQ(r.exit_code, 28);  // curl's "operation timed out"
    EXPECT_EQ(r.status, 0);
    // Shows that the disk work had not happened when the client left, so what is seen later was
    // done without a client.
    EXPECT_FALSE(c.done(*this));
    ASSERT_TRUE(taluvo::testing::eventually([&] { return ops->parked == parked_before + 1; }));
    // Advanced until the parked call has woken (it may register with the clock just after).
    EXPECT_TRUE(taluvo::testing::eventually([&] {
      // If the first advance comes before the sleeper registers, its hour counts from the new
      // time: registered at 1h it is due at 2h, which the next poll reaches.
      clock->advance(1h);
      return ops->finished == before + 1;
    }));
    // A finished call may have failed, so the disk decides whether the operation worked.
    EXPECT_TRUE(taluvo::testing::eventually([&] { return c.done(*this); }));
  }
}

}  // namespace
}  // namespace taluvo::management_server::testing
