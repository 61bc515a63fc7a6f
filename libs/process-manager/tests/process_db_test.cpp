#include "taluvo/process_manager/process_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;

namespace {

struct TempDir : taluvo::testing::TempDir {
  TempDir() : taluvo::testing::TempDir("pm-db") {}
};

pm::SessionLaunchConfig sample_config(std::string silo = "alpha") {
  pm::SessionLaunchConfig c;
  c.binary_path = "/opt/agent/bin/goose";
  c.args = {"serve", "--port", "4100"};
  c.env_vars = {{"A", "1"}, {"B", "two"}, {"A", "3"}};
  c.silo_path = "/work/silos/" + silo;
  c.port = 4100;
  c.silo_id = silo;
  c.developer_shell = true;
  c.probe_strategy = taluvo::core::SupervisorProbe::AcpIdentity;
  return c;
}

pm::ProcessRecord sample_record(std::string silo, std::uint32_t pid) {
  pm::ProcessRecord r;
  r.silo_id = silo;
  r.pid = pid;
  r.birth_time = 1'700'000'000;
  r.boot_time = 1'699'999'000;
  r.port = 4100;
  r.config = sample_config(silo);
  r.started_at = std::chrono::system_clock::now();
  return r;
}

void exec_sql(const fs::path& db, const std::string& sql) {
  auto conn = taluvo::base::sqlite::Connection::open(db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute(sql)) << sql;
}

}  // namespace

TEST(ProcessDb, OpenCreatesMissingFoldersAndIsIdempotent) {
  TempDir t;
  auto path = t.path() / "a" / "b" / "processes.db";
  {
    auto c = pm::open_process_db(path);
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_TRUE(pm::save_process_record(*c, sample_record("alpha", 10)));
  }
  auto again = pm::open_process_db(path);
  ASSERT_TRUE(again);
  auto rows = pm::load_process_records(*again);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(again->journal_mode().value_or(""), "wal");
}

TEST(ProcessDb, OldDatabaseGainsBootTimeWithZero) {
  TempDir t;
  auto path = t.path() / "processes.db";
  auto cfg = pm::session_config_to_json(sample_config());
  ASSERT_TRUE(cfg);
  exec_sql(
      path,
      "CREATE TABLE process_records (silo_id TEXT PRIMARY KEY, pid INTEGER NOT NULL, "
      "birth_time INTEGER NOT NULL, port INTEGER NOT NULL, config_json TEXT NOT NULL, "
      "started_at TEXT NOT NULL); INSERT INTO process_records VALUES ('alpha', 5, 77, 4100, '" +
          *cfg + "', '2024-01-02T03:04:05+00:00')");
  auto c = pm::open_process_db(path);
  ASSERT_TRUE(c);
  auto rows = pm::load_process_records(*c);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].boot_time, 0u);
  EXPECT_EQ((*rows)[0].birth_time, 77u);
  EXPECT_EQ(pm::format_rfc3339((*rows)[0].started_at), "2024-01-02T03:04:05+00:00");
}

TEST(ProcessDb, SaveReplacesTheSilosRowAndRoundTripsTheRecipe) {
  TempDir t;
  auto c = pm::open_process_db(t.path() / "processes.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(pm::save_process_record(*c, sample_record("alpha", 10)));
  auto second = sample_record("alpha", 11);
  second.config.sandbox_evidence = taluvo::core::sandbox_settings::SandboxEvidence{
      true, taluvo::core::sandbox_settings::SandboxStrategy::LandlockOnly,
      taluvo::core::sandbox_settings::ReadyProcess{11, 22, 33}};
  second.config.google_workspace_gog_path = "/usr/local/bin/gog";
  ASSERT_TRUE(pm::save_process_record(*c, second));
  ASSERT_TRUE(pm::save_process_record(*c, sample_record("beta", 12)));
  auto rows = pm::load_process_records(*c);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& alpha = (*rows)[0].silo_id == "alpha" ? (*rows)[0] : (*rows)[1];
  EXPECT_EQ(alpha.pid, 11u);
  EXPECT_TRUE(alpha.config == second.config);
  ASSERT_EQ(alpha.config.env_vars.size(), 3u);
  EXPECT_EQ(alpha.config.env_vars[2].name, "A");
  EXPECT_EQ(alpha.config.env_vars[2].value, "3");
}

TEST(ProcessDb, UnparsableStartedAtLoadsAsNow) {
  TempDir t;
  auto path = t.path() / "processes.db";
  {
    auto c = pm::open_process_db(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(pm::save_process_record(*c, sample_record("alpha", 10)));
  }
  exec_sql(path, "UPDATE process_records SET started_at = 'yesterday'");
  auto before = std::chrono::system_clock::now();
  auto c = pm::open_process_db(path);
  auto rows = pm::load_process_records(*c);
  ASSERT_TRUE(rows);
  EXPECT_GE((*rows)[0].started_at, before);
}

// A broken row is skipped, so every other silo can still be stopped, started and restarted.
TEST(ProcessDb, BrokenRowsAreSkippedAndTheOthersLoad) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"recipe",
       "UPDATE process_records SET config_json = '{\"binary_path\":1}' WHERE silo_id = 'beta'"},
      {"numeric column", "UPDATE process_records SET pid = 'x' WHERE silo_id = 'beta'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto path = t.path() / "processes.db";
    {
      auto conn = pm::open_process_db(path);
      ASSERT_TRUE(pm::save_process_record(*conn, sample_record("alpha", 10)));
      ASSERT_TRUE(pm::save_process_record(*conn, sample_record("beta", 11)));
    }
    exec_sql(path, c.sql);
    auto conn = pm::open_process_db(path);
    auto rows = pm::load_process_records(*conn);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().silo_id, "alpha");
  }
}

TEST(ProcessDb, StoresNoSecretValuesAndIsOwnerOnly) {
  TempDir t;
  auto path = t.path() / "processes.db";
  auto conn = pm::open_process_db(path);
  auto rec = sample_record("alpha", 10);
  rec.config.env_vars = {{"GOOSE_SERVER__SECRET_KEY", "s3cret"},
                         {"OPENAI_API_KEY", "sk-live"},
                         {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer t0k"},
                         {"HOME", "/work/silos/alpha/.home"}};
  ASSERT_TRUE(pm::save_process_record(*conn, rec));
  auto rows = pm::load_process_records(*conn);
  ASSERT_TRUE(rows);
  const auto& env = rows->front().config.env_vars;
  ASSERT_EQ(env.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(env[i].value, pm::kRedactedEnvValue) << env[i].name;
  EXPECT_EQ(env[3].value, "/work/silos/alpha/.home");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SessionLaunchConfigJson, WritesAllElevenKeysInOrder) {
  auto c = sample_config();
  auto json = pm::session_config_to_json(c);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"sandbox_evidence":null,"binary_path":"/opt/agent/bin/goose","args":["serve","--port","4100"],)"
      R"("env_vars":[["A","1"],["B","two"],["A","3"]],"silo_path":"/work/silos/alpha","port":4100,)"
      R"("silo_id":"alpha","network_blackhole":false,"google_workspace_gog_path":null,)"
      R"("developer_shell":true,"probe_strategy":"AcpIdentity"})");
}

TEST(SessionLaunchConfigJson, ReadingTable) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> error_prefix;
  };
  const std::string base =
      R"("binary_path":"/b","args":[],"env_vars":[],"silo_path":"/s","silo_id":"x")";
  const Case cases[] = {
      {"defaults", "{" + base + R"(,"port":1})", std::nullopt},
      {"unknown ignored", "{" + base + R"(,"port":1,"extra":[1,2]})", std::nullopt},
      {"missing port", "{" + base + "}", "missing field `port`"},
      {"duplicate", "{" + base + R"(,"port":1,"port":2})", "duplicate field `port`"},
      {"env not a pair",
       "{" + base.substr(0, base.find("\"env_vars\"")) +
           R"("env_vars":[["A"]],"silo_path":"/s","silo_id":"x","port":1})",
       "invalid length 1, expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    auto r = pm::session_config_from_json(c.json);
    if (!c.error_prefix) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(r->sandbox_evidence) << c.name;
      EXPECT_FALSE(r->network_blackhole) << c.name;
      EXPECT_FALSE(r->google_workspace_gog_path) << c.name;
      EXPECT_FALSE(r->developer_shell) << c.name;
      EXPECT_EQ(r->probe_strategy, taluvo::core::SupervisorProbe::HealthJson) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(*c.error_prefix)) << c.name << ": " << r.error();
    }
  }
}

TEST(SessionLaunchConfigJson, NonUtf8PathCannotBeWritten) {
  auto c = sample_config();
  c.silo_path = std::string("/silos/\xff\xfe");
  auto r = pm::session_config_to_json(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

TEST(ProcessDb, IdentitiesNeverCreateTheFile) {
  TempDir t;
  auto path = t.path() / "processes.db";
  auto r = pm::load_process_identities(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(path));

  exec_sql(path, "CREATE TABLE other (x INTEGER)");
  auto no_table = pm::load_process_identities(path);
  ASSERT_FALSE(no_table);
  EXPECT_TRUE(no_table.error().to_string().starts_with("failed to prepare process identities: "));
}

TEST(ProcessDb, IdentitiesReadTheRows) {
  TempDir t;
  auto path = t.path() / "processes.db";
  {
    auto c = pm::open_process_db(path);
    ASSERT_TRUE(pm::save_process_record(*c, sample_record("alpha", 10)));
  }
  auto r = pm::load_process_identities(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (pm::ProcessIdentity{"alpha", 10, 1'700'000'000, 1'699'999'000}));
  exec_sql(path, "UPDATE process_records SET pid = -1");
  auto bad = pm::load_process_identities(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("failed to read process identity: "));
}

TEST(ProcessDb, RemoveForPidSparesANewerProcess) {
  TempDir t;
  auto c = pm::open_process_db(t.path() / "processes.db");
  ASSERT_TRUE(pm::save_process_record(*c, sample_record("alpha", 10)));
  auto other = pm::remove_process_record_for_pid(*c, "alpha", 99);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(pm::load_process_records(*c)->size(), 1u);
  auto same = pm::remove_process_record_for_pid(*c, "alpha", 10);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  EXPECT_TRUE(pm::load_process_records(*c)->empty());
  ASSERT_TRUE(pm::save_process_record(*c, sample_record("beta", 1)));
  ASSERT_TRUE(pm::remove_process_record(*c, "beta"));
  EXPECT_TRUE(pm::load_process_records(*c)->empty());
}

TEST(MonitoredSet, OnlyTheExactPairWhileMarked) {
  pm::mark_process_monitored("m-silo", 42);
  EXPECT_TRUE(pm::is_process_monitored("m-silo", 42));
  EXPECT_FALSE(pm::is_process_monitored("m-silo", 43));
  EXPECT_FALSE(pm::is_process_monitored("m-silo2", 42));
  pm::unmark_process_monitored("m-silo", 42);
  EXPECT_FALSE(pm::is_process_monitored("m-silo", 42));
}

TEST(Rfc3339, FormatsUtcWithNumericOffsetAndMinimalFraction) {
  using namespace std::chrono;
  const auto base = sys_days(year(2024) / 3 / 9) + hours(7) + minutes(5) + seconds(1);
  struct Case {
    system_clock::duration extra;
    const char* text;
  };
  const Case cases[] = {
      {system_clock::duration::zero(), "2024-03-09T07:05:01+00:00"},
      {duration_cast<system_clock::duration>(milliseconds(120)), "2024-03-09T07:05:01.120+00:00"},
      {duration_cast<system_clock::duration>(microseconds(5)), "2024-03-09T07:05:01.000005+00:00"},
      {duration_cast<system_clock::duration>(nanoseconds(7)),
       "2024-03-09T07:05:01.000000007+00:00"},
  };
  for (const auto& c : cases) {
    auto t = time_point_cast<system_clock::duration>(base) + c.extra;
    EXPECT_EQ(pm::format_rfc3339(t), c.text);
    EXPECT_EQ(pm::parse_rfc3339(c.text), t) << c.text;
  }
  EXPECT_EQ(pm::parse_rfc3339("2024-03-09T09:05:01+02:00"),
            time_point_cast<system_clock::duration>(base));
  EXPECT_FALSE(pm::parse_rfc3339("2024-03-09 07:05:01"));
}
