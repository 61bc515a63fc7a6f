/*
 * Tests how the process manager recognises a process it recorded earlier, the texts of its health
 * probe errors, and its ACP initialise handshake. The identity tests ask the real kernel about the
 * test binary itself and a forked child, so they use live pids and start times. The handshake
 * tests compare the request body byte for byte, then feed fixed replies to the judge and compare
 * its refusal text, where no text means accepted. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/process_manager/process_identity.hpp"

namespace pm = taluvo::process_manager;
using Json = nlohmann::ordered_json;

TEST(ProcessIdentity, VerifyNeedsTheExactStartTime) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto birth = taluvo::base::proc::start_time_secs(::getpid());
  ASSERT_TRUE(birth);
  EXPECT_TRUE(pm::verify_process(self, *birth));
  EXPECT_FALSE(pm::verify_process(self, *birth - 1));  // a reused pid
  // This pid, 2147483632, lies above Linux's highest possible pid limit of 4194304, so no process
  // can hold it, yet it stays positive as a signed pid.
  EXPECT_FALSE(pm::verify_process(0x7ffffff0u, *birth));
  // To kill(), pid 0 means the caller's own process group, so it must never count as a recorded
  // process.
  EXPECT_FALSE(pm::verify_process(0, *birth));
}

TEST(ProcessIdentity, RecordOfAnotherBootNeverMatches) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto birth = *taluvo::base::proc::start_time_secs(::getpid());
  const auto boot = pm::boot_time_secs();
  // A real boot time of 0 would make the match below and the refusal of 0 contradict each other.
  ASSERT_NE(boot, 0u);
  EXPECT_TRUE(pm::identity_matches(self, birth, boot));
  EXPECT_FALSE(pm::identity_matches(self, birth, 0));
  EXPECT_FALSE(pm::identity_matches(self, birth, boot - 3600));
}

TEST(ProcessIdentity, UnreapedZombieIsNotLive) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers inherited from the test binary, which would
  // otherwise run or print twice.
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  // Wait for the exit without reaping.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid still exists and kill(pid, 0) would succeed, so
  // liveness cannot rest on that alone.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(pm::process_is_live(pid));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pm::process_is_live(pid));
  EXPECT_TRUE(pm::process_is_live(static_cast<std::uint32_t>(::getpid())));
}

TEST(HealthProbeError, DisplayTexts) {
  EXPECT_EQ(pm::HealthProbeError::timeout().to_string(), "health probe timeout");
  EXPECT_EQ(pm::HealthProbeError::connection_refused().to_string(), "connection refused");
  EXPECT_EQ(pm::HealthProbeError::invalid_response("x").to_string(), "invalid gateway response: x");
}

TEST(AcpInitialize, RequestBodyKeysInOrder) {
  EXPECT_EQ(
      pm::acp_initialize_request_body(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
}

TEST(AcpInitialize, JudgementInOrderOfPrecedence) {
  struct Case {
    const char* reply;
    std::optional<std::string> refusal;
  };
  // The id is judged first, then the protocol version, then the agent name. The second row is
  // wrong in both id and version and must be refused for its id. An id of the wrong type, such as
  // "1", reads as None.
  const Case cases[] = {
      {R"({"result":{"protocolVersion":2}})", "ACP initialise reply carried id None, expected 1"},
      {R"({"id":2,"result":{"protocolVersion":2}})",
       "ACP initialise reply carried id Some(2), expected 1"},
      {R"({"id":"1"})", "ACP initialise reply carried id None, expected 1"},
      {R"([1])", "ACP initialise reply carried id None, expected 1"},
      {R"({"id":1,"result":{"agentInfo":{"name":"other"}}})",
       "ACP agent negotiated protocol version None, but this host speaks 1"},
      {R"({"id":1,"result":{"protocolVersion":3,"agentInfo":{"name":"goose"}}})",
       "ACP agent negotiated protocol version Some(3), but this host speaks 1"},
      {R"({"id":1,"result":{"protocolVersion":1,"agentInfo":{"name":7}}})",
       "ACP initialise response has no result.agentInfo.name"},
      {R"({"id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"openclaw"}}})",
       R"(port answered ACP initialise as agent "openclaw", expected "goose")"},
      {R"({"id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"goose","version":"1.2"}}})",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pm::judge_initialise_reply(Json::parse(c.reply), 4100), c.refusal) << c.reply;
}

TEST(AcpInitialize, MissingVersionLogsUnknown) {
  // The capture must exist before the call whose log line it is to record.
  taluvo::base::log::testing::Capture capture;
  auto r = pm::judge_initialise_reply(
      Json::parse(R"({"id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"goose"}}})"), 4242);
  EXPECT_EQ(r, std::nullopt);
  bool seen = false;
  for (const auto& rec : capture.records())
    if (rec.message ==
        R"(ACP identity proved on port 4242: agent "goose" version unknown, protocol 1)")
      seen = true;
  EXPECT_TRUE(seen);
}
