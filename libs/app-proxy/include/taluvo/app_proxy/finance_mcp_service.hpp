#pragma once

// The finance MCP service of a granted silo: a loopback HTTP server with one MCP endpoint per
// finance backend (/xero, /wise), each backend an outside MCP server run as a child process
// and spoken to over its standard input and output. Only the read-only tools of a fixed
// allow-list are listed and forwarded; every forwarded call is audited.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/app_proxy/finance_config.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"

namespace taluvo::app_proxy {

// Whether an agent may see and call the backend's tool.
bool permitted(std::string_view backend, std::string_view tool);

struct FinanceEndpoint {
  std::string name;  // "xero" or "wise"
  std::string url;   // http://127.0.0.1:<port>/<name>
  std::string token;
};

// True while the silo is still entitled to its service; may be called from several threads.
using FinanceAuthorisation = std::function<bool()>;
// (silo, server, tool, success) of every forwarded call.
using FinanceAuditSink =
    std::function<void(const std::string&, const std::string&, const std::string&, bool)>;
// (server, tool, success), bound to one silo.
using SiloAudit = std::function<void(const std::string&, const std::string&, bool)>;

// Test seams of the service's bounds.
struct FinanceTimings {
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  std::chrono::milliseconds list_page{std::chrono::seconds(10)};
  std::chrono::milliseconds call{std::chrono::seconds(30)};
  std::chrono::milliseconds body_read{std::chrono::seconds(5)};
  std::chrono::milliseconds request{std::chrono::seconds(40)};
  std::chrono::milliseconds watchdog{std::chrono::seconds(1)};
  std::chrono::milliseconds start{std::chrono::seconds(45)};
};

// A running finance MCP service of one silo.
class FinanceService {
 public:
  virtual ~FinanceService() = default;
  virtual base::Awaitable<void> shutdown() = 0;
};

class RunningFinanceService final : public FinanceService {
 public:
  struct Impl;
  explicit RunningFinanceService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Dropped without shutdown(): the service token fires and the serving task is aborted.
  ~RunningFinanceService() override;

  // xero first, then wise.
  const std::vector<FinanceEndpoint>& endpoints() const;
  // Neither cancelled (by shutdown or its watchdog) nor finished serving.
  bool alive() const;
  // Fires the service token, waits up to 5 s for the serving task, then aborts it.
  base::Awaitable<void> shutdown() override;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts a silo's service: both backends, the listener and the serving task with its watchdog.
base::Awaitable<std::expected<std::shared_ptr<RunningFinanceService>, FinanceError>>
start_finance_service(FinanceConfig config, FinanceAuthorisation authorised, SiloAudit audit,
                      FinanceTimings timings = {});

}  // namespace taluvo::app_proxy
