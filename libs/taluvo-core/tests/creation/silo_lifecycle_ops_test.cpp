/*
 * Pins down what a lifecycle implementation gets when it does not override rename_silo and
 * get_silo_capabilities: both report that they are unavailable. A stub fills in the other
 * operations with fixed answers so that the interface can be instantiated. The test calls the two
 * defaults through a base pointer inside a coroutine, runs that coroutine to its end on a local
 * io_context, and then compares the error texts it stored.
 */
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/async.hpp"

namespace taluvo::core::testing {
namespace {

using namespace silo_controller;

// Implements every required operation as a refusal, keeping the two default bodies.
class Bare final : public SiloLifecycleOps {
  // Builds the shared refusal. T has to be an expected-like type whose error can be made from a
  // string literal, which is why operations returning a plain optional or vector, or using another
  // error type, write their own co_return instead of calling this.
  template <class T>
  static base::Awaitable<T> no() {
    co_return T(std::unexpect, "unused");
  }
  using GV = Result<gateway_setting::GatewaySettingView>;

 public:
  // Overrides of this shape are ordinary functions that hand on the awaitable made by no. They
  // have no coroutine frame of their own, and their arguments are not passed into it.
  base::Awaitable<GV> get_tenant_gateway_setting() override { return no<GV>(); }
  base::Awaitable<GV> set_tenant_gateway_setting(std::optional<bool>) override { return no<GV>(); }
  base::Awaitable<GV> get_silo_gateway_setting(const SiloId&) override { return no<GV>(); }
  base::Awaitable<GV> set_silo_gateway_setting(const SiloId&, std::optional<bool>) override {
    return no<GV>();
  }
  base::Awaitable<GV> delete_silo_gateway_setting(const SiloId&) override { return no<GV>(); }
  base::Awaitable<Result<base::BroadcastReceiver<ChatEvent>>> watch_chat(const SiloId&) override {
    return no<Result<base::BroadcastReceiver<ChatEvent>>>();
  }
  // A bare optional has no room for an error, so the stub can answer just that there is no current
  // turn.
  base::Awaitable<std::optional<ChatEvent>> current_turn(const SiloId&) override {
    co_return std::nullopt;
  }
  // As with current_turn, the return type carries no error, and an empty list stands for no turns.
  base::Awaitable<std::vector<ChatEvent>> current_turns(const SiloId&) override {
    co_return std::vector<ChatEvent>{};
  }
  base::Awaitable<Result<ChatWatch>> watch_chat_with_current(const SiloId&) override {
    return no<Result<ChatWatch>>();
  }
  base::Awaitable<std::expected<std::vector<SessionSummary>, SessionHistoryError>> list_sessions(
      const SiloId&) override {
    // This converts to a successful result holding an empty list, so a caller sees no sessions
    // rather than a refusal.
    co_return std::vector<SessionSummary>{};
  }
  base::Awaitable<std::expected<SessionTranscript, SessionHistoryError>> session_transcript(
      const SiloId&, std::string_view, std::size_t) override {
    // This error type is built through its own factory, unlike the plain text that no passes
    // along.
    co_return std::unexpected(SessionHistoryError::failed("unused"));
  }
  base::Awaitable<std::expected<std::optional<std::string>, SessionHistoryError>> thread_session(
      const SiloId&, std::string_view) override {
    // The nullopt becomes the value of the expected, not its error: the call succeeds and reports
    // that the thread has no session.
    co_return std::nullopt;
  }
  base::Awaitable<std::expected<ChatTurnStream, ChatError>> start_chat(const SiloId&,
                                                                       ChatRequest) override {
    co_return std::unexpected(ChatError{});
  }
  base::Awaitable<std::expected<bool, ChatError>> cancel_chat(const SiloId&,
                                                              std::string_view) override {
    // Here false is a successful answer, distinct from a ChatError.
    co_return false;
  }
  base::Awaitable<Result<agent_settings::SettingsView>> agent_settings(const SiloId&) override {
    return no<Result<agent_settings::SettingsView>>();
  }
  base::Awaitable<Result<sandbox_settings::SandboxView>> sandbox_settings(const SiloId&) override {
    return no<Result<sandbox_settings::SandboxView>>();
  }
  base::Awaitable<Result<sandbox_settings::SandboxView>> save_sandbox_settings(
      const SiloId&, sandbox_settings::SandboxUpdate) override {
    return no<Result<sandbox_settings::SandboxView>>();
  }
  base::Awaitable<Result<agent_settings::SettingsView>> save_agent_settings(
      const SiloId&, agent_settings::SettingsUpdate) override {
    return no<Result<agent_settings::SettingsView>>();
  }
  using EV = Result<llm_endpoint::FolderLlmEndpointView>;
  base::Awaitable<EV> get_silo_llm_endpoint(const SiloId&) override { return no<EV>(); }
  base::Awaitable<EV> save_silo_llm_endpoint(
      const SiloId&, llm_endpoint::FolderLlmEndpointUpsertRequest) override {
    return no<EV>();
  }
  base::Awaitable<EV> delete_silo_llm_endpoint(const SiloId&) override { return no<EV>(); }
  using MV = Result<mcp_servers::McpServerListView>;
  base::Awaitable<MV> list_silo_mcp_servers(const SiloId&) override { return no<MV>(); }
  base::Awaitable<MV> upsert_silo_mcp_server(const SiloId&,
                                             mcp_servers::McpServerUpsertRequest) override {
    return no<MV>();
  }
  base::Awaitable<MV> remove_silo_mcp_server(const SiloId&, std::string_view) override {
    return no<MV>();
  }
  base::Awaitable<MV> list_profile_mcp_servers(std::string_view) override { return no<MV>(); }
  base::Awaitable<MV> upsert_profile_mcp_server(std::string_view,
                                                mcp_servers::McpServerUpsertRequest) override {
    return no<MV>();
  }
  base::Awaitable<MV> remove_profile_mcp_server(std::string_view, std::string_view) override {
    return no<MV>();
  }
  base::Awaitable<Result<void>> set_silo_config(const SiloId&, std::optional<std::string_view>,
                                                std::optional<std::string_view>,
                                                std::optional<std::string_view>,
                                                std::optional<bool>) override {
    // The void result works with no as well, since an expected without a value type can still be
    // constructed from unexpect and an error.
    return no<Result<void>>();
  }
  base::Awaitable<Result<GooseRepairOutcome>> repair_goose_runtime() override {
    return no<Result<GooseRepairOutcome>>();
  }
  base::Awaitable<Result<void>> create_silo(const SiloId&, std::optional<std::string_view>,
                                            std::optional<std::string_view>,
                                            std::optional<SiloRoutingMode>, std::optional<bool>,
                                            std::optional<GoogleWorkspaceOptIn>) override {
    return no<Result<void>>();
  }
  base::Awaitable<Result<void>> create_silo_with_grants(
      const SiloId&, std::optional<std::string_view>, std::optional<std::string_view>,
      std::optional<SiloRoutingMode>, std::optional<bool>, std::optional<GoogleWorkspaceOptIn>,
      std::vector<std::string>) override {
    return no<Result<void>>();
  }
  base::Awaitable<Result<silo_creation::CreationReceipt>> create_silo_intent(
      silo_creation::CreationIntent) override {
    return no<Result<silo_creation::CreationReceipt>>();
  }
  base::Awaitable<Result<silo_creation::CreationReceipt>> inspect_creation(
      const SiloId&, silo_creation::CreationId) override {
    return no<Result<silo_creation::CreationReceipt>>();
  }
  base::Awaitable<Result<SiloPromptOutcome>> prompt_silo(const SiloId&,
                                                         SiloPromptRequest) override {
    return no<Result<SiloPromptOutcome>>();
  }
  base::Awaitable<Result<void>> start_silo(const SiloId&) override { return no<Result<void>>(); }
  base::Awaitable<Result<void>> stop_silo(const SiloId&) override { return no<Result<void>>(); }
  base::Awaitable<Result<void>> delete_silo(const SiloId&) override { return no<Result<void>>(); }
  base::Awaitable<Result<std::string>> delete_silo_to_trash(
      const SiloId&, std::vector<base::json::Value>) override {
    return no<Result<std::string>>();
  }
  base::Awaitable<std::optional<std::string>> resolve_gateway_token(const SiloId&) override {
    // The return type offers no error channel, so a missing token is the nearest thing to a
    // refusal.
    co_return std::nullopt;
  }
  base::Awaitable<std::expected<SiloRestoreOutcome, silo_trash::SiloTrashError>>
  restore_silo_from_trash(std::string_view, std::optional<std::string_view>) override {
    // The trash error is made from two texts, an operation and a detail, so no cannot produce it
    // from its single literal.
    co_return std::unexpected(silo_trash::SiloTrashError::io("restore task", "unused"));
  }
  base::Awaitable<std::expected<std::uint64_t, silo_trash::SiloTrashError>> purge_silo_trash(
      std::filesystem::path, std::filesystem::path) override {
    // Succeeds with a count of zero and touches neither path.
    co_return std::uint64_t{0};
  }
};

TEST(SiloLifecycleOpsDefaults, RenameAndCapabilitiesAreUnavailable) {
  // Bare overrides neither operation tested here, so both calls reach the bodies in
  // SiloLifecycleOps. Adding an override to Bare would make the test check the stub instead.
  std::unique_ptr<SiloLifecycleOps> ops = std::make_unique<Bare>();
  const SiloId silo("notes");
  // Both start empty, so an unexpected success, or a coroutine that stops early, leaves nullopt
  // and fails the comparisons at the end.
  std::optional<std::string> rename_text, caps_text;
  boost::asio::io_context ctx;
  // The coroutine reaches its captures through the closure object, not through copies in its
  // frame. The lambda therefore needs a name that lives until ctx.run returns; calling a temporary
  // lambda here would leave the references dangling once the coroutine resumes.
  auto body = [&]() -> base::Awaitable<void> {
    auto r = co_await ops->rename_silo("notes", "other");
    if (!r) rename_text = r.error().to_string();
    auto c = co_await ops->get_silo_capabilities(silo);
    // This error is already text, while the rename error above has to be rendered with to_string.
    if (!c) caps_text = c.error();
  };
  // With detached nobody receives the coroutine's completion, and an exception would be dropped,
  // so the results travel through the two captured optionals.
  boost::asio::co_spawn(ctx, body(), boost::asio::detached);
  // Returns once no work is left, which makes it valid to read the optionals afterwards.
  ctx.run();
  EXPECT_EQ(rename_text, "silo rename unavailable: silo lifecycle rename unavailable");
  EXPECT_EQ(caps_text, "get_silo_capabilities unavailable");
}

}  // namespace
}  // namespace taluvo::core::testing
