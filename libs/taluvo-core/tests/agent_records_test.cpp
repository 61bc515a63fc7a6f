/*
 * Exercises the agent store, a JSON file in a workspace directory, through its synchronous and
 * coroutine functions, along with the store lock and the naming of child agents. Most store tests
 * put a file in place, call one operation and then inspect both the result and what is left on
 * disk. Coroutines are driven to completion on one shared runtime by run(). The lock test uses the
 * lock returned by store_lock() and must leave it free when it ends.
 */
#include "taluvo/core/records/agent_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "taluvo/base/async.hpp"
#include "taluvo/testing/run.hpp"
#include "test_support.hpp"

namespace core = taluvo::core;
namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

namespace {

// The shared runtime outlives every test: a blocking-pool job may still hold work on the
// executor for a moment after its result was delivered.
taluvo::base::Runtime& runtime() {
  return taluvo::testing::shared_runtime();
}

template <class T>
T run(taluvo::base::Awaitable<T> a) {
  return taluvo::testing::run(runtime(), std::move(a));
}

// Everything except name and parent is fixed, so tests tell records apart by those two alone.
core::HarnessAgentRecord rec(std::string name, std::optional<std::string> parent = {}) {
  return {std::move(parent), std::move(name), core::TerminalProgram::Codex, "/w/proj", 1700};
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no store file.
class AgentStore : public ::testing::Test {
 protected:
  fs::path store() const { return dir_.path() / "harness-agents.json"; }
  const fs::path& ws() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(AgentStore, SerializedFormIsPrettyAndOmitsAbsentParent) {
  // One record without a parent and one with it, to show that the key is dropped rather than
  // written as null.
  core::StoreDocument doc{3, {rec("a"), rec("b", "a")}};
  EXPECT_EQ(
      core::serialize_store(doc),
      "{\n  \"version\": 3,\n  \"agents\": [\n    {\n      \"name\": \"a\",\n"
      "      \"harness\": \"codex\",\n      \"folder\": \"/w/proj\",\n"
      "      \"created_at_ms\": 1700\n    },\n    {\n      \"parent\": \"a\",\n"
      "      \"name\": \"b\",\n      \"harness\": \"codex\",\n      \"folder\": \"/w/proj\",\n"
      "      \"created_at_ms\": 1700\n    }\n  ]\n}");
  EXPECT_EQ(core::serialize_store(core::StoreDocument{}),
            "{\n  \"version\": 1,\n  \"agents\": []\n}");
  EXPECT_EQ(core::record_to_json(rec("a")),
            R"({"name":"a","harness":"codex","folder":"/w/proj","created_at_ms":1700})");
  auto back = core::record_from_value(core::record_to_value(rec("b", "a")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec("b", "a"));
  auto parsed = core::parse_store(core::serialize_store(doc));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, doc);
}

TEST_F(AgentStore, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: readable
  };
  // Unknown fields and a null parent are accepted. Columns point at the character where the
  // problem was noticed: the closing brace of the record for a missing field (67), the closing
  // quote of "vim" for the bad variant (50), and the closing quote of the second key for the
  // duplicate (22).
  const Case cases[] = {
      {R"({"version":1,"agents":[{"name":"a","harness":"goose","folder":"/f","created_at_ms":1}]})",
       nullptr},
      {R"({"version":1,"agents":[{"parent":null,"name":"a","harness":"goose","folder":"/f","created_at_ms":1,"extra":[1]}],"more":{}})",
       nullptr},
      {R"({"version":1,"agents":[{"name":"a","harness":"goose","folder":"/f"}]})",
       "agents[0]: missing field `created_at_ms` at line 1 column 67"},
      {R"({"version":1,"agents":[{"name":"a","harness":"vim","folder":"/f","created_at_ms":1}]})",
       "agents[0].harness: unknown variant `vim`, expected one of `claude_code`, `codex`, "
       "`antigravity`, `goose`, `copilot` at line 1 column 50"},
      {R"({"version":1,"version":1,"agents":[]})", "duplicate field `version` at line 1 column 22"},
      {R"({"agents":[]})", "missing field `version` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    write_file(store(), c.text);
    auto r = core::read_store_sync(ws());
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), core::IoErrorKind::InvalidData);
    // The store's own error is checked by kind only, so the text is parsed again directly to
    // compare the detailed message and path.
    auto detail =
        taluvo::base::json::read<core::StoreDocument>(c.text).error().to_string_with_path();
    EXPECT_EQ(detail, c.error);
  }
}

TEST_F(AgentStore, MissingStoreIsEmptyVersionOne) {
  // An absent file is not an error: it reads as a default document, and removing it below succeeds
  // as well.
  EXPECT_EQ(core::read_store_sync(ws()).value(), core::StoreDocument{});
  EXPECT_EQ(run(core::load_store(ws())).value(), core::StoreDocument{});
  EXPECT_TRUE(run(core::list_records(ws()))->empty());
  EXPECT_FALSE(run(core::store_exists(ws())).value());
  EXPECT_TRUE(run(core::remove_store(ws())));
}

TEST_F(AgentStore, UpsertReplacesByNameSortsAndKeepsVersion) {
  // Version 7 differs from the default of 1, so the check below proves that upserts carry the
  // stored version over.
  write_file(
      store(),
      R"({"version":7,"agents":[{"name":"b","harness":"goose","folder":"/f","created_at_ms":1}]})");
  ASSERT_TRUE(core::upsert_record_sync(ws(), rec("a-1")));
  ASSERT_TRUE(core::upsert_record_sync(ws(), rec("a")));
  ASSERT_TRUE(core::upsert_record_sync(ws(), rec("b", "other-parent")));
  auto doc = core::read_store_sync(ws()).value();
  EXPECT_EQ(doc.version, 7u);
  std::vector<std::string> names;
  for (const auto& r : doc.agents) names.push_back(r.name);
  // "a-1" was inserted before "a", so this order comes from sorting; a name sorts ahead of longer
  // names that begin with it.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-1", "b"}));
  EXPECT_EQ(doc.agents[2].parent, "other-parent");
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(ws()))
    EXPECT_EQ(e.path().filename(), "harness-agents.json");
}

TEST_F(AgentStore, UntrustedFilesAreRefusedWithoutBlocking) {
  const std::string valid = R"({"version":1,"agents":[]})";
  // The link target holds a valid store, so the refusal can only come from the link itself and not
  // from the content.
  write_file(ws() / "target.json", valid);

  fs::create_symlink(ws() / "target.json", store());
  auto linked = core::read_store_sync(ws());
  ASSERT_FALSE(linked);
  // ELOOP is what POSIX open reports when it is told not to follow a symbolic link and the last
  // path component is one.
  EXPECT_EQ(linked.error().os_code(), ELOOP);
  EXPECT_FALSE(run(core::load_store(ws())));
  EXPECT_TRUE(run(core::store_exists(ws())).value());  // a dangling or live link exists
  // A corrupt store is never overwritten by an upsert or a replace.
  EXPECT_FALSE(core::upsert_record_sync(ws(), rec("a")));
  EXPECT_FALSE(run(core::replace_records(ws(), {rec("a")})));
  EXPECT_TRUE(fs::is_symlink(store()));
  fs::remove(store());

  // A plain open of a FIFO for reading waits until a writer appears. No writer ever comes here, so
  // a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  auto fifo = core::read_store_sync(ws());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), "not a bounded regular file");
  fs::remove(store());

  fs::create_directory(store());
  EXPECT_EQ(core::read_store_sync(ws()).error().to_string(), "not a bounded regular file");
  fs::remove(store());

  // Valid JSON followed by spaces still parses, so size alone decides the outcome. One byte over
  // the limit is refused; after pop_back the file is exactly at the limit and is accepted.
  std::string big(core::STORE_SIZE_LIMIT + 1, ' ');
  big.replace(0, valid.size(), valid);
  write_file(store(), big);
  EXPECT_EQ(core::read_store_sync(ws()).error().to_string(), "not a bounded regular file");
  EXPECT_FALSE(run(core::load_store(ws())));
  big.pop_back();
  write_file(store(), big);
  EXPECT_TRUE(core::read_store_sync(ws()));
}

TEST_F(AgentStore, UpsertRefusesOversizeDocument) {
  core::HarnessAgentRecord huge = rec("a");
  // The folder alone fills the limit, so the surrounding JSON is certain to push the document past
  // it.
  huge.folder = std::string(core::STORE_SIZE_LIMIT, 'x');
  auto r = core::upsert_record_sync(ws(), huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "store exceeds size limit");
  // The size is checked before anything appears at the store path, so a refused write leaves no
  // file behind.
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(run(core::save_store(ws(), core::StoreDocument{1, {huge}})).error().to_string(),
            "store exceeds size limit");
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(AgentStore, AsyncSaveReplaceAndRemove) {
  write_file(store(), R"({"version":7,"agents":[]})");
  // The input is unsorted and repeats "a". Replace sorts by name but, unlike upsert, does not
  // merge records that share one.
  ASSERT_TRUE(run(core::replace_records(ws(), {rec("b"), rec("a", "x"), rec("a", "y")})));
  auto doc = run(core::load_store(ws())).value();
  EXPECT_EQ(doc.version, 7u);
  ASSERT_EQ(doc.agents.size(), 3u);
  // Stable: duplicates given by the caller keep their order.
  EXPECT_EQ(doc.agents[0].parent, "x");
  EXPECT_EQ(doc.agents[1].parent, "y");
  EXPECT_EQ(doc.agents[2].name, "b");
  EXPECT_EQ(read_file(store()), core::serialize_store(doc));

  // Replace keeps the stored version, as shown above, so it depends on the old document being
  // readable. When that fails, the file must stay byte for byte as it was.
  write_file(store(), "{not json");
  EXPECT_FALSE(run(core::replace_records(ws(), {rec("a")})));
  EXPECT_EQ(read_file(store()), "{not json");

  ASSERT_TRUE(run(core::remove_store(ws())));
  EXPECT_FALSE(fs::exists(store()));
  // Neither "new" nor "new/ws" exists yet, so saving has to create the missing directories.
  ASSERT_TRUE(run(core::save_store(ws() / "new" / "ws", core::StoreDocument{2, {rec("z")}})));
  EXPECT_EQ(run(core::list_records(ws() / "new" / "ws"))->at(0).name, "z");
}

TEST(StoreLock, ExcludesAndHandsOver) {
  auto& lock = core::store_lock();
  auto held = lock.try_lock();
  ASSERT_TRUE(held.owns());
  // A failed try returns a guard that owns nothing, so dropping it must not free the lock that is
  // held above.
  EXPECT_FALSE(lock.try_lock().owns());
  auto waiter = boost::asio::co_spawn(
      runtime().executor(),
      // A parameter, not a capture: the lambda is gone before the coroutine runs.
      [](std::remove_reference_t<decltype(lock)>& l) -> taluvo::base::Awaitable<bool> {
        auto g = co_await l.lock();
        co_return g.owns();
      }(lock),
      boost::asio::use_future);
  // A timeout shows that the waiter is still suspended. The lock is released only after this, so
  // the waiter's later success is a real handover.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.release();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(lock.try_lock().owns());
}

TEST(DefaultChildName, Rule) {
  // The check returns nullopt when a name is free, and a message when it is not.
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  std::set<std::string> taken = {"planner-claude-1"};
  auto in_set = [&](std::string_view n) -> std::optional<std::string> {
    if (taken.contains(std::string(n)))
      return "An agent called " + std::string(n) + " already exists.";
    return std::nullopt;
  };
  // The name is the lower-cased parent, the program and a counter that starts at 1 and moves on
  // while the check objects.
  EXPECT_EQ(core::default_child_name("Planner", "claude", none), "planner-claude-1");
  EXPECT_EQ(core::default_child_name("Planner", "claude", in_set), "planner-claude-2");
  // The suffix "-codex-1" takes 8 of the 64 characters, so the parent is cut to 56.
  auto long70 = core::default_child_name(std::string(70, 'p'), "codex", none).value();
  EXPECT_EQ(long70, std::string(56, 'p') + "-codex-1");
  EXPECT_EQ(long70.size(), 64u);
  // A space is not allowed in agent names, so the whole parent is swapped for "agent" instead of
  // being repaired; an empty parent is treated the same way.
  EXPECT_EQ(core::default_child_name("my agent", "goose", none), "agent-goose-1");
  EXPECT_EQ(core::default_child_name("", "codex", none), "agent-codex-1");
  // A cut inside "é" backs off to the character boundary instead of splitting it.
  EXPECT_EQ(core::default_child_name(std::string(55, 'p') + "é", "codex", none),
            std::string(55, 'p') + "-codex-1");
  // Here "é" is at the front and survives the cut, so the parent is still invalid and "agent"
  // takes its place.
  EXPECT_EQ(core::default_child_name("é" + std::string(60, 'p'), "codex", none), "agent-codex-1");
  // A check that calls everything taken no longer spins forever.
  auto all = [](std::string_view) -> std::optional<std::string> { return "taken"; };
  EXPECT_EQ(core::default_child_name("p", "codex", all), std::nullopt);
}

}  // namespace
