/*
 * Runs scan_silo_directories_with_migrate over throwaway workspaces and compares the names it
 * returns with what it logs. Each test builds a `silos` folder plus marker files under `.taluvo`,
 * scans, then reads the discovery log through a capture. A failed bootstrap keeps the silo in the
 * list, while a bad creation journal takes it out. Reasons already logged are remembered across
 * calls in the process, so the order of scans matters in the last test.
 */
#include "taluvo/orchestrator/silo_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "taluvo/base/log.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = taluvo::orchestrator;

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // closed before a scan can read it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

TEST(SiloScan, ListsValidSilosSortedAndBootstrapsThem) {
  taluvo::testing::TempDir tmp("orch-scan-");
  const fs::path ws = tmp.path();
  const fs::path data = ws / ".taluvo";
  for (const char* n : {"zeta", "alpha", ".hidden"}) fs::create_directories(ws / "silos" / n);
  // Only alpha gets a runtime marker; zeta stays a bare folder, which is what the bootstrap must
  // tell apart.
  put(data / "silo_metadata" / "alpha" / "agent-runtime", "openclaw");

  taluvo::base::log::testing::Capture cap;
  auto names = orch::scan_silo_directories_with_migrate(ws, data, true);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
  // The OpenClaw silo got its markers; the plain folder was left alone.
  EXPECT_EQ(taluvo::testing::read_file(data / "silo_metadata" / "alpha" / "engine-type"), "host");
  EXPECT_FALSE(fs::exists(data / "silo_metadata" / "zeta" / "engine-type"));
  // Migration only logs.
  auto msgs = cap.messages(orch::DISCOVERY_LOG_TARGET);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "skipping host-process chat config migration for real silo path " +
                          (ws / "silos" / "alpha").string()),
            msgs.end());
}

TEST(SiloScan, BootstrapFailureStillListsSilo) {
  taluvo::testing::TempDir tmp("orch-scan-");
  const fs::path ws = tmp.path();
  const fs::path data = ws / ".taluvo";
  fs::create_directories(ws / "silos" / "alpha");
  const fs::path meta = data / "silo_metadata" / "alpha";
  put(meta / "agent-runtime", "openclaw");
  // A directory where a marker must be written makes the bootstrap fail.
  fs::create_directories(meta / "engine-type" / "x");

  taluvo::base::log::testing::Capture cap;
  auto names = orch::scan_silo_directories_with_migrate(ws, data, false);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha"}));
  auto msgs = cap.messages(orch::DISCOVERY_LOG_TARGET);
  // ASSERT rather than EXPECT: front() on an empty vector would be undefined.
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs.front().starts_with("failed to bootstrap silo metadata for 'alpha': "))
      << msgs.front();
}

// Keeps only gamma's readiness lines, so other discovery messages cannot upset the counts. The
// capture is not drained by reading, hence the running totals 1, 2, 3 below.
std::vector<std::string> not_ready_lines(const taluvo::base::log::testing::Capture& cap) {
  std::vector<std::string> out;
  for (auto& m : cap.messages(orch::DISCOVERY_LOG_TARGET))
    if (m.starts_with("silo 'gamma' is not ready: ")) out.push_back(m);
  return out;
}

TEST(SiloScan, NotReadyLoggedOncePerDistinctReason) {
  taluvo::testing::TempDir tmp("orch-scan-");
  const fs::path ws = tmp.path();
  const fs::path data = ws / ".taluvo";
  fs::create_directories(ws / "silos" / "gamma");
  const fs::path journal = data / "silo_metadata" / ".creations" / "gamma.json";

  // Ready first, so that what earlier runs in this process logged is forgotten.
  EXPECT_EQ(orch::scan_silo_directories_with_migrate(ws, data, false).size(), 1u);
  taluvo::base::log::testing::Capture cap;
  put(journal, "{");
  EXPECT_TRUE(orch::scan_silo_directories_with_migrate(ws, data, false).empty());
  // The second scan meets the same reason: the silo is still left out, but the count must stay at
  // 1.
  EXPECT_TRUE(orch::scan_silo_directories_with_migrate(ws, data, false).empty());
  ASSERT_EQ(not_ready_lines(cap).size(), 1u);

  // A different problem with the same journal: now its permissions pass, its content fails.
  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(orch::scan_silo_directories_with_migrate(ws, data, false).empty());
  auto lines = not_ready_lines(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0], lines[1]);

  // Ready once: the same problem coming back is logged again.
  fs::remove(journal);
  EXPECT_EQ(orch::scan_silo_directories_with_migrate(ws, data, false),
            (std::vector<std::string>{"gamma"}));
  // The journal was removed, so this creates a new file with default permissions instead of
  // keeping the narrowed ones. That brings back the first reason, not the second.
  put(journal, "{");
  EXPECT_TRUE(orch::scan_silo_directories_with_migrate(ws, data, false).empty());
  EXPECT_EQ(not_ready_lines(cap).size(), 3u);
}

}  // namespace
