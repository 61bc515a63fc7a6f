// Stand-ins for the services that are not part of this build yet. Each says once that it is
// missing and answers as "nothing there": no proxies to drain, no finance services, no chat
// channels, no MCP servers. The built services fill the other ports (services.cpp).
#include "null_services.hpp"

#include <atomic>

#include "taluvo/base/log.hpp"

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
  s.runtime_services = std::make_shared<NullRuntimeServices>();
  s.channel_bindings = std::make_shared<NullChannelBindings>();
  return s;
}

}  // namespace taluvo::app
