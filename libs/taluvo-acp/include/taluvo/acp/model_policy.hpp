#pragma once

// Brings an agent session in line with the provider, model and extensions a silo expects.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/acp/error.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::acp {

class Connection;

struct ModelPolicy {
  std::string provider;
  std::string model;
  // Key order is byte order; an absent configuration means no such extension may be present.
  std::map<std::string, std::optional<base::json::Value>> extensions;
};

namespace model_policy {
base::Awaitable<std::expected<void, ProtocolError>> apply(Connection& conn,
                                                          const std::string& session_id,
                                                          const ModelPolicy& policy);
}  // namespace model_policy

namespace extension_policy {
// One untyped request; the reply's result as JSON or the error unchanged.
base::Awaitable<std::expected<base::json::Value, ProtocolError>> call(Connection& conn,
                                                                      std::string method,
                                                                      base::json::Value params);
// Same "type", same "name" and the same "available_tools" (absent on both, or equal).
bool equivalent(const base::json::Value& current, const base::json::Value& desired);
// Deep equality where 1, 1u and 1.0 differ.
bool strict_equal(const base::json::Value& a, const base::json::Value& b);
}  // namespace extension_policy

}  // namespace taluvo::acp
