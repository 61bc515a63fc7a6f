/*
 * Exercises a SQLite connection wrapper against real database files in a temporary directory held
 * by the fixture. GoogleTest builds a new fixture object for each test, so tests share no data,
 * while connections opened within one test share the same file. The tests use that sharing to see
 * what outlives a connection, what a second opening changes and how two connections compete for
 * the write lock.
 */
#include "taluvo/base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace taluvo::base;
using namespace taluvo::base::sqlite;

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { db_path_ = dir_ / "test.db"; }

  // On failure this records a non-fatal error and returns a default-constructed Connection, so the
  // calling test carries on. The streamed c.error() is evaluated only when the expectation fails,
  // so it is not read from a successful result.
  Connection open(OpenOptions o = {}) {
    auto c = Connection::open(db_path_, o);
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? std::move(*c) : Connection();
  }
  // Reads the first column of the first row. A statement that fails or yields no row marks the
  // test failed and gives -1, so callers can compare the result directly.
  static std::int64_t scalar(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error().to_string();
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->column_int64(0) : -1;
  }

  // Members are initialised in declaration order, so tmp_ must stay above dir_, which reads its
  // path.
  taluvo::testing::TempDir tmp_{"taluvo-sqlite-"};
  const fs::path dir_ = tmp_.path();
  fs::path db_path_;
};

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS records (name TEXT PRIMARY KEY, pid INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS parts (id INTEGER PRIMARY KEY,"
    " record TEXT NOT NULL REFERENCES records(name) ON DELETE CASCADE);";

TEST_F(SqliteTest, OpenAppliesJournalSynchronousBusyTimeoutAndForeignKeys) {
  struct Case {
    Synchronous level;
    int pragma_value;
  };
  // Each level gets its own connection because SQLite keeps synchronous, busy_timeout and
  // foreign_keys per connection; only WAL mode is stored in the file.
  for (const Case& c : {Case{Synchronous::Off, 0}, Case{Synchronous::Normal, 1},
                        Case{Synchronous::Full, 2}, Case{Synchronous::Extra, 3}}) {
    OpenOptions o;
    o.synchronous = c.level;
    o.busy_timeout = 1234ms;
    Connection db = open(o);
    auto mode = db.journal_mode();
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, "wal");
    EXPECT_EQ(scalar(db, "PRAGMA synchronous"), c.pragma_value);
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 1234);
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  }
}

TEST_F(SqliteTest, SchemaIsIdempotentAndForeignKeysAreEnforced) {
  Connection db = open();
  ASSERT_TRUE(db.apply_schema(kSchema));
  ASSERT_TRUE(db.apply_schema(kSchema)) << "IF NOT EXISTS schema applies twice";
  // No record is named 'nobody', so only the foreign key can refuse this row. SQLite normally
  // leaves that check off until a connection turns it on.
  auto bad = db.execute("INSERT INTO parts (record) VALUES ('nobody')");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_CONSTRAINT);
  EXPECT_NE(bad.error().to_string().find("FOREIGN KEY constraint failed"), std::string::npos)
      << bad.error().to_string();
}

TEST_F(SqliteTest, AddColumnMigrationIsIdempotent) {
  {
    Connection db = open();
    ASSERT_TRUE(db.apply_schema(kSchema));
    ASSERT_TRUE(db.execute("INSERT INTO records VALUES ('old', 7)"));
  }
  for (int pass = 0; pass < 2; ++pass) {
    Connection db = open();  // every open migrates again, as applications do
    ASSERT_TRUE(db.apply_schema(kSchema));
    // kSchema lacks boot_time and IF NOT EXISTS leaves an existing table alone, so pass 0 adds the
    // column and returns true, while pass 1 finds it and returns false. SQLite accepts a new NOT
    // NULL column only with a non-null default, which is also why the 'old' row reads 0.
    auto added = db.add_column_if_missing("records", "boot_time", "INTEGER NOT NULL DEFAULT 0");
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(*added, pass == 0);
    auto cols = db.column_names("records");
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, (std::vector<std::string>{"name", "pid", "boot_time"}));
    EXPECT_EQ(scalar(db, "SELECT boot_time FROM records WHERE name = 'old'"), 0);
  }
  Connection db = open();
  auto missing_table = db.add_column_if_missing("nope", "x", "INTEGER");
  EXPECT_FALSE(missing_table);
}

TEST_F(SqliteTest, ReadOnlyConnectionRefusesWrites) {
  {
    Connection db = open();
    ASSERT_TRUE(db.apply_schema(kSchema));
    ASSERT_TRUE(db.execute("INSERT INTO records VALUES ('a', 1)"));
  }
  auto ro = Connection::open_read_only(db_path_);
  ASSERT_TRUE(ro) << ro.error().to_string();
  EXPECT_TRUE(ro->read_only());
  EXPECT_EQ(scalar(*ro, "SELECT count(*) FROM records"), 1);
  for (const char* sql :
       {"INSERT INTO records VALUES ('b', 2)", "DELETE FROM records", "CREATE TABLE t (x)"}) {
    auto w = ro->execute(sql);
    ASSERT_FALSE(w) << sql;
    EXPECT_FALSE(w.error().message.empty());
    EXPECT_NE(w.error().to_string().find(sql), std::string::npos);
  }
  EXPECT_EQ(scalar(*ro, "SELECT count(*) FROM records"), 1);

  auto missing = Connection::open_read_only(dir_ / "absent.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db")) << "read-only open creates nothing";
}

TEST_F(SqliteTest, BoundValuesNeverChangeTheStatement) {
  Connection db = open();
  ASSERT_TRUE(db.apply_schema(kSchema));
  const std::string hostile = "x'); DROP TABLE records; --";
  auto ins = db.prepare("INSERT INTO records (name, pid) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind_all(hostile, std::int64_t{42}));
  ASSERT_TRUE(ins->run());
  // SQLite refuses new bindings on a statement that has been stepped until it is reset.
  ASSERT_TRUE(ins->reset());
  // The empty optional binds as NULL, so binding succeeds and the failure comes only when the
  // statement runs.
  ASSERT_TRUE(ins->bind_all(std::string("second"), std::optional<std::int64_t>{}).has_value());
  auto null_pid = ins->run();
  ASSERT_FALSE(null_pid) << "NOT NULL holds for a bound null";
  EXPECT_EQ(null_pid.error().code, SQLITE_CONSTRAINT);

  auto sel = db.prepare("SELECT name, pid FROM records");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_text(0), hostile);
  EXPECT_EQ(sel->column_int64(1), 42);
  // A successful step holding false means the rows have run out, which also shows that the refused
  // second insert left nothing behind.
  row = sel->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection db = open();
  ASSERT_TRUE(db.apply_schema(kSchema));
  {
    // The transaction object leaves scope without a commit, and its destruction undoes the insert,
    // so the count below is 0.
    auto tx = db.begin(TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO records VALUES ('dropped', 1)"));
  }
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM records"), 0);
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO records VALUES ('kept', 1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM records"), 1);
  // A moved connection keeps its transaction's handle valid.
  auto tx = db.begin();
  ASSERT_TRUE(tx);
  Connection moved = std::move(db);
  ASSERT_TRUE(moved.execute("INSERT INTO records VALUES ('after move', 1)"));
  // Rolling back through the handle obtained before the move must undo the insert made through the
  // new connection, leaving only 'kept'.
  tx->rollback();
  EXPECT_EQ(scalar(moved, "SELECT count(*) FROM records"), 1);
}

TEST_F(SqliteTest, BusyWriterGetsAnErrorAfterTheTimeout) {
  Connection holder = open();
  ASSERT_TRUE(holder.apply_schema(kSchema));
  OpenOptions o;
  o.busy_timeout = 100ms;
  Connection waiter = open(o);
  // Immediate takes the write lock at once. A deferred transaction would hold no lock before its
  // first statement, and the waiter's insert would go through.
  auto tx = holder.begin(TransactionKind::Immediate);
  ASSERT_TRUE(tx);
  auto w = waiter.execute("INSERT INTO records VALUES ('w', 1)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, SQLITE_BUSY);
  ASSERT_TRUE(tx->commit());
  // The same statement succeeds once the lock is released, so the earlier refusal came from the
  // lock and not from the SQL.
  EXPECT_TRUE(waiter.execute("INSERT INTO records VALUES ('w', 1)"));
}

}  // namespace
