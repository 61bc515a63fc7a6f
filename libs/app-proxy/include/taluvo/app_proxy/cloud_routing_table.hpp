#pragma once

// The cloud's model list as a cloud-routed silo's start fetches it through the silo's egress
// proxy: validation, the default model, the user texts of each failure and the telemetry of
// every fetch.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/net/client_error.hpp"

namespace taluvo::app_proxy {

struct ModelEntry {
  std::string id;
  std::optional<std::string> object;
  std::optional<std::uint64_t> created;
  std::optional<std::string> owned_by;
  bool is_default = false;
};

struct RoutingTable {
  std::vector<ModelEntry> models;  // sorted by id
  std::string default_id;
};

struct FetchError {
  enum class Kind {
    Unreachable,
    Unauthorized,
    HttpRejected,
    HttpFailed,
    Malformed,
    NoModels,
    MissingProviderPrefix,
    NoDefault
  };
  Kind kind = Kind::Unreachable;
  std::string message;     // Unreachable, Malformed; the id for MissingProviderPrefix
  std::uint16_t status{};  // HttpRejected, HttpFailed
  std::string user_message() const;
  std::string_view telemetry_name() const noexcept;
};

std::expected<RoutingTable, FetchError> validate_payload(const nlohmann::ordered_json& value);
FetchError map_http_client_error(const net::ClientError& error);

void emit_success(const std::optional<core::TelemetryWriter>& tx, std::string_view silo,
                  std::string_view engine_type, std::uint64_t duration_ms,
                  const RoutingTable& table);
void emit_failure(const std::optional<core::TelemetryWriter>& tx, std::string_view silo,
                  std::string_view engine_type, std::uint64_t duration_ms, const FetchError& error);

// GET {base}/v1/models with the bearer token, 15 s bound; emits its own telemetry.
base::Awaitable<std::expected<RoutingTable, FetchError>> fetch_routing_table(
    std::string base_url, std::string bearer, std::string silo, std::string engine_type,
    std::optional<core::TelemetryWriter> tx);

}  // namespace taluvo::app_proxy
