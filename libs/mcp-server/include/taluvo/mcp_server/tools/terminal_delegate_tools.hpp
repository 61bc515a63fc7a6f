/*
 * Puts an admission step, argument parsing and four calls in front of the terminal delegation
 * coordinator. terminal_delegation turns services and caller into a DelegationContext or a refusal
 * text, and prepare_terminal_request needs that context, so admission has to come before a request
 * can be built. Assign and handoff share the same launch arguments, with handoff adding a timeout.
 * The helpers report failure as plain strings, while the four calls return a ToolAnswer, so a
 * refusal text must be wrapped before it leaves a call.
 */
#pragma once

// The tool surface in front of the terminal delegation coordinator: who may start, reach and
// message terminal agents and under which terminal identity, the argument rules, and the
// coordinator's answers as tool results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

struct TerminalAssignParams {
  std::optional<std::string> name;
  std::optional<std::string> placement;
  std::optional<std::string> program;
  std::optional<std::string> agent;
  std::string prompt;
  std::optional<std::string> cwd;
};

struct TerminalHandoffParams {
  std::optional<std::string> name;
  std::optional<std::string> placement;
  std::optional<std::string> program;
  std::optional<std::string> agent;
  std::string prompt;
  std::optional<std::string> cwd;
  // Kept out of TerminalAssignParams, so it has to be handed to prepare_terminal_request as a
  // separate argument; unset and 0 are different values there.
  std::optional<std::uint64_t> timeout_seconds;

  // Copies the shared launch arguments so that a handoff can go through the same request
  // preparation as an assign. The initialiser is positional and must follow the member order of
  // TerminalAssignParams: name, placement, program and agent are all optional strings, so swapping
  // two of them would still compile. With prompt "p" and timeout_seconds 90, the result holds "p"
  // and the 90 is left behind.
  TerminalAssignParams assign_part() const {
    return {name, placement, program, agent, prompt, cwd};
  }
};

struct TerminalSendParams {
  std::string terminal_id;
  std::string message;
};

struct TerminalChildrenParams {
  std::optional<std::string> parent_terminal_id;
};

// An admitted call: the coordinator and the terminal identity the caller acts under.
struct DelegationContext {
  // Held by value and not optional, so an admitted call has a coordinator even though the one in
  // ToolServices may be absent.
  agent_detect::TerminalDelegationCoordinator coordinator;
  // May be empty on an admitted call, so check it before use; admission alone does not prove that
  // the caller has a terminal.
  std::optional<std::string> terminal;
};

std::expected<DelegationContext, std::string> terminal_delegation(const ToolServices& services,
                                                                  const CallContext& context);
// Takes the timeout beside the record because an assign has none; a handoff passes assign_part()
// together with its own timeout_seconds.
std::expected<agent_detect::DelegationRequest, std::string> prepare_terminal_request(
    const CallContext& context, const DelegationContext& gate, const TerminalAssignParams& params,
    std::optional<std::uint64_t> timeout_seconds);
// Takes a plain view, so the caller must deal with an absent program before calling. The view is
// not owned and must outlive the call.
std::expected<agent_detect::AgentCliProgram, std::string> parse_terminal_program(
    std::string_view value);
// Takes the optional itself, unlike parse_terminal_program, so what an absent placement means is
// settled in here and not by the caller.
std::expected<agent_detect::ChildPanePlacement, std::string> parse_child_placement(
    const std::optional<std::string>& value);

base::Awaitable<ToolAnswer> terminal_assign(const ToolServices& services,
                                            const CallContext& context,
                                            const TerminalAssignParams& params);
base::Awaitable<ToolAnswer> terminal_handoff(const ToolServices& services,
                                             const CallContext& context,
                                             const TerminalHandoffParams& params);
base::Awaitable<ToolAnswer> terminal_send(const ToolServices& services, const CallContext& context,
                                          const TerminalSendParams& params);
base::Awaitable<ToolAnswer> terminal_children(const ToolServices& services,
                                              const CallContext& context,
                                              const TerminalChildrenParams& params);

// terminal_handoff, terminal_assign, terminal_send, terminal_children.
std::vector<HostTool> terminal_delegate_tools();

}  // namespace taluvo::mcp_server::tools

namespace taluvo::base::json {
// Decodes assign calls only. TerminalHandoffParams does not inherit from this record, so a new
// shared argument must be added to both structs, both Record specialisations and assign_part.
template <>
struct Record<mcp_server::tools::TerminalAssignParams> {
  using T = mcp_server::tools::TerminalAssignParams;
  static constexpr std::string_view expecting = "struct TerminalAssignParams";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),   field("placement", &T::placement), field("program", &T::program),
      field("agent", &T::agent), field("prompt", &T::prompt),       field("cwd", &T::cwd)};
};
template <>
struct Record<mcp_server::tools::TerminalHandoffParams> {
  using T = mcp_server::tools::TerminalHandoffParams;
  static constexpr std::string_view expecting = "struct TerminalHandoffParams";
  static constexpr auto fields = std::tuple{field("name", &T::name),
                                            field("placement", &T::placement),
                                            field("program", &T::program),
                                            field("agent", &T::agent),
                                            field("prompt", &T::prompt),
                                            field("cwd", &T::cwd),
                                            field("timeout_seconds", &T::timeout_seconds)};
};
template <>
struct Record<mcp_server::tools::TerminalSendParams> {
  using T = mcp_server::tools::TerminalSendParams;
  static constexpr std::string_view expecting = "struct TerminalSendParams";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &T::terminal_id), field("message", &T::message)};
};
template <>
struct Record<mcp_server::tools::TerminalChildrenParams> {
  using T = mcp_server::tools::TerminalChildrenParams;
  static constexpr std::string_view expecting = "struct TerminalChildrenParams";
  // Sets no `unknown` policy, unlike the Record of SiloCreateParams, so extra keys fall under the
  // JSON reader's default.
  static constexpr auto fields = std::tuple{field("parent_terminal_id", &T::parent_terminal_id)};
};
}  // namespace taluvo::base::json
