// Stand-ins for the services that are not part of this build yet. Each says once that it is
// missing and answers as "nothing there": no proxies to drain, no agent busy, no owned terminal
// core, no orchestrator, a management server that does not listen.
#include "null_services.hpp"

#include <atomic>

#include "taluvo/base/log.hpp"
#include "taluvo/silo_lifecycle/app_writers.hpp"

namespace taluvo::app {
namespace {

namespace sl = silo_lifecycle;
constexpr std::string_view kTarget = "taluvo_os_lib::services";

class Once {
 public:
  explicit Once(std::string_view what) : what_(what) {}
  void note() {
    if (!said_.exchange(true))
      base::log::info(kTarget, "not part of this build, skipped: {}", what_);
  }

 private:
  std::string_view what_;
  std::atomic<bool> said_{false};
};

class NullProxies final : public sl::EgressProxyRegistryPort {
 public:
  explicit NullProxies(std::string_view what) : once_(what) {}
  std::vector<sl::ServiceStop> shutdown_all() override {
    once_.note();
    return {};
  }
  void clear_shutdown() override {}
  std::uint64_t relayed_completions() const override { return 0; }

 private:
  Once once_;
};

class NullFinance final : public sl::FinanceRegistryPort {
 public:
  base::Awaitable<std::vector<sl::ServiceStop>> close_and_take_all() override {
    once_.note();
    co_return std::vector<sl::ServiceStop>{};
  }

 private:
  Once once_{"the finance tool service"};
};

class NullOrchestrator final : public sl::OrchestratorPort {
 public:
  std::optional<orchestrator::OrchestratorHandle> spawn_host_orchestrator(
      const std::filesystem::path&, const std::filesystem::path&) override {
    once_.note();
    return std::nullopt;
  }

 private:
  Once once_{"the host orchestrator start"};
};

class NullManagement final : public sl::ManagementPort {
 public:
  base::Awaitable<void> serve(base::CancellationToken token,
                              base::OneShotSender<std::uint16_t>) override {
    once_.note();
    co_await token.cancelled();
  }
  bool has_silo_lifecycle_ops() const override { return false; }
  base::Awaitable<std::expected<void, std::string>> start_silo(std::string) override {
    co_return std::unexpected(std::string("silo lifecycle operations are not configured"));
  }

 private:
  Once once_{"the management server"};
};

class NullApprovalGate final : public sl::ApprovalGatePort {
 public:
  base::Awaitable<std::expected<void, std::string>> construct(std::filesystem::path,
                                                              std::filesystem::path) override {
    once_.note();
    co_return std::expected<void, std::string>();
  }
  std::string current_mode_string() override { return "On"; }
  std::expected<void, std::string> approve(std::string, std::string) override {
    return std::unexpected(std::string("the approval gate is not available"));
  }
  std::expected<void, std::string> deny_default(std::string) override {
    return std::unexpected(std::string("the approval gate is not available"));
  }

 private:
  Once once_{"the approval gate"};
};

class NullTerminalCore final : public sl::TerminalCorePort {
 public:
  void configure_terminal_core_lifecycle(const std::filesystem::path&) override { once_.note(); }
  base::Awaitable<void> close_quit_gate() override { co_return; }
  void reopen_quit_gate() override {}
  base::Awaitable<std::expected<void, std::string>> stop_owned_core_on_quit() override {
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<bool> agents_busy(std::filesystem::path) override { co_return false; }

 private:
  Once once_{"the terminal core lifecycle"};
};

class NullRuntimeServices final : public sl::RuntimeServicesPort {
 public:
  void start_otlp_receiver(const sl::RuntimeServicesContext&) override { otlp_.note(); }
  base::Awaitable<void> prime_proxies(const sl::RuntimeServicesContext&) override { co_return; }
  base::Awaitable<void> start_channels(const sl::RuntimeServicesContext&) override {
    channels_.note();
    co_return;
  }
  base::Awaitable<void> mcp_setup(const sl::RuntimeServicesContext& ctx, bool) override {
    mcp_.note();
    // MCP set-up lasts until shutdown; the services task ends with it.
    auto token = ctx.shutdown;
    co_await token.cancelled();
  }

 private:
  Once otlp_{"the OTLP receiver"};
  Once channels_{"the chat channels"};
  Once mcp_{"the MCP set-up"};
};

class NullChannelBindings final : public sl::ChannelBindingsPort {
 public:
  sl::AutostartBindings read_binding_files(const std::filesystem::path&,
                                           const std::vector<std::string>&) override {
    once_.note();
    return {};
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> chat_overrides(
      std::filesystem::path) override {
    co_return std::vector<std::string>{};
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> lane_overrides(
      std::filesystem::path) override {
    co_return std::vector<std::string>{};
  }

 private:
  Once once_{"the chat channel bindings"};
};

}  // namespace

silo_lifecycle::AppServices null_services() {
  sl::AppServices s;
  s.proxies = std::make_shared<NullProxies>("the per-silo proxies");
  s.egress = std::make_shared<NullProxies>("the cloud egress proxies");
  s.finance = std::make_shared<NullFinance>();
  s.writers = std::make_shared<sl::AppWriters>();
  s.orchestrator = std::make_shared<NullOrchestrator>();
  s.management = std::make_shared<NullManagement>();
  s.approval_gate = std::make_shared<NullApprovalGate>();
  s.terminal_core = std::make_shared<NullTerminalCore>();
  s.runtime_services = std::make_shared<NullRuntimeServices>();
  s.channel_bindings = std::make_shared<NullChannelBindings>();
  return s;
}

}  // namespace taluvo::app
