/*
 * Checks how check_node_entitlements turns the result of a signature read into Entitled, Missing
 * or Indeterminate. A scripted CodeSignature returns the answer loaded before the call, so the
 * table runs without the codesign tool. Two further calls cover a path that is no regular file and
 * the default reader on Linux.
 */
#include "taluvo/core/credentials/runtime_entitlements.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace taluvo::core {
namespace {

using O = platform::CodeSignatureRun::Outcome;

// Ignores the path and the requirement; both calls return `answer`, which must therefore be set
// before each check.
class Scripted : public platform::CodeSignature {
 public:
  platform::CodeSignatureRun answer;
  platform::CodeSignatureRun read_entitlements(const std::filesystem::path&) override {
    return answer;
  }
  platform::CodeSignatureRun check_requirement(const std::filesystem::path&,
                                               std::string_view) override {
    return answer;
  }
};

// The value goes in as raw XML, so two results can differ in nothing but the value below the same
// key.
std::string plist(std::string_view value) {
  return fmt::format(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>\n"
      "  <key>com.apple.security.cs.allow-jit</key>\n  {}\n</dict></plist>",
      value);
}

TEST(EntitlementsTest, Outcomes) {
  testing::TempDir dir;
  const auto node = dir.path() / "node";
  std::ofstream(node) << "bin";
  using E = EntitlementCheck;
  const std::string missing_text =
      "runtime/node is missing com.apple.security.cs.allow-jit — the bundle must be reinstalled. "
      "See scripts/runtime-node.entitlements.plist.";
  struct Case {
    platform::CodeSignatureRun run;
    EntitlementCheck want;
  };
  // In the last two rows the fourth field ends up in the message, trimmed in the failing run: `
  // not signed ` with its newline becomes `not signed`.
  const Case cases[] = {
      {{O::Passed, plist("<true/>"), "", ""}, {E::Entitled{}}},
      // Naming the entitlement is not enough: its value must be true.
      {{O::Passed, plist("<false/>"), "", ""}, {E::Missing{missing_text}}},
      {{O::Passed, "<plist><dict/></plist>", "", ""}, {E::Missing{missing_text}}},
      {{O::CannotRun, "", "", "no tool"},
       {E::Indeterminate{"codesign invocation failed: no tool"}}},
      {{O::Failed, "", "exit status: 1", " not signed \n"},
       {E::Indeterminate{"codesign exited exit status: 1: not signed"}}},
  };
  Scripted s;
  for (const auto& c : cases) {
    s.answer = c.run;
    EXPECT_EQ(check_node_entitlements(node, s), c.want);
  }
  // The folder exists but is not a node file. The script still holds the failed run of the last
  // case, so this text shows that the path is judged first.
  EXPECT_EQ(check_node_entitlements(dir.path(), s),
            (E{E::Indeterminate{"node binary missing at " + dir.path().string()}}));
  // On Linux the check cannot be made.
  auto linux_answer = check_node_entitlements(node);
  ASSERT_TRUE(std::holds_alternative<E::Indeterminate>(linux_answer.value));
  EXPECT_TRUE(std::get<E::Indeterminate>(linux_answer.value)
                  .message.starts_with("codesign invocation failed: "));
}

}  // namespace
}  // namespace taluvo::core
