// The upload loop against a loopback fake of the cloud endpoint that records every PUT and
// answers by the status named at the start of the file name.

#include <gtest/gtest.h>
#include <sys/time.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <future>

#include "taluvo/base/log.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/observability/telemetry_sync.hpp"
#include "taluvo/testing/run.hpp"
#include "test_support.hpp"

namespace taluvo::observability::telemetry_sync {
namespace {

using namespace observability::testing;

// Unpacks an uploaded body so that tests can compare it with the file's own bytes. The loop goes
// on while inflate returns Z_OK; the end of the stream or an error stops it, so empty or cut-off
// input gives whatever was unpacked by then instead of a failure.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 32 makes zlib detect a gzip or a zlib header by
  // itself.
  inflateInit2(&zs, 15 + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the part of buf left unused: with 65000 bytes still free, 536 are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

// One recorded request. The query is kept as it arrived, still percent-encoded, while the body is
// stored unpacked.
struct Put {
  std::string query, authorization, content_type, body;
};

// Reads token anew on each call, so a test can change it between passes. An empty token is
// returned as a successful answer without a value, not as an error.
class FakeTokens : public core::CloudTokenProvider {
 public:
  std::optional<std::string> token = "tok";
  int cleared = 0;
  base::Awaitable<std::expected<std::optional<std::string>, core::CloudTokenError>> get_token()
      override {
    co_return token;
  }
  base::Awaitable<std::expected<void, core::CloudTokenError>> clear_token() override {
    ++cleared;
    co_return std::expected<void, core::CloudTokenError>{};
  }
};

// The fake endpoint and the uploader share one runtime while the test thread waits in pass().
// Afterwards sent() shows what reached the server and row() what the ledger recorded about it.
class Upload : public ::testing::Test {
 protected:
  Upload() : rt(2) {
    ::unsetenv("TALUVO_SYNC_ENDPOINT");
    // The environment is changed before this start because unsetenv must not run while other
    // threads may be reading it.
    rt.start();
    net::Handler put = [this](net::Request& req) -> net::Awaitable<net::Response> {
      auto body = co_await req.body.read_all(64 << 20);
      Put p{req.query, std::string(req.headers.get("authorization").value_or("")),
            std::string(req.headers.get("content-type").value_or("")), gunzip(body.value_or(""))};
      // Skips the 10 characters of "filename=s" and reads three digits, so
      // "filename=s413_big.parquet" answers 413. Each name a test uploads must therefore start
      // with s and a status; stoi throws on anything else.
      int status = std::stoi(req.query.substr(std::string("filename=s").size(), 3));
      {
        // The handler runs on the runtime while the test thread may be copying puts in sent().
        std::lock_guard lock(mutex);
        puts.push_back(std::move(p));
      }
      co_return net::Response::text(status, status == 400 ? "nope" : status == 500 ? "boom" : "");
    };
    net::Router router;
    router.route("/api/telemetry/upload",
                 std::move(net::MethodRouter().put(std::move(put)).body_limit(64 << 20)));
    // Port 0 lets the system pick a free port. It has to be read into the endpoint before the
    // listener is moved into serve.
    auto listener = net::Listener::bind_loopback(rt.executor(), 0);
    options.default_endpoint =
        "http://127.0.0.1:" + std::to_string(listener->port()) + "/api/telemetry/upload";
    auto handler = router.into_handler();
    auto served = net::serve(std::move(*listener), std::move(handler), stop);
    boost::asio::co_spawn(rt.context(), std::move(served),
                          [this](std::exception_ptr, auto) { server_done.set_value(); });
    ledger = std::make_shared<SharedLedger>(open_ledger(dir.path() / "observability.db"));
  }
  ~Upload() override {
    stop.cancel();
    // The handler writes to puts and mutex through this, and both are destroyed before rt, so the
    // server gets up to 20 seconds to finish first.
    server_done.get_future().wait_for(std::chrono::seconds(20));
  }

  // Creates a file under telemetry/ last modified age_s seconds ago by the system clock, two hours
  // by default. The time is set after the stream has closed, since writing would move it to now.
  std::filesystem::path file(const std::string& rel, std::string content = "PAR1 data",
                             int age_s = 7200) {
    auto p = dir.path() / "telemetry" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - age_s;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::utimes(p.c_str(), tv);
    return p;
  }

  // Runs one sync pass to its end, or fails the test after 60 seconds. Nothing is in flight once
  // it returns normally, so tests change tokens, clock or consent between passes.
  void pass() {
    std::promise<void> done;
    auto a = run_sync_pass(dir.path(), ledger, client, tokens, cancel, options);
    boost::asio::co_spawn(rt.context(), std::move(a),
                          [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // Gives "status|attempts|error", or nothing if the file has no row. IFNULL is needed because
  // joining a NULL would make the whole text NULL. It takes the ledger lock itself, so the caller
  // must not hold it.
  std::optional<std::string> row(const std::string& key) {
    std::lock_guard lock(ledger->mutex);
    return text(ledger->conn,
                "SELECT status || '|' || attempts || '|' || IFNULL(error_message, '-') FROM "
                "telemetry_sync_log WHERE file_path = '" +
                    key + "'");
  }
  std::vector<Put> sent() {
    std::lock_guard lock(mutex);
    return puts;
  }

  base::Runtime rt;
  // stop ends the fake server, cancel the upload code under test.
  base::CancellationToken stop, cancel;
  std::promise<void> server_done;
  TempDir dir;
  SyncOptions options;
  std::shared_ptr<SharedLedger> ledger;
  std::shared_ptr<net::RemoteClient> client = std::make_shared<net::RemoteClient>();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::mutex mutex;
  std::vector<Put> puts;
};

TEST_F(Upload, StatusClassesAreRecorded) {
  {
    std::lock_guard lock(ledger->mutex);
    ASSERT_TRUE(ensure_schema(ledger->conn).has_value());
  }
  auto ok = file("2026-01-01/s200_ok.parquet", "the bytes");
  file("2026-01-01/s400_bad.parquet");
  file("2026-01-01/s413_big.parquet");
  file("2026-01-02/s500_err.parquet");
  file("2026-01-02/s200_young.parquet", "x", 60);
  file("2026-01-02/s200_upper.PARQUET");
  file("s200_top.parquet");
  auto outside = file("elsewhere/s200_secret.parquet");
  std::filesystem::create_directory_symlink(outside.parent_path(),
                                            dir.path() / "telemetry" / "2026-01-03");
  // Following this link would show "link" in a query; following the folder link above would send
  // s200_secret.parquet a second time.
  std::filesystem::create_symlink(outside,
                                  dir.path() / "telemetry" / "2026-01-01" / "s200_link.parquet");

  pass();
  // Sent are the ok, bad, big and err files and the one in elsewhere/. The young file, the
  // upper-case extension, the file directly in telemetry/ and both links are left out.
  auto p = sent();
  // elsewhere/ is itself a date-like folder one level down; only its real file counts.
  ASSERT_EQ(p.size(), 5u);
  int ok_puts = 0;
  for (const auto& put : p) {
    EXPECT_EQ(put.authorization, "Bearer tok");
    EXPECT_EQ(put.content_type, "application/octet-stream");
    if (put.query == "filename=s200_ok.parquet") {
      ++ok_puts;
      EXPECT_EQ(put.body, "the bytes");
    }
    EXPECT_EQ(put.query.find("link"), std::string::npos);
    EXPECT_EQ(put.query.find("young"), std::string::npos);
  }
  EXPECT_EQ(ok_puts, 1);
  EXPECT_EQ(row("2026-01-01/s200_ok.parquet"), "synced|0|-");
  // A 400 or 413 is recorded with five attempts after a single request, which keeps the next pass
  // from sending it again; a 500 counts one attempt per pass.
  EXPECT_EQ(row("2026-01-01/s400_bad.parquet"), "failed|5|bad request (HTTP 400): nope");
  EXPECT_EQ(row("2026-01-01/s413_big.parquet"), "failed|5|payload too large (HTTP 413)");
  EXPECT_EQ(row("2026-01-02/s500_err.parquet"),
            "failed|1|upload failed: HTTP 500 Internal Server Error — boom");
  EXPECT_FALSE(row("2026-01-02/s200_young.parquet"));

  pass();  // only the transient failure is tried again
  EXPECT_EQ(sent().size(), 6u);
  EXPECT_EQ(row("2026-01-02/s500_err.parquet"),
            "failed|2|upload failed: HTTP 500 Internal Server Error — boom");

  std::lock_guard lock(ledger->mutex);
  auto status = get_sync_status(ledger->conn).value();
  // Skipped files have no part in the totals: two synced (ok and secret) and three failed (400,
  // 413, 500) make five.
  EXPECT_EQ(status.total_files, 5);
  EXPECT_EQ(status.synced_files, 2);
  EXPECT_EQ(status.failed_files, 3);
  EXPECT_TRUE(status.last_sync_at.has_value());
}

TEST_F(Upload, AFailingCompressionJobSkipsOnlyItsFile) {
  {
    std::lock_guard lock(ledger->mutex);
    ASSERT_TRUE(ensure_schema(ledger->conn).has_value());
  }
  // The job fails on whichever file comes first.
  auto failed_on = std::make_shared<std::optional<std::string>>();
  // The state is shared through a pointer so that copies of this function agree on which file
  // failed. The first call throws, later ones compress normally.
  options.compress =
      [failed_on](const std::filesystem::path& p) -> std::expected<std::string, AppError> {
    if (!*failed_on) {
      *failed_on = p.filename().string();
      throw std::runtime_error("out of memory");
    }
    return compress_file(p);
  };
  file("2026-01-01/s200_a.parquet");
  file("2026-01-01/s200_b.parquet");
  base::log::testing::Capture logs;
  pass();
  ASSERT_TRUE(*failed_on);
  // The order in which the pass takes the files is not fixed, so the expected survivor is worked
  // out from the one that failed.
  std::string other = **failed_on == "s200_a.parquet" ? "s200_b.parquet" : "s200_a.parquet";
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].query, "filename=" + other);
  EXPECT_EQ(row("2026-01-01/" + other), "synced|0|-");
  // Nothing recorded for the file the job failed on: a later pass tries it again.
  EXPECT_EQ(row("2026-01-01/" + **failed_on), "pending|0|-");
  auto messages = logs.messages("observability::telemetry_sync");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "telemetry sync: compress task panicked: out of memory"),
            messages.end());
}

TEST_F(Upload, FileAgeIsMeasuredOnTheInjectedClock) {
  {
    std::lock_guard lock(ledger->mutex);
    ASSERT_TRUE(ensure_schema(ledger->conn).has_value());
  }
  auto clock = std::make_shared<base::time::ManualClock>();
  options.clock = clock;
  // The helper dates the file by the system clock, so its time is set again below from the manual
  // one.
  auto p = file("2026-01-01/s200_fresh.parquet", "x", 0);
  // Written half an hour before the clock's now.
  auto written = clock->now() - std::chrono::minutes(30);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch());
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(secs.count());
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ::utimes(p.c_str(), tv);

  pass();
  EXPECT_TRUE(sent().empty());
  // The file's age goes from 30 to 61 minutes without any real waiting, which takes it past the
  // minimum age.
  clock->advance(std::chrono::minutes(31));
  pass();
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Upload, NamesAreEscapedAndOversizeNeverSent) {
  {
    std::lock_guard lock(ledger->mutex);
    ASSERT_TRUE(ensure_schema(ledger->conn).has_value());
  }
  file("2026-01-01/s200 a&b=c\x01\xc3\xa9.parquet");
  auto big = file("2026-01-01/s200_huge.parquet");
  // One byte over the limit. Resizing also renews the modification time, so it is set back two
  // hours below; otherwise the file would be passed over as too young and get no row.
  std::filesystem::resize_file(big, MAX_UPLOAD_BYTES + 1);
  struct timeval tv[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ::utimes(big.c_str(), tv);
  pass();
  auto p = sent();
  ASSERT_EQ(p.size(), 1u);
  // Space, & and = become %20, %26 and %3D; the control byte and the two bytes of the accented
  // letter are dropped.
  EXPECT_EQ(p[0].query, "filename=s200%20a%26b%3Dc.parquet");
  EXPECT_EQ(row("2026-01-01/s200_huge.parquet"), "failed|5|file exceeds size limit");
}

TEST_F(Upload, ConsentTokenAndUnauthorized) {
  file("2026-01-01/s401_a.parquet");
  {
    std::lock_guard lock(ledger->mutex);
    ASSERT_TRUE(ensure_schema(ledger->conn).has_value());
    EXPECT_TRUE(is_sync_enabled(ledger->conn));  // never set: on
    ASSERT_TRUE(set_sync_enabled(ledger->conn, false).has_value());
  }
  pass();
  EXPECT_TRUE(sent().empty());
  {
    std::lock_guard lock(ledger->mutex);
    ASSERT_TRUE(set_sync_enabled(ledger->conn, true).has_value());
  }
  tokens->token.reset();
  pass();
  EXPECT_TRUE(sent().empty());
  // Without a token the file is noted as pending and no attempt is counted.
  EXPECT_EQ(row("2026-01-01/s401_a.parquet"), "pending|0|-");

  tokens->token = "tok";
  pass();
  EXPECT_EQ(sent().size(), 1u);
  // A 401 costs one attempt, as a 500 does, not the five of a 400.
  EXPECT_EQ(row("2026-01-01/s401_a.parquet"), "failed|1|unauthorized (401)");
  EXPECT_EQ(tokens->cleared, 0);  // the user's session stays
}

TEST_F(Upload, LoopRunsAtOnceAndStopsOnCancel) {
  file("2026-01-01/s200_loop.parquet");
  std::promise<void> done;
  auto a = run_sync_loop(dir.path(), ledger, client, tokens, cancel, options);
  boost::asio::co_spawn(rt.context(), std::move(a), [&](std::exception_ptr) { done.set_value(); });
  // The loop does not return by itself, so the test polls for the first upload and then cancels.
  // It must finish before done goes out of scope.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return !sent().empty(); }));
  EXPECT_EQ(sent().size(), 1u);
  cancel.cancel();
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace taluvo::observability::telemetry_sync
