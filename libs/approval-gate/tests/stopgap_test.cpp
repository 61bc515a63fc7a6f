/*
 * Checks how a Stopgap chooses between enforcing (On) and AuditOnly from an environment value, a
 * config file named approval-gate.json and the current date. The table test builds a fresh folder,
 * clock and log capture for each case, then compares the mode, the input that decided it and the
 * logged message. The later tests cover a clock that moves under a living Stopgap, config paths
 * that are not regular files, and an environment with no folder to look in. In these cases
 * AuditOnly needs an exact, accepted value and a date up to the sunset day; the rest end in On.
 */
#include "taluvo/approval_gate/stopgap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/base/log.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace ag = taluvo::approval_gate;
using taluvo::base::time::ManualClock;
using taluvo::testing::TempDir;

namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// 23:00 UTC on the last day, two hours before kAfter, so the pair pins the cutoff to the midnight
// between them: audit_only still holds throughout October 31.
const auto kBefore = sys_days{2026y / October / 31} + 23h;  // the sunset day itself
const auto kAfter = sys_days{2026y / November / 1} + 1h;

struct Case {
  const char* name;
  std::optional<std::string> variable;
  std::optional<std::string> file;  // contents; none: no file
  // Has no effect when file is empty, since chmod runs only after a file is written.
  mode_t bits;
  system_clock::time_point today;
  ag::StopgapMode mode;
  // Names the input that decided, even if its value was refused: an expired audit_only file gives
  // On with File, not Default.
  ag::StopgapSource source;
  const char* log_contains;  // a warning or error that must be logged, or ""
};

// An unknown variable does not fall through to the file: AUDIT_ONLY beside a valid audit file
// still gives On from Env. The huge file is 71680 spaces before valid JSON, so its size, not its
// syntax, is what gets it rejected.
TEST(Stopgap, DecisionTable) {
  const std::string audit = R"({"mode":"audit_only"})";
  const std::string on = R"({"mode":"on"})";
  const Case cases[] = {
      // Nothing chosen: the gate enforces, before and after the sunset.
      {"default", {}, {}, 0600, kBefore, ag::StopgapMode::On, ag::StopgapSource::Default, ""},
      {"default after", {}, {}, 0600, kAfter, ag::StopgapMode::On, ag::StopgapSource::Default, ""},
      {"file audit",
       {},
       audit,
       0600,
       kBefore,
       ag::StopgapMode::AuditOnly,
       ag::StopgapSource::File,
       ""},
      {"file audit after sunset",
       {},
       audit,
       0600,
       kAfter,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "refusing audit_only mode from file"},
      {"file 0644",
       {},
       audit,
       0644,
       kBefore,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "stopgap: file permissions 0o644 \u2260 0600, treating file as untrusted"},
      {"file 0400",
       {},
       audit,
       0400,
       kBefore,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "0o400"},
      {"file on", {}, on, 0600, kBefore, ag::StopgapMode::On, ag::StopgapSource::File, ""},
      {"file ON",
       {},
       R"({"mode":"ON"})",
       0600,
       kBefore,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "stopgap: unknown mode value \"ON\", defaulting to On"},
      {"file malformed",
       {},
       "{mode",
       0600,
       kBefore,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "stopgap: malformed JSON in config file: "},
      {"file no mode",
       {},
       R"({"x":1})",
       0600,
       kBefore,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "stopgap: config file missing 'mode' field"},
      {"file huge",
       {},
       std::string(70 * 1024, ' ') + audit,
       0600,
       kBefore,
       ag::StopgapMode::On,
       ag::StopgapSource::File,
       "stopgap: failed to read config: "},
      {"env on", "on", {}, 0600, kBefore, ag::StopgapMode::On, ag::StopgapSource::Env, ""},
      {"env audit",
       "audit_only",
       {},
       0600,
       kBefore,
       ag::StopgapMode::AuditOnly,
       ag::StopgapSource::Env,
       ""},
      {"env audit after sunset",
       "audit_only",
       {},
       0600,
       kAfter,
       ag::StopgapMode::On,
       ag::StopgapSource::Env,
       "stopgap: hard-sunset date 2026-10-31 has passed, refusing audit_only mode from env var"},
      {"env unknown", "AUDIT_ONLY", audit, 0600, kBefore, ag::StopgapMode::On,
       ag::StopgapSource::Env, "stopgap: unknown env var value \"AUDIT_ONLY\", defaulting to On"},
      {"env on beats file audit", "on", audit, 0600, kBefore, ag::StopgapMode::On,
       ag::StopgapSource::Env,
       "stopgap: both file and env var present; env wins (env=On, file=AuditOnly)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's config file from being read by the next.
    TempDir dir{"stopgap"};
    if (c.file) {
      std::ofstream(dir.path() / "approval-gate.json") << *c.file;
      // Sets the bits exactly, whatever the umask gave the new file. It must follow the write,
      // because a 0400 file could not normally be opened for writing.
      ASSERT_EQ(::chmod((dir.path() / "approval-gate.json").c_str(), c.bits), 0);
    }
    // Made before the Stopgap and renewed per case, so an earlier case's warning cannot satisfy
    // this one.
    taluvo::base::log::testing::Capture capture;
    auto clock = std::make_shared<ManualClock>(c.today);
    ag::Stopgap s({c.variable, dir.path(), std::nullopt}, clock);
    EXPECT_EQ(s.read_mode(), std::make_pair(c.mode, c.source));
    // An empty string skips the check; it does not assert that nothing was logged.
    if (*c.log_contains) {
      bool found = false;
      for (const auto& r : capture.records())
        found |= r.message.find(c.log_contains) != std::string::npos;
      EXPECT_TRUE(found) << c.log_contains;
    }
  }
}

TEST(Stopgap, AuditOnlyFromTheFileLapsesAtTheSunsetWithoutARestart) {
  TempDir dir{"stopgap"};
  std::ofstream(dir.path() / "approval-gate.json") << R"({"mode":"audit_only"})";
  ::chmod((dir.path() / "approval-gate.json").c_str(), 0600);
  auto clock = std::make_shared<ManualClock>(kBefore);
  ag::Stopgap s({{}, dir.path(), {}}, clock);
  EXPECT_EQ(s.current_mode_string(), "AuditOnly");
  // The same Stopgap shares this clock, so the second answer shows that the date is checked on
  // each call rather than fixed at construction.
  clock->set_now(kAfter);
  EXPECT_EQ(s.current_mode_string(), "On");
}

TEST(Stopgap, SymlinkedOrFolderConfigIsUntrusted) {
  TempDir dir{"stopgap"};
  auto real = dir.path() / "real.json";
  // The target is valid and gets mode 0600, leaving the link itself as the only reason to refuse
  // audit_only.
  std::ofstream(real) << R"({"mode":"audit_only"})";
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_symlink(real, dir.path() / "approval-gate.json");
  auto clock = std::make_shared<ManualClock>(kBefore);
  ag::Stopgap linked({{}, dir.path(), {}}, clock);
  EXPECT_EQ(linked.read_mode().first, ag::StopgapMode::On);

  // A second folder is needed because the first already holds the link under the config name.
  TempDir dir2{"stopgap"};
  std::filesystem::create_directory(dir2.path() / "approval-gate.json");
  ::chmod((dir2.path() / "approval-gate.json").c_str(), 0600);
  ag::Stopgap folder({{}, dir2.path(), {}}, clock);
  EXPECT_EQ(folder.read_mode(), std::make_pair(ag::StopgapMode::On, ag::StopgapSource::File));
}

TEST(Stopgap, NoHomeAndNoOverrideMeansEnforcing) {
  auto clock = std::make_shared<ManualClock>(kBefore);
  ag::Stopgap s({{}, {}, {}}, clock);
  // The source is File here, unlike the table's default case, where a folder is given but holds no
  // file and the source is Default.
  EXPECT_EQ(s.read_mode(), std::make_pair(ag::StopgapMode::On, ag::StopgapSource::File));
  // With only the third field set, the path is built below it, inside .taluvo.
  EXPECT_EQ(ag::StopgapEnvironment({{}, {}, "/home/u"}).config_path(),
            std::filesystem::path("/home/u/.taluvo/approval-gate.json"));
}

}  // namespace
