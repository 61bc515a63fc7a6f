// The published OTLP/HTTP protobuf exporter sends spans to the receiver; they end up as ledger
// rows written by the real writer thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "taluvo/observability/otlp_receiver.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/command.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "test_support.hpp"

namespace taluvo::observability {
namespace {

using namespace testing;

TEST(OtlpInterop, ExporterSpansBecomeLedgerRows) {
  TALUVO_REQUIRE(std::filesystem::exists(::taluvo::testing::interop_root() +
                                         "/node_modules/@opentelemetry/exporter-trace-otlp-proto"),
                 "npm package @opentelemetry/exporter-trace-otlp-proto (scripts/setup)");
  TempDir dir;
  auto db = dir.path() / "observability.db";
  auto reader = open_ledger(db);
  // The writer thread gets its own connection to the same database file, so the test can query
  // through reader without sharing one connection between threads.
  auto [sender, writer] =
      spawn_writer_thread(open_ledger(db), std::make_shared<std::atomic<bool>>(false), true);

  otlp_receiver::SiloTokenRegistry registry;
  registry.register_token("token-123", "alpha");
  base::Runtime rt(2);
  rt.start();
  base::CancellationToken stop;
  std::promise<void> ended;
  auto task = otlp_receiver::run_otlp_receiver(dir.path(), registry, sender, stop);
  // The handler ignores the exception pointer and fulfils the promise in either case, so the wait
  // further down shows that the task ended in time, not how it ended.
  boost::asio::co_spawn(rt.context(), std::move(task),
                        [&](std::exception_ptr) { ended.set_value(); });
  sender = EventSender();  // the receiver holds the only sender now

  auto port_file = dir.path() / "otlp-port";
  ASSERT_TRUE(taluvo::testing::eventually([&] { return std::filesystem::exists(port_file); }));
  std::string port;
  std::ifstream(port_file) >> port;
  ASSERT_FALSE(port.empty());
  std::string url = "http://127.0.0.1:" + port + "/v1/traces";
  std::string script =
      taluvo::testing::source_dir() + "/libs/observability/tests/interop/otlp_export.cjs";

  struct Case {
    std::string token;
    int code;  // ExportResultCode: 0 success, 1 failed
  };
  for (const auto& c : std::vector<Case>{{"token-123", 0}, {"wrong", 1}}) {
    auto out =
        ::taluvo::testing::run_command("node " + script + " " + ::taluvo::testing::interop_root() +
                                       " " + url + " " + c.token + " 3");
    // With exceptions off, output that is not JSON becomes a discarded value, and the raw text
    // from node lands in the failure message.
    auto result = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result["code"], c.code) << out;
  }

  stop.cancel();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The join relies on every sender being gone: the test gave up its own above, and the receiver's
  // goes with its task. Hence the order of cancel, wait for the task, then join.
  ASSERT_TRUE(writer.join_for(std::chrono::seconds(10)));

  // The run with the wrong token must leave nothing behind, so these totals, 1 here and 2 tool
  // rows below, belong to the accepted run alone.
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM inference_events"), 1);
  // In SQLite || yields NULL as soon as one operand is NULL, so this single comparison also fails
  // if one of the columns was left unset.
  EXPECT_EQ(
      text(reader,
           "SELECT timestamp || '|' || silo_name || '|' || session_id || '|' || model_version || "
           "'|' || input_tokens || '|' || output_tokens || '|' || total_ms FROM inference_events"),
      "2026-01-01T00:00:00.250Z|alpha|conv-1|model-x|11|22|1500");
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM tool_events"), 2);
  // 32 characters is the length of a 16-byte trace id in hex. The arguments stop at the marker
  // because the text from the secret onwards is dropped.
  EXPECT_EQ(
      text(reader,
           "SELECT tool_name || '|' || args_json || '|' || exit_code || '|' || execution_ms || '|' "
           "|| length(session_id) FROM tool_events ORDER BY id LIMIT 1"),
      "tool-1|{\"auth\":\"[REDACTED]|1|40|32");
}

}  // namespace
}  // namespace taluvo::observability
