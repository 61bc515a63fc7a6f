// The layout document routes: optimistic replacement, the value size limit and JSON errors.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "taluvo/base/json.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

// Checks that the layout document changes only for a writer who names its current version, and
// that it is never left half written. The route tests send GET and PUT through one handler over a
// temporary data folder. The later tests leave HTTP out and work on the document file itself,
// first with several stores racing on it and then with a child process killed while it writes.
// Version 0 stands for no document yet, and each accepted write adds one.
class LayoutRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-layout-routes"};
  ManagementState state = make_state(dir.path());
  net::Handler handler = management_handler(state);
  net::Response send(Method m, std::string body = {}) {
    return handle(rt, handler,
                  request(m, "/api/layout-doc", {bearer(), json_type()}, std::move(body)));
  }
};

TEST_F(LayoutRoutesTest, OptimisticReplacement) {
  EXPECT_EQ(send(Method::get).body, R"({"value":null,"version":0})");
  // Naming version 0 claims that no document exists, which is true here, so the write makes
  // version 1. The unknown field "extra" is ignored.
  EXPECT_EQ(send(Method::put, R"({"value":{"a":1},"version":0,"extra":true})").body,
            R"({"version":1})");
  // The value equals the stored one, yet the old version alone makes it a conflict. The answer
  // carries the current document, so the client can merge without another GET.
  auto stale = send(Method::put, R"({"value":{"a":1},"version":0})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(
      stale.body,
      R"({"error":"conflict","message":"document \"taluvo-layout\" is at version 1, not 0","value":{"a":1},"version":1})");
  EXPECT_EQ(send(Method::get).body, R"({"value":{"a":1},"version":1})");
}

TEST_F(LayoutRoutesTest, ValueSizeLimitIsExact) {
  // {"v":"..."} of exactly 1 MiB of compact JSON.
  std::string filler(1048576 - 8, 'x');
  std::string value = R"({"v":")" + filler + R"("})";
  ASSERT_EQ(value.size(), 1048576u);
  EXPECT_EQ(send(Method::put, R"({"value":)" + value + R"(,"version":0})").status, 200);
  // One more x makes 1048577 bytes. The version is the right one, so only the size can be the
  // reason to refuse.
  auto over = send(Method::put, R"({"value":{"v":")" + filler + R"(x"},"version":1})");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(
      over.body,
      R"({"error":"payload_too_large","message":"layout document exceeds 1048576 bytes of JSON"})");
}

TEST_F(LayoutRoutesTest, RefusalsAreJson) {
  auto missing = send(Method::put, R"({"value":1})");
  EXPECT_EQ(missing.status, 400);
  auto v = *base::json::parse(missing.body);
  EXPECT_EQ(v["error"], "invalid_request");
  EXPECT_NE(v["message"].get<std::string>().find("missing field `version`"), std::string::npos);
  // Valid JSON, but without the document's fields. Both methods must report it as corrupt, and the
  // PUT must not write over it, as the last check shows.
  std::ofstream(dir / "data/layout-doc.json") << "{}";
  for (auto m : {Method::get, Method::put}) {
    auto r = send(m, R"({"value":1,"version":0})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ((*base::json::parse(r.body))["error"], "layout_doc_corrupt");
  }
  EXPECT_EQ(taluvo::testing::read_file(dir / "data/layout-doc.json"), "{}");
}

// Writers with their own stores (as two processes have) on one file: the lock file orders
// them, so of the writers of one version exactly one wins and the rest see its document. Locks
// on separately opened lock files conflict within a process exactly as across processes.
TEST(LayoutAcrossStoresTest, OneVersionOneWinnerNoLostUpdate) {
  taluvo::testing::StartedRuntime rt{4};
  taluvo::testing::TempDir dir{"mgmt-layout-procs"};
  auto path = dir / "layout-doc.json";
  constexpr int writers = 8;
  std::vector<std::unique_ptr<LayoutDocStore>> stores;
  for (int i = 0; i < writers; ++i)
    stores.push_back(std::make_unique<LayoutDocStore>(path, std::filesystem::path{}));
  // An error of another kind adds to neither counter, so the two totals below would no longer
  // account for all eight writers.
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      // The value differs for each writer, but all of them name version 0. The first to get the
      // lock makes version 1, and the other seven then find their version out of date.
      auto value = base::json::Value(i);
      auto r = taluvo::testing::run(rt, [&] { return stores[i]->put(value, 0); });
      if (r)
        ++won;
      else if (r.error().kind == LayoutDocError::Kind::Conflict)
        ++conflicts;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), writers - 1);
  auto doc = base::json::read<LayoutDoc>(taluvo::testing::read_file(path));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 1u);
}

// A writer killed at any point leaves the old document or the new one, never a mix.
TEST(LayoutAcrossProcessesTest, KilledWriterLeavesAWholeDocument) {
  taluvo::testing::TempDir dir{"mgmt-layout-kill"};
  auto path = dir / "layout-doc.json";
  ASSERT_TRUE(write_doc(path, LayoutDoc{base::json::Value("old"), 1}));
  for (int round = 0; round < 5; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    // The child never leaves this branch. It reports over the pipe and then writes without end
    // until it is killed, so it cannot run on into the rest of the test.
    if (pid == 0) {
      ::close(pipefd[0]);
      (void)::write(pipefd[1], "x", 1);
      for (std::uint64_t v = 1;; ++v)
        (void)write_doc(path, LayoutDoc{base::json::Value(std::string(4096, 'n')), v});
    }
    ::close(pipefd[1]);
    char c;
    // Waits until the child is running, so the kill falls near its writes. The parent has closed
    // its own write end, so a child that died early gives end of file here and not an endless
    // wait.
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    ::close(pipefd[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for by now, so nothing is still writing while the file is read.
    auto doc = base::json::read<LayoutDoc>(taluvo::testing::read_file(path));
    ASSERT_TRUE(doc) << "round " << round;
    // Either document may be found: "old" lasts only until some round completes a write, and later
    // rounds then start from the long value.
    EXPECT_TRUE(doc->value == base::json::Value("old") ||
                doc->value == base::json::Value(std::string(4096, 'n')));
  }
}

}  // namespace
}  // namespace taluvo::management_server::testing
