/*
 * Runs the process manager's discovery, lock reaping, orphan verdicts and start-record checks
 * against real files, a real SQLite database and real pids. Tests that need disk state build a
 * Workspace, plant silo directories, `.lock` files and rows through the helpers, call the code
 * under test, then read back which rows and locks are left. Rows go in through save() and come
 * back through silos_with_rows(), both using the database path that paths() gives.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "taluvo/base/proc.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/process_manager/supervisor.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;

namespace {

class Workspace {
 public:
  Workspace() : root_(dir_.path()) {
    fs::create_directories(root_ / "silos");
    fs::create_directories(root_ / ".taluvo");
  }
  // The lock text is written as it stands, so a test can plant a pid, "0" or garbage; without it
  // the silo has no `.lock` at all.
  fs::path silo(const std::string& name, std::optional<std::string> lock = {}) const {
    auto d = root_ / "silos" / name;
    fs::create_directories(d);
    if (lock) std::ofstream(d / ".lock") << *lock;
    return d;
  }
  pm::SupervisorPaths paths() const {
    return {root_ / ".taluvo" / "processes.db", root_ / ".taluvo", root_};
  }
  const fs::path& root() const { return root_; }

 private:
  // Must stay declared before root_, which is initialised from dir_.path(): members are built in
  // declaration order.
  taluvo::testing::TempDir dir_{"pm-sup"};
  fs::path root_;
};

// A pid that is surely not running: one past a reaped child.
std::uint32_t dead_pid() {
  pid_t c = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // process.
  if (c == 0) ::_exit(0);
  ::waitpid(c, nullptr, 0);
  // Reaping matters: an unreaped child would stay a zombie and still hold this pid.
  return static_cast<std::uint32_t>(c);
}

// The row carries the current boot time, so pid and birth alone decide whether it matches a
// running process. A failed ASSERT here returns only from this helper; the calling test goes on.
void save(const Workspace& w, const std::string& silo, std::uint32_t pid, std::uint64_t birth) {
  auto conn = pm::open_process_db(w.paths().db_path);
  ASSERT_TRUE(conn);
  pm::ProcessRecord r;
  r.silo_id = silo;
  r.pid = pid;
  r.birth_time = birth;
  r.boot_time = pm::boot_time_secs();
  r.port = 4000;
  r.config.binary_path = "/x";
  r.config.silo_path = "/x";
  r.config.silo_id = silo;
  r.started_at = std::chrono::system_clock::now();
  ASSERT_TRUE(pm::save_process_record(*conn, r));
}

std::set<std::string> silos_with_rows(const Workspace& w) {
  auto conn = taluvo::base::sqlite::Connection::open(w.paths().db_path);
  std::set<std::string> out;
  auto st = conn->prepare("SELECT silo_id FROM process_records");
  while (st->step().value_or(false)) out.insert(st->column_text(0));
  return out;
}

std::uint64_t self_birth() {
  return *taluvo::base::proc::start_time_secs(::getpid());
}
const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());

}  // namespace

TEST(ProbeBudget, OverrideRules) {
  // Surrounding whitespace and a plus sign are accepted. Zero, negatives, empty text and partly
  // numeric text such as "4x" give the same 30 as an unset value.
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 30}, {"45", 45}, {" 45\n", 45}, {"+7", 7}, {"0", 30},
      {"-5", 30},         {"", 30},   {"abc", 30},   {"4x", 30}};
  for (const auto& [v, want] : cases)
    EXPECT_EQ(pm::probe_budget_from(v), want) << v.value_or("unset");
}

TEST(Discovery, HealthyStaleAndMalformedRows) {
  Workspace w;
  const auto dead = dead_pid();
  w.silo("live");
  // The lock names a live process other than the row's: neither pass may touch it.
  w.silo("reused", std::to_string(::getppid()));
  w.silo("stale", std::to_string(dead));
  w.silo("noport");
  w.silo("recentbad");
  save(w, "live", kSelf, self_birth());
  save(w, "reused", kSelf, self_birth() - 100);  // pid alive, start time differs
  save(w, "stale", dead, 12345);
  save(w, "noport", dead, 1);
  save(w, "recentbad", dead, 1);
  {
    // save() gives every row port 4000, so the malformed port is put in afterwards with raw SQL.
    auto c = taluvo::base::sqlite::Connection::open(w.paths().db_path);
    ASSERT_TRUE(
        c->execute("UPDATE process_records SET port = 'x' WHERE silo_id IN ('noport', "
                   "'recentbad')"));
  }
  // "noport" and "recentbad" have the same dead pid and bad port; only membership here differs.
  // The first loses its row, the second keeps it and is reported unhealthy without an address.
  std::set<std::string, std::less<>> recent = {"recentbad"};
  auto found = pm::discover_instances(w.paths(), recent);
  ASSERT_TRUE(found) << found.error().to_string();
  std::map<std::string, pm::DiscoveredInstance> by;
  for (auto& d : *found) by[d.silo_id] = d;
  // Checked before the lookups below, because by[...] would insert an entry for a missing silo.
  ASSERT_EQ(by.size(), 2u);
  EXPECT_TRUE(by["live"].healthy);
  EXPECT_EQ(by["live"].addr, (std::pair<std::string, std::uint16_t>("127.0.0.1", 4000)));
  EXPECT_FALSE(by["recentbad"].healthy);
  EXPECT_FALSE(by["recentbad"].addr);
  EXPECT_EQ(silos_with_rows(w), (std::set<std::string>{"live", "recentbad"}));
  EXPECT_TRUE(fs::exists(w.root() / "silos" / "reused" / ".lock"));
  EXPECT_FALSE(fs::exists(w.root() / "silos" / "stale" / ".lock"));  // held the stale pid
}

TEST(Discovery, MonitoredAndUnresolvableRowsStay) {
  Workspace w;
  const auto dead = dead_pid();
  w.silo("watched");
  auto real = w.root() / "elsewhere";
  fs::create_directories(real);
  { std::ofstream(real / ".lock") << dead; }
  // The lock sits outside `silos` and names a dead pid, so a reaper that followed the link would
  // delete it.
  fs::create_directory_symlink(real, w.root() / "silos" / "linked");
  save(w, "watched", dead, 5);
  save(w, "linked", dead, 5);
  pm::mark_process_monitored("watched", dead);
  std::vector<std::string> skipped;
  auto found = pm::discover_instances(w.paths(), {});
  // Unmarked before the assertions, since a failing ASSERT leaves the test and would keep the mark
  // set for later tests in this process.
  pm::unmark_process_monitored("watched", dead);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(silos_with_rows(w), (std::set<std::string>{"linked", "watched"}));
  EXPECT_TRUE(fs::exists(real / ".lock"));
}

TEST(OrphanLocks, OnlyDeadOrUnreadableLocksOfSilosWithoutRowsGo) {
  Workspace w;
  const auto dead = dead_pid();
  struct Case {
    const char* silo;
    std::string lock;
    bool survives;
  };
  // "dead", "hasrow" and "recent" hold the same dead pid, so the last two survive only through the
  // sets passed in.
  const Case cases[] = {
      {"alive", std::to_string(kSelf), true}, {"dead", std::to_string(dead), false},
      {"garbage", "not a pid", false},        {"zero", "0", false},
      {"hasrow", std::to_string(dead), true}, {"recent", std::to_string(dead), true}};
  for (const auto& c : cases) w.silo(c.silo, c.lock);
  std::set<std::string, std::less<>> rows = {"hasrow"}, recent = {"recent"};
  ASSERT_TRUE(pm::reap_orphan_locks(w.root(), rows, recent));
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(w.root() / "silos" / c.silo / ".lock"), c.survives) << c.silo;
}

TEST(OrphanVerdict, Table) {
  Workspace w;
  auto silo = w.silo("a");
  auto root = pm::orphan_reap_footprint_root(w.root());
  EXPECT_EQ(root, fs::canonical(w.root() / "silos"));
  using V = pm::OrphanVerdict;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ppid;
    std::optional<fs::path> cwd;
    fs::path root;
    V verdict;
  };
  // Kill needs a known name, an adopting parent and a working directory under the root. A wrong
  // name or parent gives NotOurs; a directory that is missing or elsewhere gives LeaveAlone. `sub`
  // is never created, so the verdict cannot depend on it existing, and "-other" shares the root's
  // text without lying beneath it.
  const Case cases[] = {
      {"goose", 1, silo, root, V::Kill},
      {"openclaw-gateway", 1, silo / "sub" / "..", root, V::Kill},
      {"goose", 1, "/", root, V::LeaveAlone},
      {"goose", 1, std::nullopt, root, V::LeaveAlone},
      {"goose", 1, silo, fs::path(), V::LeaveAlone},
      {"goose", 77, silo, root, V::NotOurs},
      {"goose", std::nullopt, silo, root, V::NotOurs},
      {"node", 1, silo, root, V::NotOurs},
      {"goose", 1, fs::path(root.string() + "-other"), root, V::LeaveAlone},
      // The kernel keeps 15 bytes of a process name.
      {"openclaw-gatewa", 1, silo, root, V::Kill},
      {"openclaw-gatew", 1, silo, root, V::NotOurs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pm::untracked_orphan_verdict(c.name, c.ppid, c.cwd, c.root), c.verdict)
        << c.name << " " << c.cwd.value_or("none");
  // A desktop session's service manager adopts orphans instead of init.
  EXPECT_EQ(pm::untracked_orphan_verdict("goose", 1234, true, silo, root), V::Kill);
  // Same parent pid as above; only the flag that marks it as an adopter differs.
  EXPECT_EQ(pm::untracked_orphan_verdict("goose", 1234, false, silo, root), V::NotOurs);
}

TEST(StartRecord, VerifyAndCleanUp) {
  Workspace w;
  save(w, "alpha", 10, 1);
  const auto db = w.paths().db_path;
  EXPECT_EQ(pm::verify_start_record(db, "alpha", 10), std::nullopt);
  EXPECT_EQ(pm::verify_start_record(db, "alpha", 11),
            "process record missing after save for pid 11");
  // Pid 11 does not match the stored 10, so the row must stay: cleaning up one failed start may
  // not remove another start's record.
  pm::remove_failed_start_record(db, "alpha", 11);
  EXPECT_EQ(silos_with_rows(w).size(), 1u);
  pm::remove_failed_start_record(db, "alpha", 10);
  EXPECT_TRUE(silos_with_rows(w).empty());
}

TEST(Supervisor, ClonesShareTheirSlots) {
  Workspace w;
  pm::BasicProcessSupervisor<int> a(w.paths().data_dir, w.root(), nullptr);
  // The values are set after the copy and in both directions, so they are visible only if the
  // copies share storage.
  auto b = a;
  a.set_orch_tx(7);
  b.set_system_token("tok");
  EXPECT_EQ(b.get_orch_tx(), 7);
  EXPECT_EQ(a.system_token(), "tok");
  EXPECT_EQ(a.db_path(), w.paths().data_dir / "processes.db");
}
