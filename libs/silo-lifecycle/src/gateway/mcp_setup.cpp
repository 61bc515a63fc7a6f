/*
 * Starts the MCP listeners and keeps them in line with the gateway settings until shutdown.
 * run_mcp_setup clears what an earlier run left, then takes one of two ways: with tenant_enabled
 * the gateway serves the MCP port, otherwise the direct server binds a port of the plan and a
 * gateway may run beside it. It then waits for changes and replaces a gateway whose role no longer
 * fits, while a direct server, once started, stays up until shutdown. Port files publish the
 * direct server's port after a start and are withdrawn at the end.
 */
#include "taluvo/silo_lifecycle/gateway/mcp_setup.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <system_error>

#include "taluvo/base/log.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_bridge.hpp"
#include "taluvo/silo_lifecycle/gateway/port_files.hpp"
#include "taluvo/silo_lifecycle/gateway/reload.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"

namespace taluvo::silo_lifecycle::gateway {

namespace log = base::log;
namespace asio = boost::asio;
using base::Awaitable;

ClientPortPlan client_port_plan(const core::PortPlan& plan) {
  if (const auto* exact = std::get_if<core::PortPlan::Exact>(&plan.plan))
    return ClientPortPlan::single(exact->port);
  // PortPlan holds either Exact or Candidates; std::get would throw if a further alternative were
  // added without a branch here.
  return ClientPortPlan::list(std::get<core::PortPlan::Candidates>(plan.plan).ports);
}

namespace {

// Log text for either form of plan: a single port 8080 gives "[8080]", a list of 8080 and 8081
// gives "[8080, 8081]".
std::string plan_text(const ClientPortPlan& plan) {
  std::vector<std::uint16_t> ports;
  if (plan.is_single())
    ports.push_back(std::get<0>(plan.ports));
  else
    ports = std::get<1>(plan.ports);
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(ports[i]);
  return out + "]";
}

// Recognises a taken port by looking for the system's EADDRINUSE text inside the message. A
// ServerError that worded it differently would count as another failure, and run_mcp_setup would
// then give up instead of trying the next port.
bool in_use(const net::ServerError& e) {
  return e.message.find(std::error_code(EADDRINUSE, std::generic_category()).message()) !=
         std::string::npos;
}

// Sets ready only on GatewayReady and otherwise leaves it as it was, so the caller must pass it in
// as false. Both references must outlive the wait.
Awaitable<void> wait_ready_or_end(GatewayTask& task, bool& ready) {
  for (;;) {
    // The current status is looked at before waiting, so a gateway that is already ready or ended
    // is noticed at once.
    auto status = task.status.get_and_mark_seen();
    if (std::holds_alternative<GatewayReady>(status)) {
      ready = true;
      co_return;
    }
    if (std::holds_alternative<GatewayCrashLooped>(status) ||
        std::holds_alternative<GatewayStopped>(status))
      co_return;
    if (!co_await task.status.changed()) co_return;
  }
}

// Takes the Notify by value so that the coroutine frame owns its copy for as long as the race
// keeps it waiting.
Awaitable<void> wait_change(base::Notify changed) {
  co_await changed.notified();
}

// Gateway mode: the gateway serves the MCP port and, once it is ready, the direct server takes
// a port of its own. Nothing is left running when either fails; false then.
Awaitable<bool> start_tenant(asio::any_io_executor ex, const GatewayStartContext& start,
                             std::optional<GatewayTask>& gateway,
                             std::optional<DirectMcpServer>& direct) {
  // Works on a copy, since the direct server below is started from the unchanged start context.
  auto gateway_ctx = start;
  gateway_ctx.serves_mcp_port = true;
  gateway = co_await start_gateway(gateway_ctx);
  if (!gateway) co_return false;
  bool ready = false;
  co_await wait_ready_or_end(*gateway, ready);
  if (ready && !direct) {
    // Port 0 lets the system pick a free port, as the MCP port belongs to the gateway in this
    // mode.
    auto listener = net::Listener::bind_loopback(ex, 0);
    if (!listener) {
      log::error(kMcpSetupTarget, "direct MCP HTTP server failed to bind: {}",
                 listener.error().to_string());
      ready = false;
    } else {
      direct = start_direct(ex, start, std::move(*listener));
      if (direct)
        persist(start.data_dir, kDirectMcpPortFile, direct->port);
      else
        ready = false;
    }
  }
  // Also reached when the gateway was ready but the direct server failed, so a later attempt finds
  // both optionals empty. Moving out of an optional leaves it engaged; without reset, later tests
  // of gateway would see a task that is gone.
  if (!ready) {
    co_await stop_gateway_task(std::move(*gateway));
    gateway.reset();
  }
  co_return ready;
}

bool task_finished(GatewayTask& task) {
  auto s = task.status.get();
  return std::holds_alternative<GatewayCrashLooped>(s) || std::holds_alternative<GatewayStopped>(s);
}

}  // namespace

Awaitable<void> run_mcp_setup(McpSetupContext ctx) {
  install_gateway_supervision();
  auto& start = ctx.start;
  const auto data_dir = start.data_dir;
  auto ex = co_await asio::this_coro::executor;

  {
    // The old gateway is stopped before the port files are cleared and before a new gateway
    // starts.
    auto orphan = stop_orphaned_gateway(data_dir, std::chrono::seconds(3), start.timings.clock);
    co_await std::move(orphan);
    std::error_code ec;
    std::filesystem::remove(data_dir / kDirectMcpPortFile, ec);
    clear_gateway_ports(data_dir, true);
  }
  auto read_job = [data_dir] { return read_setting(data_dir); };
  auto setting = co_await base::blocking(read_job);
  // At startup an unreadable setting means nothing is started and the settings are not followed.
  // The loop below treats the same error differently and keeps what is running.
  if (!setting) {
    log::error(kMcpSetupTarget, "Taluvo MCP not started: the gateway setting cannot be read: {}",
               setting.error().to_string());
    co_return;
  }
  {
    auto bridge = [path = ctx.bridge_script] { ensure_mcp_stdio_bridge(path); };
    co_await base::blocking(std::move(bridge));
  }
  log::info(kMcpSetupTarget, "Taluvo MCP starting{}", ctx.deferred ? " (deferred)" : "");

  std::optional<GatewayTask> gateway;
  std::optional<DirectMcpServer> direct;

  if (setting->tenant_enabled) {
    // A failed first start is tried again on the next settings change.
    co_await start_tenant(ex, start, gateway, direct);
  } else {
    std::vector<std::uint16_t> ports;
    if (start.plan.is_single())
      ports.push_back(std::get<0>(start.plan.ports));
    else
      ports = std::get<1>(start.plan.ports);
    std::optional<net::Listener> bound;
    // Ports are tried in plan order and the first that binds wins: with 8080 and 8081 planned and
    // 8080 taken, the server listens on 8081. Only a taken port leads on to the next; another
    // error ends the setup before the settings loop.
    for (auto port : ports) {
      auto listener = net::Listener::bind_loopback(ex, port);
      if (listener) {
        bound.emplace(std::move(*listener));
        break;
      }
      if (in_use(listener.error())) {
        log::info(kMcpSetupTarget, "direct MCP port {} is in use, trying next", port);
        continue;
      }
      log::error(kMcpSetupTarget, "direct MCP HTTP server failed to bind {}:{}: {}", "127.0.0.1",
                 port, listener.error().to_string());
      co_return;
    }
    if (!bound) {
      log::error(kMcpSetupTarget, "direct MCP HTTP server not started: all ports {} are in use",
                 plan_text(start.plan));
      co_return;
    }
    {
      // The outside keys are loaded before the direct server starts, so it does not begin serving
      // ahead of them.
      auto load = [data_dir] { load_outside_keys(data_dir); };
      co_await base::blocking(std::move(load));
    }
    direct = start_direct(ex, start, std::move(*bound));
    if (!direct) co_return;
    // Both files name the same port here because the direct server is itself the MCP endpoint in
    // this mode.
    persist(data_dir, kDirectMcpPortFile, direct->port);
    persist(data_dir, kMcpPortFile, direct->port);
    if (setting->any_enabled) {
      auto gateway_ctx = start;
      gateway_ctx.plan = ClientPortPlan::single(0);
      gateway_ctx.serves_mcp_port = false;
      gateway = co_await start_gateway(gateway_ctx);
    }
  }

  // Follow the gateway settings until shutdown.
  auto changed = shared_gateway_runtime_slot().changed;
  for (;;) {
    auto shutdown_wait = start.shutdown.cancelled();
    auto r = co_await base::detail::race(wait_change(changed), std::move(shutdown_wait));
    // Shutdown is checked even when the race was won by a change, so no gateway is started while
    // stopping.
    if (!r || start.shutdown.is_cancelled()) break;
    auto again = co_await base::blocking(read_job);
    if (!again) {
      log::error(kMcpSetupTarget, "gateway setting unreadable; keeping the current listeners: {}",
                 again.error().to_string());
      continue;
    }
    // The gateway stays only if it still runs, is still wanted and has the right role. One started
    // with serves_mcp_port false is replaced when tenant_enabled turns true, and a crash-looped
    // one is started anew on the next change even with equal settings.
    const bool keep = gateway && again->any_enabled &&
                      gateway->serves_mcp_port == again->tenant_enabled && !task_finished(*gateway);
    if (keep) continue;
    if (gateway) {
      co_await stop_gateway_task(std::move(*gateway));
      gateway.reset();
    }
    // The direct server keeps its listener across a switch; only the published MCP port changes
    // hands. If it listens on 8081, that port is withdrawn from the MCP port file when the gateway
    // takes over and written back when it no longer does.
    if (direct) {
      if (again->tenant_enabled)
        remove_if_published(data_dir, kMcpPortFile, direct->port);
      else
        persist(data_dir, kMcpPortFile, direct->port);
    }
    if (again->tenant_enabled && !direct) {
      // The first start in gateway mode failed: it is tried again as a whole.
      co_await start_tenant(ex, start, gateway, direct);
    } else if (again->any_enabled) {
      auto gateway_ctx = start;
      gateway_ctx.plan = ClientPortPlan::single(0);
      gateway_ctx.serves_mcp_port = again->tenant_enabled;
      gateway = co_await start_gateway(gateway_ctx);
    }
  }

  if (gateway) co_await stop_gateway_task(std::move(*gateway));
  if (direct) {
    // The port is copied first because direct is moved from on the next line, and the files are
    // cleaned up only after the server has stopped.
    const auto port = direct->port;
    co_await stop_direct(std::move(*direct));
    remove_if_published(data_dir, kDirectMcpPortFile, port);
    // The MCP port file may name a gateway's port by now, so it is removed only if it still holds
    // the direct server's.
    if (core::read_mcp_port(data_dir) == port) {
      std::error_code ec;
      std::filesystem::remove(data_dir / kMcpPortFile, ec);
    }
  }
}

}  // namespace taluvo::silo_lifecycle::gateway
