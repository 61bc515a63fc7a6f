/*
 * Gives the ledger tests a database file in a temporary folder, a manual clock and a runtime that
 * runs each awaitable to its end. A test acts through a ChannelLedger from open() and then checks
 * or prepares the file with scalar() and exec(), which go around the ledger over a connection of
 * their own.
 */
#pragma once

#include <gtest/gtest.h>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_core::testing {

using namespace std::chrono_literals;
using Time = base::time::SystemTime;

inline Time at(std::int64_t unix_seconds) {
  return Time(std::chrono::seconds(unix_seconds));
}

// A ledger file in a private folder, a handle for source "whatsapp" and a raw connection for
// looking at what the operations wrote.
class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() : dir_("ledger"), rt_(2) {}

  // Throws when opening fails, because the fatal gtest assertions can't be used in a function that
  // returns a value.
  ChannelLedger open(std::string source = "whatsapp") {
    auto l = taluvo::testing::run(rt_, ChannelLedger::open(path(), std::move(source), clock_));
    if (!l) throw std::runtime_error(l.error().to_string());
    return std::move(*l);
  }
  std::filesystem::path path() const { return dir_ / "google-chat-ledger.sqlite"; }

  template <class T>
  T run(base::Awaitable<T> a) {
    return taluvo::testing::run(rt_, std::move(a));
  }

  // Foreign key checks are off, so a test can write rows the ledger's own operations would not
  // produce.
  base::sqlite::Connection raw() {
    base::sqlite::OpenOptions o;
    o.foreign_keys = false;
    auto c = base::sqlite::Connection::open(path(), o);
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }
  // One text or integer column of the first row of `query`; "NULL" for a null value.
  std::string scalar(std::string_view query) {
    auto c = raw();
    auto s = c.prepare(query);
    if (!s) return "error: " + s.error().message;
    auto row = s->step();
    if (!row || !*row) return "no row";
    return s->column_is_null(0) ? "NULL" : s->column_text(0);
  }
  void exec(std::string_view sql) {
    auto c = raw();
    auto r = c.execute(sql);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Stores a queued message and requires that it was new: a name used twice fails the test here.
  void insert(const ChannelLedger& l, std::string name, std::int64_t ingested = 100,
              std::string payload = "payload") {
    InboxRow row{std::move(name), "acct", "space", std::move(payload),
                 static_cast<std::uint64_t>(ingested)};
    auto r = l.insert_inbox_with_status(row, "queued", std::nullopt);
    ASSERT_TRUE(r && *r);
  }

  // Declared first and so destroyed last, after the runtime and the clock.
  taluvo::testing::TempDir dir_;
  taluvo::testing::StartedRuntime rt_;
  std::shared_ptr<base::time::ManualClock> clock_ = std::make_shared<base::time::ManualClock>();
};

}  // namespace taluvo::channel_core::testing
