// Trash and rename routes and the channel binding guard, on real trash entries and channel
// files in a temporary data directory, with the lifecycle faked.

#include "../src/routes_silo_trash.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../src/routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;
namespace json = base::json;
namespace fs = std::filesystem;
namespace trash = core::silo_trash;
using core::silo_rename::SiloRenameError;

// Restores and renames for real on the disk unless told to fail.
class TrashOps : public RefusingOps {
 public:
  // Filled in by the fixture from the state, so the fake's file operations and the routes work on
  // the same temporary directories.
  fs::path ws, data;
  // When set, the error is returned after the call is recorded but before the disk is touched. The
  // trash entry therefore stays in place, and one test can try it several times.
  std::optional<trash::SiloTrashError> restore_fails;
  std::optional<SiloRenameError> rename_fails;
  std::uint64_t purged = 0;
  std::vector<std::string> calls;

  base::Awaitable<std::expected<SiloRestoreOutcome, trash::SiloTrashError>> restore_silo_from_trash(
      std::string_view id, std::optional<std::string_view> name) override {
    calls.push_back("restore " + std::string(id) + " " + std::string(name.value_or("-")));
    if (restore_fails) co_return std::unexpected(*restore_fails);
    std::optional<std::string> target;
    if (name) target = std::string(*name);
    auto r = trash::ops::restore_entry(ws, data, id, target, nullptr);
    if (!r.outcome) co_return std::unexpected(r.outcome.error());
    // Holds the name that the caller passed in, or an empty one if there was none. The original
    // name of the entry is not looked up here.
    co_return SiloRestoreOutcome{target.value_or(""), {}};
  }
  // Ignores the paths and deletes nothing. It gives back the number that the test set, which is
  // enough to see that the route passes the count on.
  base::Awaitable<std::expected<std::uint64_t, trash::SiloTrashError>> purge_silo_trash(
      fs::path, fs::path) override {
    calls.push_back("purge");
    co_return purged;
  }
  base::Awaitable<std::expected<silo_rename::SiloRenameOutcome, SiloRenameError>> rename_silo(
      std::string_view from, std::string_view to) override {
    calls.push_back("rename " + std::string(from) + " " + std::string(to));
    if (rename_fails) co_return std::unexpected(*rename_fails);
    // Moves the silo's folder and nothing else. Changes that a test finds in the agent store, the
    // session folders, the audit log or the events are therefore the route's own work.
    fs::rename(ws / "silos" / std::string(from), ws / "silos" / std::string(to));
    co_return silo_rename::SiloRenameOutcome{std::string(from), std::string(to)};
  }
};

// Both list methods answer with the same `listing`. The test keeps the shared pointer and changes
// the member between requests, so one handler meets running agents, a failing backend and an empty
// list in turn.
class FakeListing : public TerminalBackend {
 public:
  std::expected<std::vector<TerminalInfo>, std::string> listing = std::vector<TerminalInfo>{};
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>> list_taluvo_terminals()
      override {
    co_return listing;
  }
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals_if_running() override {
    co_return listing;
  }
  std::optional<fs::path> core_socket() override { return std::nullopt; }
};

class TrashRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-trash"};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<TrashOps> ops = std::make_shared<TrashOps>();
  // `ops` has to be declared above this, since the lambda writes the two paths into it while the
  // state is being built.
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    ops->ws = s.base_path;
    ops->data = s.data_dir;
    s.silo_ops = ops;
    s.clock = clock;
    return s;
  }();
  net::Handler handler = management_handler(state);

  net::Response send(net::Request r) { return handle(rt, handler, std::move(r)); }
  // With `typed` off, the request has no content type. The restore and empty routes must take such
  // requests, as their body may be missing altogether.
  net::Response post(std::string path, std::string body, bool typed = true) {
    std::vector<std::pair<std::string, std::string>> h = {bearer()};
    if (typed) h.push_back(json_type());
    return send(request(Method::post, std::move(path), h, std::move(body)));
  }
  static json::Value body_json(const net::Response& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
  }
  static std::string code(const net::Response& r) {
    return body_json(r)["error"].get<std::string>();
  }
  static std::string message(const net::Response& r) {
    return body_json(r)["message"].get<std::string>();
  }
  // Writes a file into the folder, so a test can tell a folder that was really moved back from one
  // that was merely created again.
  fs::path silo(const std::string& name) {
    auto p = dir / "ws/silos" / name;
    fs::create_directories(p);
    std::ofstream(p / "notes.txt") << name;
    return p;
  }
  // The creation time matters as much as the name: a restore takes two records for the same agent
  // when both agree, and for a clash when just the name does.
  static core::HarnessAgentRecord agent(std::string name, std::string folder,
                                        std::uint64_t created = 1,
                                        std::optional<std::string> parent = std::nullopt) {
    core::HarnessAgentRecord r;
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.created_at_ms = created;
    r.parent = std::move(parent);
    r.harness = core::TerminalProgram::Codex;
    return r;
  }
  // Makes a real entry by moving a real folder, and returns its ID. The agents are stored inside
  // the entry and not in the live store, so a store file that turns up later was written by a
  // route.
  std::string trash_silo(const std::string& name, std::vector<core::HarnessAgentRecord> agents) {
    silo(name);
    std::vector<json::Value> values;
    for (const auto& a : agents) values.push_back(core::record_to_value(a));
    auto id = trash::ops::move_to_trash(dir / "ws", dir / "data", name, values);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
    return id ? *id : "";
  }
  void write_store(const std::vector<core::HarnessAgentRecord>& agents) {
    std::ofstream(dir / "data/harness-agents.json")
        << core::serialize_store(core::StoreDocument{1, agents});
  }
  // Keeps a missing file apart from an empty one, which the tests need to check that a route left
  // no store behind.
  std::optional<std::string> store_text() {
    std::ifstream in(dir / "data/harness-agents.json");
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives an empty list for a store that is missing or unreadable, so it can't prove that the file
  // is absent. Use `store_text` for that.
  std::vector<core::HarnessAgentRecord> records() {
    auto doc = core::read_store_sync(dir / "data");
    return doc ? doc->agents : std::vector<core::HarnessAgentRecord>{};
  }
};

TEST_F(TrashRoutesTest, ListCountsDaysLeftOnTheClock) {
  EXPECT_EQ(send(request(Method::get, "/api/silo/trash", {bearer()})).body, "[]");
  auto id = trash_silo("Old", {});
  auto listed = body_json(send(request(Method::get, "/api/silo/trash", {bearer()})));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"].get<std::string>(), id);
  EXPECT_EQ(listed[0]["original_name"].get<std::string>(), "Old");
  // The times below are counted from the deletion time in the entry. `move_to_trash` is not handed
  // the manual clock, so the clock's own time can't serve as the start.
  const auto deleted = listed[0]["deleted_at_ms"].get<std::int64_t>();
  const std::int64_t day = 86'400'000;
  // The days left are 28 minus the whole days gone by. One millisecond short of a day still shows
  // 28, a full day 27, and one millisecond short of 28 days shows 1. After 40 days it stays at 0:
  // the value is unsigned, and a plain subtraction would wrap to a huge number.
  struct Row {
    std::int64_t after_ms;
    std::uint64_t days;
  } rows[] = {{0, 28}, {day - 1, 28}, {day, 27}, {28 * day - 1, 1}, {28 * day, 0}, {40 * day, 0}};
  for (const auto& row : rows) {
    clock->set_now(base::time::SystemTime(std::chrono::milliseconds(deleted + row.after_ms)));
    auto v = body_json(send(request(Method::get, "/api/silo/trash", {bearer()})));
    EXPECT_EQ(v[0]["days_left"].get<std::uint64_t>(), row.days) << row.after_ms;
  }
}

TEST_F(TrashRoutesTest, SymlinkedEntryFailsTheListOnlyUnderAnEntryName) {
  trash_silo("Old", {});
  auto root = dir / "data/silo_metadata/.trash";
  // A link whose name can't be an entry ID is passed over. Under a name that could be one, the
  // link makes the whole list fail, although the real entry beside it is sound, and the message
  // gives the path.
  fs::create_directory_symlink("/tmp", root / ".not-an-id");
  EXPECT_EQ(send(request(Method::get, "/api/silo/trash", {bearer()})).status, 200);
  fs::create_directory_symlink("/tmp", root / "evil-entry");
  auto r = send(request(Method::get, "/api/silo/trash", {bearer()}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(code(r), "trash_error");
  EXPECT_EQ(message(r), "refusing symlink at " + (root / "evil-entry").string());
}

TEST_F(TrashRoutesTest, EmptyGoesThroughTheLifecycle) {
  // Both ways to empty the trash, the DELETE and the POST without a content type, must reach the
  // same lifecycle call and return its count.
  ops->purged = 3;
  EXPECT_EQ(send(request(Method::delete_, "/api/silo/trash", {bearer()})).body, R"({"purged":3})");
  EXPECT_EQ(post("/api/silo/trash/empty", "", false).body, R"({"purged":3})");
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"purge", "purge"}));
}

TEST_F(TrashRoutesTest, RestoreRefusals) {
  auto id = trash_silo("Old", {});
  silo("Taken");
  // An ID of the wrong form gives 400, while a well-formed one that doesn't exist gives 404. The
  // names are compared without regard to case: "taken" meets the folder Taken, and "SYSTEM" is
  // reserved.
  struct Row {
    std::string id, body;
    int status;
    std::string code;
  } rows[] = {
      {"..", "", 400, "invalid_entry_id"},
      {std::string(129, 'a'), "", 400, "invalid_entry_id"},
      {id, "{", 400, "invalid_request"},
      {id, R"({"name":"taken"})", 409, "name_taken"},
      {id, R"({"name":"SYSTEM"})", 400, "invalid_silo_name"},
      {id, R"({"name":"a/b"})", 400, "invalid_silo_name"},
      {"no-such-entry", "", 404, "trash_entry_not_found"},
  };
  for (const auto& row : rows) {
    auto r = post("/api/silo/trash/" + row.id + "/restore", row.body, false);
    EXPECT_EQ(r.status, row.status) << row.id << " " << row.body << " " << r.body;
    EXPECT_EQ(code(r), row.code) << r.body;
  }
  // The message quotes the name as the client typed it and not as the folder is spelled.
  EXPECT_EQ(message(post("/api/silo/trash/" + id + "/restore", R"({"name":"taken"})", false)),
            "a silo named 'taken' already exists");
  // The refusals come before both the lifecycle call and the first write to the store, so a
  // refused restore leaves nothing to undo.
  EXPECT_TRUE(ops->calls.empty());
  EXPECT_FALSE(store_text());
}

TEST_F(TrashRoutesTest, RestoreBringsAgentsBackAndSkipsClashes) {
  const std::string old_folder = (dir / "ws/silos/Old").string();
  // "same" is the same agent whose folder went with the silo; "clash" is another agent of that
  // name; "kid"'s parent is skipped.
  auto id =
      trash_silo("Old", {agent("free", old_folder), agent("same", old_folder, 7),
                         agent("clash", old_folder, 1), agent("kid", old_folder, 1, "clash")});
  // The live "same" has the creation time 7, like the one in the trash, and its folder is never
  // created, so the restored record takes its place. The live "clash" has 99 against 1, so it is
  // another agent and stays as it is.
  write_store({agent("same", (dir / "ws/silos/Gone").string(), 7),
               agent("clash", (dir / "ws/silos/Other").string(), 99)});
  // Creates the folder of the live "clash", so its record points at something that exists, unlike
  // the one for "same".
  fs::create_directories(dir / "ws/silos/Other");
  auto events = state.harness_agent_events->subscribe();
  // A body of nothing but white space counts as no body, so the silo gets its original name back.
  auto r = post("/api/silo/trash/" + id + "/restore", " \n\t ", false);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = body_json(r);
  EXPECT_EQ(v["name"].get<std::string>(), "Old");
  EXPECT_EQ(v["skipped_agents"], json::parse(R"(["clash"])").value());
  auto recs = records();
  // The four are free, same, kid and the live clash. The clash from the trash is dropped and named
  // in the answer.
  ASSERT_EQ(recs.size(), 4u);
  std::map<std::string, core::HarnessAgentRecord> by;
  for (auto& rec : recs) by[rec.name] = rec;
  EXPECT_EQ(by["free"].folder, old_folder);
  EXPECT_EQ(by["same"].folder, old_folder);
  EXPECT_EQ(by["clash"].folder, (dir / "ws/silos/Other").string());
  // The store does have an agent called clash, but not the one that was kid's parent. Keeping the
  // name would put kid under a stranger.
  EXPECT_FALSE(by["kid"].parent);
  EXPECT_TRUE(fs::exists(dir / "ws/silos/Old/notes.txt"));
  auto got = events.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "restored");
}

TEST_F(TrashRoutesTest, FailedRestorePutsTheStoreBack) {
  const std::string old_folder = (dir / "ws/silos/Old").string();
  auto id = trash_silo("Old", {agent("free", old_folder)});
  // Nothing moved: the store that did not exist is gone again.
  ops->restore_fails = trash::SiloTrashError::io("lock", "busy");
  // The store is written before the lifecycle is asked, so a failure has to undo it. There was no
  // store at the start, and undoing that means removing the file and not leaving an empty one.
  auto r = post("/api/silo/trash/" + id + "/restore", "", false);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(code(r), "trash_error");
  EXPECT_FALSE(store_text());
  // An existing store is written back as it was.
  write_store({agent("other", "/x")});
  auto before = store_text();
  r = post("/api/silo/trash/" + id + "/restore", R"({"name":"New"})", true);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(records(), std::vector<core::HarnessAgentRecord>{agent("other", "/x")});
  // A failed trash step may have moved files: the agents keep pointing at the target.
  ops->restore_fails =
      trash::SiloTrashError::make(trash::SiloTrashError::Kind::StepFailed, "workspace", "EXDEV");
  // This kind of failure keeps the new record: the store now has "other" and the restored "free".
  // Taking it out could leave files that have already moved without their agent.
  r = post("/api/silo/trash/" + id + "/restore", "", false);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(records().size(), 2u);
  // Without a lifecycle the answer keeps the form of these routes, with a code and a message,
  // unlike the plain text of start and stop.
  state.silo_ops.reset();
  auto none = management_handler(state);
  auto n =
      handle(rt, none, request(Method::post, "/api/silo/trash/" + id + "/restore", {bearer()}));
  EXPECT_EQ(n.body,
            R"({"error":"trash_error","message":"silo lifecycle operations not configured"})");
}

TEST_F(TrashRoutesTest, ClientThatHangsUpDoesNotStopTheRestore) {
  const std::string old_folder = (dir / "ws/silos/Old").string();
  auto id = trash_silo("Old", {agent("free", old_folder)});
  // The restore waits on the store lock, held here, so the request is parked inside its task.
  auto held = taluvo::testing::run(rt, [] { return core::store_lock().lock(); });
  base::CancellationToken hangup;
  auto req = std::make_shared<net::Request>(
      request(Method::post, "/api/silo/trash/" + id + "/restore", {bearer()}));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](net::Handler h, std::shared_ptr<net::Request> request_in, base::CancellationToken c,
              std::shared_ptr<std::atomic<bool>> done) -> base::Awaitable<void> {
    auto call = h(*request_in);
    auto r = co_await base::until_cancelled(c, std::move(call));
    if (r) *done = true;
  }(handler, req, hangup, answered));
  // The client has to be gone before the lock is released. The other way round, the restore could
  // finish and answer first, and the last check would fail.
  hangup.cancel();
  held.release();
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return fs::exists(dir / "ws/silos/Old/notes.txt"); }));
  EXPECT_TRUE(taluvo::testing::eventually([&] { return records().size() == 1; }));
  // The restore lets go of the store lock only when its last file step is done: taking it here
  // keeps the runtime alive until no blocking job of the task can still post to it.
  auto after = taluvo::testing::run(rt, [] { return core::store_lock().lock(); });
  // Checked after the second lock, when the restore is done, so the missing answer is due to the
  // client that hung up and not to a task that was still on its way.
  EXPECT_FALSE(answered->load());
}

// ---- channel binding guard --------------------------------------------------------------

TEST(ChannelBindingGuardTest, FileCases) {
  taluvo::testing::TempDir dir{"bindings"};
  // A complete WhatsApp binding for another silo. Rows append a line to it to test one key at a
  // time: `wacli_path` is accepted, while an unknown key makes the file invalid.
  const std::string ok_whatsapp =
      "account = \"me\"\nowner_jid = \"491701234567@s.whatsapp.net\"\nsilo = \"Other\"\n"
      "reply_marker = \">\"\nwebhook_port = 8080\nwebhook_secret_path = \"/hook\"\n";
  // `want` has three outcomes: an error, an empty value for "not bound", or the kind of binding
  // found. Google bindings are checked in file order up to the first match, so a blank field
  // before the match is an error and one after it is not reached. A port of 70000 doesn't fit the
  // 16 bits of a port and fails as a whole binding, whereas a short number or a relative path
  // fails in the field check with its own text.
  struct Row {
    std::string name;
    std::string google;
    std::string whatsapp;
    std::expected<std::optional<std::string>, std::string> want;
  } rows[] = {
      {"no files", "", "", std::optional<std::string>{}},
      {"google other case", "[[binding]]\nspace = \"s\"\nsilo = \"HELPER\"\nsubscription = \"x\"\n",
       "", std::optional<std::string>("google_chat_binding")},
      {"blank before match",
       "[[binding]]\nspace = \"s\"\nsilo = \"a\"\nsubscription = \" \"\n"
       "[[binding]]\nspace = \"s\"\nsilo = \"helper\"\nsubscription = \"x\"\n",
       "", std::unexpected(std::string("invalid Google Chat binding fields"))},
      {"blank after match",
       "[[binding]]\nspace = \"s\"\nsilo = \"helper\"\nsubscription = \"x\"\n"
       "[[binding]]\nspace = \"s\"\nsilo = \"a\"\nsubscription = \"\"\n",
       "", std::optional<std::string>("google_chat_binding")},
      {"no binding array", "title = \"x\"\n", "", std::optional<std::string>{}},
      {"broken toml", "[[binding", "",
       std::unexpected(std::string("invalid Google Chat bindings"))},
      {"whatsapp other silo", "", ok_whatsapp, std::optional<std::string>{}},
      {"whatsapp names it", "", ok_whatsapp + "wacli_path = \"/usr/bin/wacli\"\n",
       std::optional<std::string>{}},
      {"whatsapp extra key", "", ok_whatsapp + "extra = 1\n",
       std::unexpected(std::string("invalid WhatsApp binding"))},
      {"whatsapp port too big", "",
       "account = \"me\"\nowner_jid = \"491701234567@s.whatsapp.net\"\nsilo = \"x\"\n"
       "reply_marker = \">\"\nwebhook_port = 70000\nwebhook_secret_path = \"/hook\"\n",
       std::unexpected(std::string("invalid WhatsApp binding"))},
      {"five digit jid", "",
       "account = \"me\"\nowner_jid = \"12345@s.whatsapp.net\"\nsilo = \"x\"\n"
       "reply_marker = \">\"\nwebhook_port = 1\nwebhook_secret_path = \"/hook\"\n",
       std::unexpected(std::string("invalid WhatsApp binding fields"))},
      {"relative secret path", "",
       "account = \"me\"\nowner_jid = \"491701234567@s.whatsapp.net\"\nsilo = \"x\"\n"
       "reply_marker = \">\"\nwebhook_port = 1\nwebhook_secret_path = \"hook\"\n",
       std::unexpected(std::string("invalid WhatsApp binding fields"))},
      {"whatsapp binds helper", "",
       "account = \"me\"\nowner_jid = \"491701234567@s.whatsapp.net\"\nsilo = \"Helper\"\n"
       "reply_marker = \">\"\nwebhook_port = 1\nwebhook_secret_path = \"/hook\"\n",
       std::optional<std::string>("whatsapp_binding")},
  };
  for (const auto& row : rows) {
    // Both files are removed for each row, since an empty text means that the file must not exist.
    // Removing a file that isn't there is no error.
    fs::remove(dir / "google-chat-bindings.toml");
    fs::remove(dir / "whatsapp-bindings.toml");
    if (!row.google.empty()) std::ofstream(dir / "google-chat-bindings.toml") << row.google;
    if (!row.whatsapp.empty()) std::ofstream(dir / "whatsapp-bindings.toml") << row.whatsapp;
    EXPECT_EQ(routes::check_folder_bound(dir.path(), "helper"), row.want) << row.name;
  }
}

TEST(ChannelBindingGuardTest, OverridesDatabase) {
  taluvo::testing::TempDir dir{"bindings-db"};
  auto path = dir / "google-chat-silo-overrides.sqlite";
  {
    // Opening creates the database without any table. The guard must report that as an error that
    // names the table: taking it for "not bound" would let a rename through without knowing.
    auto db = base::sqlite::Connection::open(path);
    ASSERT_TRUE(db);
  }
  auto no_table = routes::check_folder_bound(dir.path(), "helper");
  ASSERT_FALSE(no_table);
  EXPECT_NE(no_table.error().find("silo_overrides"), std::string::npos) << no_table.error();
  {
    // The inner block closes this connection before the guard opens the file. The stored name is
    // in capitals, so the match has to ignore case.
    auto db = base::sqlite::Connection::open(path);
    ASSERT_TRUE(
        db->execute("CREATE TABLE silo_overrides (space TEXT, silo TEXT);"
                    "INSERT INTO silo_overrides VALUES ('s', 'HELPER');"));
  }
  using Bound = std::expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(routes::check_folder_bound(dir.path(), "helper"),
            Bound(std::optional<std::string>("google_chat_override")));
  // The table can be read and has no row for this silo, so the answer is an empty value and not an
  // error.
  EXPECT_EQ(routes::check_folder_bound(dir.path(), "other"), Bound(std::optional<std::string>{}));
}

// ---- rename -------------------------------------------------------------------------------

TEST_F(TrashRoutesTest, RenameRefusals) {
  silo("Helper");
  silo("Taken");
  fs::create_directories(dir / "data/silo_metadata/.creations");
  // A creation record takes up its name although no folder exists for it, so a rename must not
  // claim that name.
  std::ofstream(dir / "data/silo_metadata/.creations/leftover.json") << "{}";
  // A link in the silo directory also counts as taken, wherever it points.
  fs::create_directory_symlink("/tmp", dir / "ws/silos/linked");
  // A change of case alone counts as no change, because names are compared without regard to case.
  // The reserved name is refused as the source as well as the target. Folder ghost is missing, and
  // that is the one case here that gives 404.
  struct Row {
    std::string path, body;
    int status;
    std::string code, message;
  } rows[] = {
      {"helper", R"({"name":"HELPER"})", 400, "invalid_silo_name", "name is unchanged"},
      {"helper", R"({"name":"System"})", 400, "invalid_silo_name", "reserved Folder name"},
      {"system", R"({"name":"x"})", 400, "invalid_silo_name", "reserved Folder name"},
      {"helper", R"({"name":"taken"})", 409, "name_taken", "a silo named 'taken' already exists"},
      {"helper", R"({"name":"leftover"})", 409, "name_taken",
       "a silo named 'leftover' already exists"},
      {"helper", R"({"name":"linked"})", 409, "name_taken", "a silo named 'linked' already exists"},
      {"ghost", R"({"name":"x"})", 404, "silo_not_found", "Folder ghost not found"},
  };
  for (const auto& row : rows) {
    auto r = post("/api/silos/" + row.path + "/rename", row.body);
    EXPECT_EQ(r.status, row.status) << row.path << " " << row.body << " " << r.body;
    EXPECT_EQ(code(r), row.code) << r.body;
    EXPECT_EQ(message(r), row.message) << r.body;
  }
  // A missing name gives 400 with the code for an invalid name, not the 422 that the configuration
  // route gives for the same gap.
  auto no_name = post("/api/silos/helper/rename", "{}");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(code(no_name), "invalid_silo_name");
  EXPECT_TRUE(ops->calls.empty());
}

TEST_F(TrashRoutesTest, RenameRefusedWhileBoundOrAgentsRun) {
  auto folder = silo("Helper").string();
  write_store({agent("a1", folder), agent("a2", folder), agent("elsewhere", "/x")});
  auto terms = std::make_shared<FakeListing>();
  // t3 has finished and belongs to a1 as well. The message must name a1 just once, and for its
  // live terminal. The agent "elsewhere" has another folder and doesn't appear.
  terms->listing = std::vector<TerminalInfo>{{"t1", "live", folder, "", {{"agent", "a1"}}},
                                             {"t2", "live", folder, "", {{"agent", "a2"}}},
                                             {"t3", "finished", folder, "", {{"agent", "a1"}}}};
  state.terminal_backend = terms;
  auto h = management_handler(state);
  auto call = [&] {
    return handle(rt, h,
                  request(Method::post, "/api/silos/helper/rename", {bearer(), json_type()},
                          R"({"name":"Renamed"})"));
  };
  auto running = call();
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(message(running), "a1, a2 running; stop it first");
  // When the listing fails, nobody can tell whether agents are running, so the rename is refused
  // with 503 and not tried on a guess.
  terms->listing = std::unexpected(std::string("kc: connection refused"));
  auto down = call();
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(code(down), "terminal_backend_unavailable");
  // An empty list clears the way past the agent check, so the next refusal has to come from the
  // binding file.
  terms->listing = std::vector<TerminalInfo>{};
  std::ofstream(dir / "data/whatsapp-bindings.toml")
      << "account = \"me\"\nowner_jid = \"491701234567@s.whatsapp.net\"\nsilo = \"helper\"\n"
         "reply_marker = \">\"\nwebhook_port = 1\nwebhook_secret_path = \"/hook\"\n";
  auto bound = call();
  EXPECT_EQ(bound.status, 409);
  EXPECT_EQ(message(bound), "Helper is bound by whatsapp_binding");
  // Opening the file again truncates it, so the broken text replaces the binding. A binding file
  // that can't be parsed stops the rename with a 500 and is not read as "not bound".
  std::ofstream(dir / "data/whatsapp-bindings.toml") << "not toml [";
  auto unreadable = call();
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(code(unreadable), "rename_error");
  EXPECT_TRUE(ops->calls.empty());
}

TEST_F(TrashRoutesTest, RenameRepointsAgentsMovesSessionsAndAudits) {
  auto folder = silo("Helper").string();
  write_store({agent("a1", folder), agent("other", "/x")});
  // Two session folders for two outcomes. The first has a free target and simply moves. The one
  // under goose finds its target taken, so it goes to a hidden name made of the old and the new
  // name, and the folder already there is not overwritten.
  fs::create_directories(dir / "data/acp_sessions/Helper");
  fs::create_directories(dir / "data/acp_sessions/goose/Helper");
  fs::create_directories(dir / "data/acp_sessions/goose/Renamed");  // taken: moved aside
  auto events = state.harness_agent_events->subscribe();
  auto r = post("/api/silos/helper/rename", R"({"name":"Renamed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"old_name":"Helper","name":"Renamed","repointed_agents":["a1"]})");
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  // Only a1 pointed at the old folder, so its record alone changes. The order of the records stays
  // as it was written.
  EXPECT_EQ(recs[0].folder, (dir / "ws/silos/Renamed").string());
  EXPECT_EQ(recs[1].folder, "/x");
  EXPECT_TRUE(fs::exists(dir / "data/acp_sessions/Renamed"));
  EXPECT_FALSE(fs::exists(dir / "data/acp_sessions/Helper"));
  EXPECT_FALSE(fs::exists(dir / "data/acp_sessions/goose/Helper"));
  EXPECT_TRUE(fs::exists(dir / "data/acp_sessions/goose/.Helper.renamed-Renamed"));
  // A read-only open doesn't create the file, so success already shows that the route has written
  // the log.
  auto db = base::sqlite::Connection::open_read_only(dir / "data/approval-log.db");
  ASSERT_TRUE(db);
  auto row = db->prepare("SELECT silo, source, action_type, summary FROM activity");
  ASSERT_TRUE(row);
  // A failed step and an empty table both turn into false here, so the column checks run only on a
  // real row.
  ASSERT_TRUE(row->step().value_or(false));
  EXPECT_EQ(row->column_text(0), "Renamed");
  EXPECT_EQ(row->column_text(1), "management-server");
  EXPECT_EQ(row->column_text(2), "folder_renamed");
  EXPECT_EQ(row->column_text(3), R"({"old_name":"Helper","new_name":"Renamed"})");
  auto got = events.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "renamed");
}

TEST_F(TrashRoutesTest, FailedRenameRestoresTheStoreUnlessLeftMoved) {
  auto folder = silo("Helper").string();
  write_store({agent("a1", folder)});
  const auto before = store_text();
  // This error says that nothing was moved, so the store must be put back to the same bytes as
  // before.
  ops->rename_fails = SiloRenameError::failed_before_move("Helper", "workspace", "EBUSY");
  auto r = post("/api/silos/helper/rename", R"({"name":"Renamed"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(code(r), "rename_error");
  EXPECT_EQ(store_text(), before);
  // Built by hand as a step that failed with the move left in place. The agents must then keep the
  // new path, since the folder may already be there. The fake itself moves nothing here, so the
  // check is about the store alone.
  SiloRenameError left;
  left.kind = SiloRenameError::Kind::StepFailed;
  left.step = "metadata";
  left.error = "EIO";
  ops->rename_fails = left;
  r = post("/api/silos/helper/rename", R"({"name":"Renamed"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(records()[0].folder, (dir / "ws/silos/Renamed").string());
}

TEST_F(TrashRoutesTest, RenameWithoutAgentsWritesNoStore) {
  silo("Helper");
  auto r = post("/api/silos/helper/rename", R"({"name":"Renamed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_json(r)["repointed_agents"].size(), 0u);
  // With no agent to repoint there is no reason to write, and the route must not leave an empty
  // store file behind.
  EXPECT_FALSE(store_text());
}

}  // namespace
}  // namespace taluvo::management_server::testing
