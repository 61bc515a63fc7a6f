#pragma once

// The library's error type and the protocol error record it is built from.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/json.hpp"

namespace taluvo::acp {

namespace codes {
inline constexpr std::int32_t parse_error = -32700;
inline constexpr std::int32_t invalid_request = -32600;
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t internal_error = -32603;
inline constexpr std::int32_t request_cancelled = -32800;
inline constexpr std::int32_t auth_required = -32000;
inline constexpr std::int32_t resource_not_found = -32002;
}  // namespace codes

// A JSON-RPC error as received from the agent or made by this client.
struct ProtocolError {
  std::int32_t code = codes::internal_error;
  std::string message;
  std::optional<base::json::Value> data;

  // -32603 "Internal error", with `text` as the data when given.
  static ProtocolError internal(std::optional<std::string> text = std::nullopt);
  // The message (the numeric code when empty), then ": " and the data as 2-space JSON.
  std::string to_string() const;
};

enum class TurnFailureKind {
  StreamClosed,
  StreamEnded,
  PostFailed,
  InitializeFailed,
  Setup,
  AgentFailed,
  Other
};

struct ProtocolDetail {
  std::optional<base::json::Value> data;
  std::int32_t code = 0;
  TurnFailureKind kind = TurnFailureKind::Other;
};

enum class AccumulationLimit { Bytes, Notifications };

std::string_view limit_name(AccumulationLimit limit);

struct TurnError {
  std::string message;
  std::optional<ProtocolDetail> detail;
  std::optional<AccumulationLimit> limit;

  static TurnError new_(std::string message) { return TurnError{std::move(message), {}, {}}; }
  TurnError during_setup() &&;
  // Redacts the credential (raw and form-encoded) from the message and from every string in
  // the detail's data; member names are kept.
  TurnError without_credential(std::string_view credential) &&;
  const std::string& to_string() const { return message; }
};

namespace error {
TurnError acp_error(const ProtocolError& e);
// The classification of acp_error, on the error's data.
TurnFailureKind failure_kind(const std::optional<base::json::Value>& data);
ProtocolError lock_error(const std::system_error& e);
TurnError turn_lock_error(const std::system_error& e);
TurnError accumulation_limit_error(AccumulationLimit limit, std::uint64_t limit_value,
                                   std::uint64_t observed);
}  // namespace error

}  // namespace taluvo::acp
