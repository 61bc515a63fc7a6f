/*
 * Declares the calls that report recorded history: three take a parameter record, and the Google
 * Chat overrides call takes none. The factories hand such bodies out as HostTool entries. A
 * wrapper built by make_tool decodes the JSON arguments through the matching Record
 * specialisation, then awaits the body with the result. Services, caller and record are passed by
 * reference into coroutines, so they must stay alive until the await ends.
 */
#pragma once

// Recorded history around silos that is not telemetry: the approval gate's decisions, restarts
// and crash-loop pauses, and the Google Chat channel's delivery ledger and "/silo" overrides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

struct GetApprovalHistoryParams {
  std::string silo_name;
  std::optional<std::uint32_t> limit;
};
struct GetSiloRestartHistoryParams {
  std::string silo_name;
  std::optional<std::uint32_t> limit;
};
struct GetGoogleChatDeliveryHistoryParams {
  std::string binding_id;
  // An unset bound differs from 0, which is a real time. The record does not order the two bounds,
  // so a since_unix later than until_unix reaches the body as given.
  std::optional<std::int64_t> since_unix;
  std::optional<std::int64_t> until_unix;
  std::optional<std::uint32_t> limit;
};

base::Awaitable<ToolAnswer> get_approval_history(const ToolServices& services,
                                                 const CallContext& context,
                                                 const GetApprovalHistoryParams& params);
base::Awaitable<ToolAnswer> get_silo_restart_history(const ToolServices& services,
                                                     const CallContext& context,
                                                     const GetSiloRestartHistoryParams& params);
base::Awaitable<ToolAnswer> get_google_chat_delivery_history(
    const ToolServices& services, const CallContext& context,
    const GetGoogleChatDeliveryHistoryParams& params);
base::Awaitable<ToolAnswer> get_google_chat_silo_overrides(const ToolServices& services,
                                                           const CallContext& context);

HostTool approval_history_tool();
// get_google_chat_delivery_history, get_google_chat_silo_overrides.
std::vector<HostTool> google_chat_tools();
HostTool restart_history_tool();

}  // namespace taluvo::mcp_server::tools

namespace taluvo::base::json {
// Must be declared before decode_params is first instantiated for this record; a specialisation
// that follows such a use is ill-formed.
template <>
struct Record<mcp_server::tools::GetApprovalHistoryParams> {
  using T = mcp_server::tools::GetApprovalHistoryParams;
  static constexpr std::string_view expecting = "struct GetApprovalHistoryParams";
  static constexpr auto fields =
      std::tuple{field("silo_name", &T::silo_name), field("limit", &T::limit)};
};
template <>
struct Record<mcp_server::tools::GetSiloRestartHistoryParams> {
  using T = mcp_server::tools::GetSiloRestartHistoryParams;
  static constexpr std::string_view expecting = "struct GetSiloRestartHistoryParams";
  static constexpr auto fields =
      std::tuple{field("silo_name", &T::silo_name), field("limit", &T::limit)};
};
template <>
struct Record<mcp_server::tools::GetGoogleChatDeliveryHistoryParams> {
  using T = mcp_server::tools::GetGoogleChatDeliveryHistoryParams;
  static constexpr std::string_view expecting = "struct GetGoogleChatDeliveryHistoryParams";
  // Values bind through the member pointers, so the quoted text alone is the argument name clients
  // send: renaming a member leaves them untouched, changing the text does not.
  static constexpr auto fields =
      std::tuple{field("binding_id", &T::binding_id), field("since_unix", &T::since_unix),
                 field("until_unix", &T::until_unix), field("limit", &T::limit)};
};
}  // namespace taluvo::base::json
