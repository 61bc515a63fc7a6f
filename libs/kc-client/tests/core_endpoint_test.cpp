/*
 * Drives a CoreEndpoint through a series of set() calls and checks that its version and its log
 * move together, and only when the session or environment really differs. It also pins the debug
 * text of the ensure outcomes, including the escaping of quotes.
 */
#include "taluvo/kc_client/core_endpoint.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/log.hpp"

namespace taluvo::kc_client {
namespace {

// The capture is filtered by this log target, so it must match the one the endpoint logs under.
constexpr std::string_view kTarget =
    "management_server::management_server::terminal_relay::endpoint";

TEST(CoreEndpoint, OnlyEffectiveChangesCountAndLog) {
  base::log::testing::Capture capture;
  CoreEndpoint endpoint("taluvo-app", SocketEnv::taluvo_private("/data", std::nullopt));
  EXPECT_EQ(endpoint.version(), 0u);

  struct Step {
    std::string session;
    SocketEnv env;
    std::uint64_t version_after;
  };
  SocketEnv doubled = SocketEnv::taluvo_private("/data", std::nullopt);
  // Paths compare element by element, so the doubled slash makes no difference.
  doubled.kc_socket = "/data//kc.sock";
  SocketEnv with_home = SocketEnv::taluvo_private("/data", std::filesystem::path("/home/u"));
  // Each step is judged against the state left by the one before, so their order matters. The last
  // returns to an earlier value and still counts as a change.
  const Step steps[] = {
      {"taluvo-app", SocketEnv::taluvo_private("/data", std::nullopt), 0},  // the same
      {"taluvo-app", doubled, 0},                                           // equal as a path
      {"taluvo-app", with_home, 1},                                         // home changed
      {"taluvo-app", with_home, 1},                                         // re-asserted
      {"taluvo", SocketEnv::taluvo_legacy("/home/u"), 2},
      {"taluvo-app", with_home, 3},
  };
  for (const auto& s : steps) {
    endpoint.set(s.session, s.env);
    EXPECT_EQ(endpoint.version(), s.version_after) << s.session;
  }
  auto snap = endpoint.snapshot();
  EXPECT_EQ(snap.session, "taluvo-app");
  EXPECT_EQ(snap.env, with_home);
  EXPECT_EQ(snap.version, 3u);
  EXPECT_EQ(endpoint.get().first, "taluvo-app");
  // One message per version step; the change of home logs too, though the session name stays the
  // same.
  EXPECT_EQ(capture.messages(kTarget),
            (std::vector<std::string>{"terminal core endpoint is now session taluvo-app",
                                      "terminal core endpoint is now session taluvo",
                                      "terminal core endpoint is now session taluvo-app"}));
}

TEST(CoreEndpoint, OutcomeDebugForms) {
  EXPECT_EQ(debug_string(EnsureCoreOutcome::ready()), "Ready");
  EXPECT_EQ(debug_string(EnsureCoreOutcome::refused("say \"no\"")), "Refused(\"say \\\"no\\\"\")");
  EXPECT_EQ(debug_string(EnsureCoreOutcome::install_failure("x")), "InstallFailure(\"x\")");
}

}  // namespace
}  // namespace taluvo::kc_client
