/*
 * Describes, as structs and their JSON bindings, the request to connect an outside agent session
 * and the answer, which embeds the session's summary and tells the caller where its key is and
 * which environment variable to use.
 */
#pragma once

#include <optional>
#include <string>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// An agent session run outside the application that reaches the host MCP server under its
// own name and key.
struct OutsideSessionSummary {
  std::string name;
  bool connected = false;
};

struct ConnectOutsideSessionRequest {
  std::string name;
  // Dropped from the JSON when empty, in contrast to client_updated in the response, which stays
  // as null.
  std::optional<std::string> client;
  bool create_if_missing = false;
};

struct ConnectOutsideSessionResponse {
  OutsideSessionSummary session;
  // A path, not the key itself; the response has no member for the key's content.
  std::string key_path;
  std::string env_var;                        // "TALUVO_AGENT_NAME"
  std::optional<std::string> client_updated;  // null if none
};

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Record<core::OutsideSessionSummary> {
  using R = core::OutsideSessionSummary;
  static constexpr std::string_view expecting = "struct OutsideSessionSummary";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("connected", &R::connected)};
};
template <>
struct Record<core::ConnectOutsideSessionRequest> {
  using R = core::ConnectOutsideSessionRequest;
  static constexpr std::string_view expecting = "struct ConnectOutsideSessionRequest";
  // Leaving out create_if_missing means false, so a request has to ask for creation explicitly.
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("client", &R::client),
                 field("create_if_missing", &R::create_if_missing, default_value(false))};
};
template <>
struct Record<core::ConnectOutsideSessionResponse> {
  using R = core::ConnectOutsideSessionResponse;
  static constexpr std::string_view expecting = "struct ConnectOutsideSessionResponse";
  static constexpr auto fields = std::tuple{
      field("session", &R::session), field("key_path", &R::key_path), field("env_var", &R::env_var),
      field("client_updated", &R::client_updated, write_null)};
};

}  // namespace taluvo::base::json
