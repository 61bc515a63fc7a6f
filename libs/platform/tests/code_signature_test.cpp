/*
 * Tests the pinned-digest check on a small file in a directory named after the process id. The
 * digest of the same bytes must pass, while a wrong digest, a requirement of another form and a
 * missing file must each give Failed. Reading entitlements must give CannotRun instead.
 */
#include "taluvo/platform/code_signature.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "taluvo/base/crypto.hpp"

namespace taluvo::platform {
namespace {

namespace fs = std::filesystem;
using O = CodeSignatureRun::Outcome;

TEST(CodeSignatureTest, PinnedDigestRequirement) {
  const fs::path dir = fs::temp_directory_path() / ("taluvo-codesig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto exe = dir / "korvo-core";
  std::ofstream(exe) << "daemon";
  const std::string digest = base::crypto::sha256_hex("daemon");
  PinnedDigestCodeSignature sig;

  std::string upper = digest;
  // The inner cast keeps toupper defined where char is signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(pinned_digest_requirement(upper), "=sha256 " + digest);
  EXPECT_EQ(sig.check_requirement(exe, pinned_digest_requirement(digest)).outcome, O::Passed);

  auto wrong = sig.check_requirement(exe, pinned_digest_requirement(std::string(64, '0')));
  EXPECT_EQ(wrong.outcome, O::Failed);
  EXPECT_EQ(wrong.status, "exit status: 3");
  EXPECT_EQ(wrong.detail,
            exe.string() + ": SHA-256 " + digest + " does not match the pinned digest");

  EXPECT_EQ(sig.check_requirement(exe, "=identifier x").outcome, O::Failed);
  auto missing = sig.check_requirement(dir / "none", pinned_digest_requirement(digest));
  EXPECT_EQ(missing.outcome, O::Failed);
  // A missing file and a mismatch share the outcome Failed, so the system's error text in the
  // detail is what tells them apart.
  EXPECT_NE(missing.detail.find("No such file"), std::string::npos);

  EXPECT_EQ(sig.read_entitlements(exe).outcome, O::CannotRun);
  EXPECT_EQ(default_code_signature()->read_entitlements(exe).outcome, O::CannotRun);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace taluvo::platform
