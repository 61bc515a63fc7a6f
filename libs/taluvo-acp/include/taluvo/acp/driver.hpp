#pragma once

// One prompt turn on one connection, from "initialize" to the report. Never fails: every
// failure comes back as a report carrying the error.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/acp/cancel.hpp"
#include "taluvo/acp/mcp.hpp"
#include "taluvo/acp/output.hpp"
#include "taluvo/acp/transport.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::acp::driver {

struct DriverRequest {
  std::string working_directory;
  std::vector<McpCommand> commands;
  std::vector<HttpMcpServer> http_servers;
  std::optional<std::string> prompt;
  std::optional<std::string> session_to_load;
  std::optional<std::string> recipe_deeplink;
  std::uint64_t byte_limit = kDefaultByteLimit;
  std::uint64_t update_limit = kDefaultUpdateLimit;
  std::optional<TurnCancel> cancel;
  std::optional<TurnActivity> activity;  // watched on its own clock
  // Measures the prompt's duration and each update's offset into it; also the clock of the
  // turn's activity when none is given.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  transport::PermissionPolicy permission_policy = transport::PermissionPolicy::SelectFirst;

  static DriverRequest enumerate(std::string working_directory);
};

// Cancelling (dropping) the returned awaitable closes the connection; when the prompt is
// in flight the agent is first told with "session/cancel" so it stops working on the turn.
base::Awaitable<RunReport> drive_request(HttpTransport transport, DriverRequest request,
                                         std::vector<base::json::Value> resource_links,
                                         transport::EventSink sink);

}  // namespace taluvo::acp::driver

namespace taluvo::acp {
using driver::DriverRequest;
}
