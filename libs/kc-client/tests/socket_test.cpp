/*
 * Checks how a session name and a set of environment values become a core socket path, the files
 * beside it, and a start command. The environment is passed in as a SocketEnv filled by each test,
 * so the expected paths don't depend on the variables of the machine running them. Name checks
 * come first, then the order in which locations win, then length limits and shell quoting. Error
 * cases compare the full text or the error kind, so rewording a message breaks these tests.
 */
#include "taluvo/kc_client/socket.hpp"

#include <gtest/gtest.h>

namespace taluvo::kc_client {
namespace {

namespace fs = std::filesystem;

TEST(KcSessionName, ValidationTable) {
  struct Case {
    std::string input;
    std::string expected;  // the name, or the error text
    bool ok;
  };
  // Trimming runs before the checks: " a/b " is reported as a/b, and a blank name becomes default.
  // The U+0085 literals are split before the b because a hex escape takes every hex digit that
  // follows, so \x85b would be read as one escape.
  const std::vector<Case> cases = {
      {"   ", "default", true},
      {"  default  ", "default", true},
      {"\xE2\x80\x83taluvo\xC2\xA0", "taluvo", true},  // Unicode spaces trimmed
      {".", "invalid core session name: .", false},
      {"..", "invalid core session name: ..", false},
      {"a.b", "a.b", true},
      {" a/b ", "invalid core session name: a/b", false},
      {"a:b", "invalid core session name: a:b", false},
      {"a|b", "invalid core session name: a|b", false},
      {"a\tb", "invalid core session name: a\tb", false},
      {"a\xC2\x85"
       "b",
       "invalid core session name: a\xC2\x85"
       "b",
       false},  // U+0085 inside
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    auto r = validate_session(c.input);
    // Must be an ASSERT: the next line reads the value or the error according to c.ok, which is
    // valid only once r is known to agree.
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *r : r.error().to_string(), c.expected) << c.input;
  }
}

TEST(KcSocketPath, ResolutionRules) {
  SocketEnv explicit_socket;
  explicit_socket.kc_socket = "/tmp/x.sock";
  explicit_socket.xdg_runtime_dir = "/run/u";
  EXPECT_EQ(*resolve_session_socket("other", explicit_socket), "/tmp/x.sock");
  // The ownership file takes its folder from the socket but its name from the session, hence other
  // and not x.
  EXPECT_EQ(*resolve_ownership_file("other", explicit_socket), "/tmp/other.taluvo-owner.json");

  SocketEnv home_only;
  home_only.home = "/Users/u";
  EXPECT_EQ(*resolve_session_socket("s", home_only), "/Users/u/.local/state/korvo-core/s/s.sock");

  SocketEnv runtime;
  runtime.kc_socket = "";  // empty counts as absent
  runtime.xdg_runtime_dir = "/run/u";
  runtime.home = "/Users/u";
  EXPECT_EQ(*resolve_session_socket("s", runtime), "/run/u/korvo-core/s.sock");

  // A run-user directory counts only if it exists, so the first lookup falls through to the state
  // home. /tmp exists and then wins. Runtime locations hold s.sock directly, while state locations
  // add a folder per session.
  SocketEnv run_user;
  run_user.run_user_dir = "/nonexistent/run/user";
  run_user.xdg_state_home = "/state";
  EXPECT_EQ(*resolve_session_socket("s", run_user), "/state/korvo-core/s/s.sock");
  run_user.run_user_dir = "/tmp";
  EXPECT_EQ(*resolve_session_socket("s", run_user), "/tmp/korvo-core/s.sock");

  auto none = resolve_session_socket("s", SocketEnv{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "protocol violation: no HOME or XDG directory to locate the core socket");
}

TEST(KcSocketPath, PrivateAndLegacyEnvironments) {
  auto priv = SocketEnv::taluvo_private("/data", fs::path("/home/u"));
  EXPECT_EQ(*resolve_session_socket("taluvo-app", priv), "/data/kc.sock");
  EXPECT_EQ(*resolve_ownership_file("taluvo-app", priv), "/data/taluvo-app.taluvo-owner.json");
  EXPECT_EQ(*legacy_core_migrated_marker(priv), "/data/legacy-core-migrated");
  auto legacy = SocketEnv::taluvo_legacy("/home/u");
  EXPECT_EQ(*resolve_session_socket("taluvo", legacy),
            "/home/u/.local/state/korvo-core/taluvo/taluvo.sock");
  EXPECT_EQ(*resolve_ownership_file("taluvo", legacy),
            "/home/u/.local/state/korvo-core/taluvo/taluvo.taluvo-owner.json");
  // A bare file name has an empty parent path, which leaves no folder for the ownership file.
  SocketEnv bare;
  bare.kc_socket = "kc.sock";
  EXPECT_EQ(resolve_ownership_file("s", bare).error().to_string(),
            "protocol violation: core socket kc.sock has no parent directory");
}

TEST(KcSocketPath, LengthLimitsAndEndpoint) {
  auto env_with = [](std::size_t len) {
    SocketEnv env;
    // The slash and ".sock" take 6 bytes, so the whole path is exactly len bytes; len must be at
    // least 6 or the subtraction wraps.
    std::string p = "/" + std::string(len - 6, 'a') + ".sock";
    env.kc_socket = p;
    return env;
  };
  auto at103 = env_with(103);
  ASSERT_TRUE(resolve_session_socket("s", at103));
  // The endpoint needs 16 bytes more than the socket path: 103 + 16 = 119, over the limit although
  // the socket path itself fits.
  auto endpoint = resolve_core_endpoint("s", at103);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().kind(), KcErrorKind::EndpointTooLong);
  EXPECT_NE(endpoint.error().to_string().find("it needs 119 bytes and this system allows 103"),
            std::string::npos);

  auto at104 = env_with(104);
  EXPECT_EQ(resolve_session_socket("s", at104).error().to_string(),
            "socket path " + at104.kc_socket->string() + " exceeds 103 bytes");
  EXPECT_EQ(resolve_core_endpoint("s", at104).error().kind(), KcErrorKind::EndpointTooLong);

  // The boundary follows from those 16 bytes: 87 + 16 = 103 fits, 88 + 16 = 104 does not.
  EXPECT_TRUE(resolve_core_endpoint("s", env_with(87)));
  EXPECT_FALSE(resolve_core_endpoint("s", env_with(88)));
  EXPECT_EQ(holder_socket_path("/d/kc.sock"), "/d/kc.holder.sock");
  EXPECT_EQ(holder_socket_path("/d/plain"), "/d/plain.holder.sock");
}

TEST(KcStartHint, QuotesSessionAndPrivateSocket) {
  EXPECT_EQ(core_start_command_at("taluvo-app", "/Users/a b/kc.sock"),
            "KC_SESSION=taluvo-app KC_SOCKET='/Users/a b/kc.sock' kc ls");
  EXPECT_EQ(core_start_command_at("other", "/x/kc.sock"), "KC_SESSION=other kc ls");
  EXPECT_EQ(core_start_command("  "), "KC_SESSION=default kc ls");
  // A single quote can't be escaped inside single quotes, so the text closes them, adds \' and
  // opens them again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("a-b_c.d"), "a-b_c.d");
  EXPECT_EQ(shell_quote(""), "");
  EXPECT_EQ(shell_quote("$(rm -rf /)"), "'$(rm -rf /)'");
}

}  // namespace
}  // namespace taluvo::kc_client
