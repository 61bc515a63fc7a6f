/*
 * Runs jobs on a shared SQLite connection from a coroutine and hands the outcome back to the
 * test's thread through a promise. The coroutine yields the final row count paired with whether
 * the first job ran on a different thread from the coroutine itself. Its completion handler
 * forwards either that pair or the exception, so a throw inside the coroutine surfaces at f.get().
 */
#include "taluvo/base/sqlite_async.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace taluvo::base;
using namespace taluvo::base::sqlite;

namespace {

TEST(SqliteAsync, RunsOnTheBlockingPoolOneCallAtATime) {
  taluvo::testing::TempDir tmp("taluvo-sqlite-async-");
  const fs::path db = tmp / "a.db";

  Runtime rt(2);
  rt.start();
  std::promise<std::pair<int, bool>> done;
  auto f = done.get_future();
  boost::asio::co_spawn(
      rt.context(),
      [&]() -> Awaitable<std::pair<int, bool>> {
        auto conn = co_await SharedConnection::open(db.parent_path() / db.filename());
        if (!conn) co_return std::pair{-1, false};
        const auto io_thread = std::this_thread::get_id();
        bool off_io = co_await conn->run([&](Connection& c) {
          (void)c.apply_schema("CREATE TABLE IF NOT EXISTS n (v INTEGER)");
          return std::this_thread::get_id() != io_thread;
        });
        // Each call runs under the connection's lock on a pool thread.
        for (int i = 0; i < 8; ++i) {
          co_await conn->run([i](Connection& c) {
            auto tx = c.begin(TransactionKind::Immediate);
            (void)c.execute("INSERT INTO n VALUES (" + std::to_string(i) + ")");
            (void)tx->commit();
          });
        }
        int count = co_await conn->run([](Connection& c) {
          auto st = c.prepare("SELECT count(*) FROM n");
          // A failed prepare or step gives -1, which can't be confused with a real count; eight
          // committed inserts, 0 to 7, give 8.
          return st && st->step().value_or(false) ? static_cast<int>(st->column_int64(0)) : -1;
        });
        co_return std::pair{count, off_io};
      },
      [&](std::exception_ptr e, std::pair<int, bool> v) {
        if (e) {
          done.set_exception(e);
        } else {
          done.set_value(v);
        }
      });
  // The bounded wait turns a stuck coroutine into a test failure, where f.get() alone would block
  // forever.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto [count, off_io] = f.get();
  EXPECT_EQ(count, 8);
  EXPECT_TRUE(off_io);
}

}  // namespace
