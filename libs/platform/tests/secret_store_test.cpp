/*
 * Exercises the secret stores through set, get, remove and the factory that picks a backend from
 * the environment. One shared contract check runs against both the in-memory and the file store,
 * and the remaining cases cover what is particular to each. The file cases share a fixture that
 * gives each test a fresh temporary folder, so state passes between store instances only through
 * the file on disk. Results come in two layers: an outer error for a failed operation and an inner
 * optional for whether the secret exists.
 */
#include "taluvo/platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "secret_store_contract.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace taluvo::platform;

namespace {

using taluvo::testing::read_file;
using taluvo::testing::TempDir;

constexpr std::string_view kDirPrefix = "taluvo-secrets-";

TEST(MemorySecretStore, KeepsTheContract) {
  MemorySecretStore store;
  taluvo::platform::testing::expect_secret_store_contract(store, "taluvo-os");
}

TEST(MemorySecretStore, InjectsFaultsPerOperationAndLogsCalls) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set("s", "a", "v"));
  // The count limits this fault to the next two set calls, while the fault on get below has no
  // count and lasts until clear_faults().
  store.fail(MemorySecretStore::Op::Set, {SecretStoreErrorKind::Store, "disk full"}, 2);
  store.fail_always(MemorySecretStore::Op::Get, {SecretStoreErrorKind::Read, "locked"});

  for (int i = 0; i < 2; ++i) {
    auto r = store.set("s", "a", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecretStoreErrorKind::Store);
    EXPECT_EQ(r.error().to_string(), "disk full");
  }
  EXPECT_EQ(store.items().at({"s", "a"}), "v");  // a failed set changes nothing
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.get("s", "a").error().message, "locked");
  // Nothing was ever stored under "b", so this also shows that removing an absent secret counts as
  // success.
  EXPECT_TRUE(store.remove("s", "b"));  // other operations are unaffected
  // The loop above used up both set faults, so this third attempt goes through and replaces "v".
  EXPECT_TRUE(store.set("s", "a", "third"));

  store.clear_faults();
  EXPECT_EQ(store.get("s", "a")->value_or(""), "third");

  using Op = MemorySecretStore::Op;
  // Failed calls are logged like successful ones: one set before the faults, two failing sets,
  // three failing gets, the remove, the set of "third" and the last get make nine entries in call
  // order.
  std::vector<MemorySecretStore::Call> expected = {
      {Op::Set, "s", "a"},    {Op::Set, "s", "a"}, {Op::Set, "s", "a"},
      {Op::Get, "s", "a"},    {Op::Get, "s", "a"}, {Op::Get, "s", "a"},
      {Op::Remove, "s", "b"}, {Op::Set, "s", "a"}, {Op::Get, "s", "a"},
  };
  EXPECT_EQ(store.calls(), expected);
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before file_, whose initialiser reads dir_.path(); members are initialised
  // in declaration order.
  TempDir dir_{kDirPrefix};
  // Neither "state" nor "taluvo-os" exists at the start, so a store that writes here first has to
  // create both levels.
  fs::path file_ = dir_.path() / "state" / "taluvo-os" / "secrets.json";
};

TEST_F(FileSecretStoreTest, KeepsTheContract) {
  FileSecretStore store(file_);
  taluvo::platform::testing::expect_secret_store_contract(store, "taluvo-os");
}

TEST_F(FileSecretStoreTest, WritesAnOwnerOnlyFileInAnOwnerOnlyFolderReadByANewInstance) {
  {
    FileSecretStore store(file_);
    ASSERT_TRUE(store.set("taluvo-os", "session", "tok"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  FileSecretStore again(file_);
  EXPECT_EQ(again.get("taluvo-os", "session")->value_or(""), "tok");
  // No temporary files are left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    std::string name = e.path().filename().string();
    // The lock file is allowed but not required, hence the upper bound on the count below instead
    // of an exact number.
    EXPECT_TRUE(name == "secrets.json" || name == "secrets.json.lock") << name;
    ++entries;
  }
  EXPECT_LE(entries, 2u);
}

TEST_F(FileSecretStoreTest, DamagedFileIsAnErrorAndIsNeverReplaced) {
  fs::create_directories(file_.parent_path());
  // Four depths of damage: text that is not JSON, a top level that is not an object, an item
  // lacking its account and secret, and a secret that is a number.
  const char* damaged[] = {"{not json", "[]", R"({"items":[{"service":"s"}]})",
                           R"({"items":[{"service":"s","account":"a","secret":7}]})"};
  for (const char* text : damaged) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    FileSecretStore store(file_);
    auto g = store.get("s", "a");
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error().kind, SecretStoreErrorKind::Read);
    EXPECT_NE(g.error().message.find("is damaged"), std::string::npos) << g.error().message;
    auto s = store.set("s", "a", "v");
    ASSERT_FALSE(s) << text;
    // The same damage is reported under the kind of the operation that met it: Read for get, Store
    // for set and Clear for remove.
    EXPECT_EQ(s.error().kind, SecretStoreErrorKind::Store);
    auto r = store.remove("s", "a");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, SecretStoreErrorKind::Clear);
    // Compared after all three calls, so neither the failed set nor the failed remove may have
    // rewritten the file.
    EXPECT_EQ(read_file(file_), text);
  }
}

TEST_F(FileSecretStoreTest, RefusesASymlinkInPlaceOfTheFile) {
  fs::create_directories(file_.parent_path());
  fs::path elsewhere = dir_.path() / "elsewhere.json";
  // The target holds a well-formed empty store, so the failure below comes from the link and not
  // from the content behind it.
  std::ofstream(elsewhere) << R"({"items":[]})";
  fs::create_symlink(elsewhere, file_);
  FileSecretStore store(file_);
  auto g = store.get("s", "a");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, SecretStoreErrorKind::Read);
  EXPECT_NE(g.error().message.find(file_.string()), std::string::npos) << g.error().message;
}

// Each set has to keep the entries already in the file, so two unsynchronised writers could
// overwrite each other's additions. The prefixes keep the keys apart, a0 to a19 and b0 to b19, and
// all 40 must survive.
TEST_F(FileSecretStoreTest, ConcurrentWritersOfTwoInstancesLoseNothing) {
  FileSecretStore a(file_), b(file_);
  auto writer = [&](FileSecretStore& store, const std::string& prefix) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.set("s", prefix + std::to_string(i), "v"));
  };
  // std::thread copies its arguments, so std::ref is needed to hand each writer the store itself.
  std::thread t1(writer, std::ref(a), "a"), t2(writer, std::ref(b), "b");
  t1.join();
  t2.join();
  for (int i = 0; i < 20; ++i) {
    // Both key sets are read through a, so it must also see what b wrote.
    EXPECT_TRUE(a.get("s", "a" + std::to_string(i))->has_value()) << i;
    EXPECT_TRUE(a.get("s", "b" + std::to_string(i))->has_value()) << i;
  }
}

// Surrounding whitespace is ignored, but the match is otherwise exact and case-sensitive: "
// file\n" selects the file store, while "FILE" and "files" fall back to the secret service.
TEST(SecretBackendChoice, OnlyTheFileValueSelectsTheFileStore) {
  struct Case {
    std::optional<std::string_view> value;
    SecretBackend backend;
  } cases[] = {
      {std::nullopt, SecretBackend::SecretService},
      {"", SecretBackend::SecretService},
      {"file", SecretBackend::File},
      {" file\n", SecretBackend::File},
      {"FILE", SecretBackend::SecretService},
      {"files", SecretBackend::SecretService},
      {"keyring", SecretBackend::SecretService},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secret_backend_from_env_value(c.value), c.backend) << c.value.value_or("(unset)");
}

// The warning is once per process, so the check runs in a fresh one (the threadsafe death-test
// style re-executes this binary for just this test).
TEST(SecretBackendChoice, FileStoreFromTheEnvironmentWarnsOnceThatItIsUnencrypted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir(kDirPrefix);
  // The statement runs in the child process, so the environment changes never reach other tests.
  // Failed expectations there would not be reported here, so each check is folded into ok and
  // returned as the exit code. The capture starts before the first store is made, or the single
  // warning could be missed.
  EXPECT_EXIT(
      {
        ::setenv("TALUVO_SECRET_STORE", "file", 1);
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        taluvo::base::log::testing::Capture capture;
        auto first = make_secret_store_from_env();
        auto second = make_secret_store_from_env();
        bool ok = first->backend() == "file" && second->backend() == "file" &&
                  FileSecretStore::default_path() == dir.path() / "taluvo-os" / "secrets.json" &&
                  first->set("s", "a", "the-secret-value").has_value();
        auto warnings = capture.messages("taluvo_platform::secret_store");
        ok = ok && warnings.size() == 1 && warnings[0].find("unencrypted") != std::string::npos;
        for (const auto& r : capture.records())
          ok = ok && r.message.find("the-secret-value") == std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
