/*
 * Tests how the korvo-core binary is put in place: checked against a pinned digest, fetched when
 * it does not match, and guarded by a lock file. The provisioning tests replace hashing and
 * fetching through ProvisionSeams, where a file's text serves as its digest, and count the
 * fetches. The last two tests call korvo_core_hash_if_satisfied on real files, to cover a refused
 * signature and a file that cannot be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle {
namespace {

namespace fs = std::filesystem;
using base::Awaitable;

constexpr std::string_view kPin = "ab12";

// The pin check and the digest read the file's text, so a test writes the digest it wants.
ProvisionSeams seams(std::atomic<int>& fetches, std::string fetched_digest,
                     std::optional<std::string> fetch_error = std::nullopt) {
  // The functions stored here outlive this call, so they take read and the strings by copy. Only
  // the fetch counter is held by reference, and the test that owns it must keep it alive while the
  // seams are in use.
  ProvisionSeams s;
  s.expected_sha256 = std::string(kPin);
  // Gives the first line of the file, or nothing when the file cannot be opened.
  auto read = [](const fs::path& p) -> std::optional<std::string> {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    return text;
  };
  // A file that is absent and one with another digest give the same answer: a success holding
  // nothing, which leads to a fetch. The comparison is exact, so "AB12" does not satisfy "ab12"
  // here.
  s.hash_if_satisfied =
      [read](const fs::path& p,
             std::string_view expected) -> std::expected<std::optional<std::string>, std::string> {
    auto text = read(p);
    if (text && *text == expected) return text;
    return std::optional<std::string>();
  };
  // Here an absent file is an error, unlike in hash_if_satisfied, because a digest was asked for
  // and there is none to give.
  s.file_sha256 = [read](const fs::path& p) -> std::expected<std::string, std::string> {
    auto text = read(p);
    if (!text) return std::unexpected(std::string("No such file or directory (os error 2)"));
    return *text;
  };
  s.fetch = [&fetches, fetched_digest,
             fetch_error](fs::path d) -> Task<std::expected<void, std::string>> {
    // Counted before the error is returned, so a failed fetch also counts as one.
    ++fetches;
    if (fetch_error) co_return std::unexpected(*fetch_error);
    // An ofstream does not create folders, so the one for the binary has to exist first.
    fs::create_directories(d / "runtime");
    std::ofstream(d / kCoreBinary) << fetched_digest;
    co_return std::expected<void, std::string>();
  };
  return s;
}

std::expected<fs::path, std::string> run_provision(testing::StartedRuntime& rt, const fs::path& d,
                                                   ProvisionSeams s) {
  return testing::run(rt, [&]() -> Awaitable<std::expected<fs::path, std::string>> {
    auto p = provision(d, s);
    co_return co_await std::move(p);
  });
}

TEST(CoreProvisioning, Outcomes) {
  testing::StartedRuntime rt;
  struct Case {
    const char* what;
    std::optional<std::string> in_place;  // digest of a binary already there
    std::string fetched;
    std::optional<std::string> fetch_error;
    int fetches;
    std::string error;  // empty: the path
    bool binary_left;
  };
  // With "ffff" in place the first check gives nothing, one fetch writes "ab12" and the path is
  // returned. "AB12" passes too, so the check after a fetch ignores case. "cd34" fails that check,
  // and the binary just written is removed again. A fetch error comes back with its text
  // unchanged.
  const Case cases[] = {
      {"pinned binary in place", "ab12", "", std::nullopt, 0, "", true},
      {"other digest in place is replaced", "ffff", "ab12", std::nullopt, 1, "", true},
      {"fetched digest differs only in case", std::nullopt, "AB12", std::nullopt, 1, "", true},
      {"fetched digest differs", std::nullopt, "cd34", std::nullopt, 1,
       "the fetched korvo-core binary hashes to cd34, but this build expects ab12 — the release "
       "manifest and this build's pin are out of sync. The binary was removed.",
       false},
      {"fetch fails", std::nullopt, "", std::string("korvo-core provisioning failed: offline"), 1,
       "korvo-core provisioning failed: offline", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("prov");
    // The folder is created only for cases with a binary in place. In the others provision()
    // starts without it, and since the lock file is there even after a failed fetch, provision()
    // must create the folder itself.
    auto d = dir / "data";
    if (c.in_place) {
      fs::create_directories(d / "runtime");
      std::ofstream(d / kCoreBinary) << *c.in_place;
    }
    base::log::testing::Capture capture;
    std::atomic<int> fetches{0};
    auto r = run_provision(rt, d, seams(fetches, c.fetched, c.fetch_error));
    EXPECT_EQ(fetches, c.fetches) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, d / kCoreBinary);
      auto lines = capture.messages("silo_lifecycle::silo_lifecycle");
      // A binary already in place is accepted silently, while a successful fetch leaves exactly
      // one log line.
      EXPECT_EQ(lines.size(), c.fetches == 0 ? 0u : 1u) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(fs::exists(d / kCoreBinary), c.binary_left) << c.what;
    EXPECT_TRUE(fs::exists(d / kProvisionLock)) << c.what;
  }
}

TEST(CoreProvisioning, TwoRunsOnOneFolderFetchOnce) {
  // The fetch below blocks its thread while it sleeps, so the runtime gets further threads on
  // which the other run can go on.
  testing::StartedRuntime rt(4);
  testing::TempDir dir("prov");
  auto d = dir / "data";
  std::atomic<int> fetches{0};
  auto s = seams(fetches, "ab12");
  // Copied out before s.fetch is replaced, so the slowed wrapper can still call the counting
  // fetch.
  auto fetch = s.fetch;
  s.fetch = [fetch](fs::path p) -> Task<std::expected<void, std::string>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other run reaches the lock
    auto f = fetch(std::move(p));
    co_return co_await std::move(f);
  };
  auto both = testing::run(rt, [&]() -> Awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = provision(d, s);
    auto b = provision(d, s);
    // The && operator waits for both runs. A failed provision is returned as a value and not
    // thrown, so it would not cancel the other run, and both results can be counted.
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return (ra ? 1 : 0) + (rb ? 1 : 0);
  });
  EXPECT_EQ(both, 2);
  // Both runs succeed on one fetch, so the run that had to wait finds the pinned binary in place
  // and does not fetch again.
  EXPECT_EQ(fetches, 1);
}

TEST(CoreProvisioning, AnUnwritableFolderFailsBeforeAnyFetch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder; needs an unprivileged user";
  testing::StartedRuntime rt;
  testing::TempDir dir("prov");
  auto d = dir / "data";
  fs::create_directories(d);
  // Without write permission no file can be created in the folder, so the run already fails at the
  // lock.
  fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
  std::atomic<int> fetches{0};
  auto r = run_provision(rt, d, seams(fetches, "ab12"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "failed to create korvo-core provisioning lock: Permission denied (os error 13)");
  // The lock is taken before anything is downloaded; a fetch counted here would mean that the
  // order had changed.
  EXPECT_EQ(fetches, 0);
  fs::permissions(d, fs::perms::owner_all);
}

// A signature layer that refuses every binary.
class RefusingSignature final : public platform::CodeSignature {
 public:
  // Both questions get the same failed run, so the test does not depend on which of them the code
  // asks first.
  platform::CodeSignatureRun read_entitlements(const fs::path&) override { return refused(); }
  platform::CodeSignatureRun check_requirement(const fs::path&, std::string_view) override {
    return refused();
  }

 private:
  static platform::CodeSignatureRun refused() {
    platform::CodeSignatureRun run;
    run.outcome = platform::CodeSignatureRun::Outcome::Failed;
    run.status = "exit status: 3";
    run.detail = "not signed";
    return run;
  }
};

TEST(CoreProvisioning, AnInstalledBinaryThatFailsItsSignatureIsReportedAndNotTrusted) {
  testing::TempDir dir("prov-sig");
  const auto binary = dir / "korvo-core";
  std::ofstream(binary) << "binary";
  // The real digest of the file's content, so the pin matches and the signature alone can cause
  // the refusal.
  const auto pin = base::crypto::sha256_hex("binary");
  RefusingSignature refusing;
  base::log::testing::Capture capture;
  auto checked = korvo_core_hash_if_satisfied(binary, pin, refusing);
  ASSERT_TRUE(checked) << checked.error();
  // A refused signature is not an error: the result is a success without a digest, the same answer
  // the fake gives for a binary with the wrong digest. The reason appears only in the log.
  EXPECT_EQ(*checked, std::nullopt);
  auto lines = capture.messages("silo_lifecycle::silo_lifecycle");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("installed korvo-core matches the pin but fails its code signature: "))
      << lines[0];
}

TEST(CoreProvisioning, AnInstalledBinaryThatCannotBeHashedSaysWhich) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file; needs an unprivileged user";
  testing::TempDir dir("prov-hash");
  const auto binary = dir / "korvo-core";
  std::ofstream(binary) << "binary";
  // With no permissions the file exists but cannot be opened. That must come back as an error
  // naming the binary, not as an empty result that would look like a digest mismatch.
  fs::permissions(binary, fs::perms::none);
  auto checked = korvo_core_hash_if_satisfied(binary, "ab12");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("failed to hash the installed korvo-core binary at "))
      << checked.error();
}

}  // namespace
}  // namespace taluvo::silo_lifecycle
