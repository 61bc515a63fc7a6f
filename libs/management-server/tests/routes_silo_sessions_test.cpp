// Session history routes over a lifecycle fake.

#include <gtest/gtest.h>

#include "../src/routes.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

class HistoryOps : public RefusingOps {
 public:
  std::optional<SessionHistoryError> list_fails;
  std::optional<std::size_t> asked_limit;
  std::optional<std::string> thread;
  std::vector<std::string> calls;

  base::Awaitable<std::expected<std::vector<SessionSummary>, SessionHistoryError>> list_sessions(
      const SiloId& silo) override {
    calls.push_back("list " + silo.as_str());
    if (list_fails) co_return std::unexpected(*list_fails);
    SessionSummary a;
    a.id = "s1";
    a.title = "First";
    a.updated_at = "2026-01-01T00:00:00Z";
    co_return std::vector<SessionSummary>{a};
  }
  base::Awaitable<std::expected<SessionTranscript, SessionHistoryError>> session_transcript(
      const SiloId&, std::string_view id, std::size_t limit) override {
    asked_limit = limit;
    SessionTranscript t;
    t.id = std::string(id);
    co_return t;
  }
  base::Awaitable<std::expected<std::optional<std::string>, SessionHistoryError>> thread_session(
      const SiloId&, std::string_view) override {
    co_return thread;
  }
};

class SessionRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-sessions"};
  std::shared_ptr<HistoryOps> ops = std::make_shared<HistoryOps>();
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    s.silo_ops = ops;
    std::filesystem::create_directories(dir / "ws/silos/Helper");
    return s;
  }();
  net::Handler handler = management_handler(state);
  net::Response get(std::string path) {
    return handle(rt, handler, request(Method::get, std::move(path), {bearer()}));
  }
};

TEST(SessionFailureTest, Mapping) {
  using K = core::SessionHistoryError::Kind;
  struct Row {
    core::SessionHistoryError e;
    int status;
    std::string body;
  } rows[] = {{{K::Unavailable, {}}, 501, "history unavailable"},
              {{K::SiloStopped, {}}, 409, "Silo is stopped"},
              {{K::UnknownSilo, {}}, 404, "Unknown silo"},
              {{K::UnknownSession, {}}, 404, "Unknown session"},
              {{K::Failed, "goose export failed"}, 500, "goose export failed"}};
  for (const auto& row : rows)
    EXPECT_EQ(routes::session_failure(row.e), std::make_pair(row.status, row.body));
}

TEST_F(SessionRoutesTest, ListResolvesTheStoredSpelling) {
  auto r = get("/api/silos/helper/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"id\":\"s1\""), std::string::npos) << r.body;
  EXPECT_EQ(ops->calls.back(), "list Helper");
  ops->list_fails = core::SessionHistoryError{core::SessionHistoryError::Kind::SiloStopped, {}};
  auto stopped = get("/api/silos/helper/sessions");
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.body, "Silo is stopped");
  auto bad = get("/api/silos/..%2Fx/sessions");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, "Unknown silo");
}

TEST_F(SessionRoutesTest, TranscriptLimitAndUnknownSession) {
  struct Row {
    std::string query;
    int status;
    std::optional<std::size_t> limit;
  } rows[] = {{"", 200, 200},
              {"?tail=10000", 200, 4096},
              {"?tail=0", 200, 0},
              {"?tail=7&x=1", 200, 7},
              {"?tail=abc", 400, std::nullopt}};
  for (const auto& row : rows) {
    ops->asked_limit.reset();
    auto r = get("/api/silos/helper/sessions/s1" + row.query);
    EXPECT_EQ(r.status, row.status) << row.query << " " << r.body;
    EXPECT_EQ(ops->asked_limit, row.limit) << row.query;
  }
  auto unknown = get("/api/silos/helper/sessions/zz");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown session");
  EXPECT_FALSE(ops->asked_limit);
}

TEST_F(SessionRoutesTest, ThreadSession) {
  auto none = get("/api/silos/helper/chat/threads/t1/session");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Unknown session");
  ops->thread = "s9";
  EXPECT_EQ(get("/api/silos/helper/chat/threads/t1/session").body, R"({"session_id":"s9"})");
  EXPECT_EQ(get("/api/silos/..%2Fx/chat/threads/t1/session").body, "Unknown session");
  state.silo_ops.reset();
  auto h = management_handler(state);
  auto r = handle(rt, h, request(Method::get, "/api/silos/helper/sessions", {bearer()}));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "history unavailable");
}

}  // namespace
}  // namespace taluvo::management_server::testing
