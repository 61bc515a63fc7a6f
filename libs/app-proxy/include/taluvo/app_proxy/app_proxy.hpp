#pragma once

// One silo's app proxy as HTTP: the loopback guard, the silo cookie, the request trace, the
// reconcile-and-retry-later answer and the route resolution that hands the silo's gateway
// token to its web application.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/orchestrator/commands.hpp"

namespace taluvo::app_proxy {

// What one running proxy serves with; fixed at its start.
struct AppProxyState {
  std::string silo;
  std::string gateway_token;
  std::shared_ptr<core::SharedRouteTable> routes;
  // When present, a 502 asks the orchestrator to reconcile and the client sees a 503.
  std::optional<base::Sender<orchestrator::OrchestratorCommand>> orchestrator;
  std::optional<core::TelemetryWriter> traces;
  std::uint16_t port = 0;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

bool is_allowed_host_dynamic(std::string_view host, std::uint16_t port);
bool is_allowed_origin_dynamic(std::string_view origin, std::uint16_t port);
bool is_static_asset(std::string_view path);
std::string strip_token_param(std::string_view query);
// The request URI (path and query) with every token parameter replaced by one carrying
// `token`, appended last.
std::expected<std::string, std::string> rewrite_query_with_token(std::string_view uri,
                                                                 std::string_view token);
const std::string& not_ready_html();

// Every method and path, forwarded to the silo's current route behind the layers.
net::Router build_app_proxy_router(AppProxyState state);

}  // namespace taluvo::app_proxy
