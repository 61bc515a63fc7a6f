#pragma once

// Handlers of the harness agent routes, as the router mounts them.

#include "routes.hpp"
#include "taluvo/management_server/harness_agents.hpp"

namespace taluvo::management_server::routes {

// What reopening an agent brought back: its record, the terminal it now has (none for a chat
// agent) and how it got it.
struct Reopened {
  core::HarnessAgentRecord record;
  std::optional<kc_client::TerminalRecord> terminal;
  core::HarnessAgentOpenOutcome outcome = core::HarnessAgentOpenOutcome::Started;
  std::optional<std::string> note;
};
// Reattaches, relaunches (resuming where the program can) or, for a chat agent, starts its
// silo; a refusal is the route's JSON answer. Without `s.silo_ops` a chat agent is refused.
base::Awaitable<std::expected<Reopened, net::Response>> reopen_agent(
    ManagementState s, std::optional<RuntimeStatuses> statuses, std::string name);

// A chat agent's creation: a Local goose agent joined to the Folder, its silo started; a start
// that fails takes the agent back out.
base::Awaitable<net::Response> create_chat_agent(ManagementState s,
                                                 core::CreateHarnessAgentRequest req);
// Removes a Local agent's state directory (through a tombstone) and its record, clearing the
// parent of its children; a failed save puts the directory back. Call with STORE_LOCK held.
base::Awaitable<std::expected<void, net::Response>> delete_local_chat_agent(
    std::filesystem::path data_dir, std::filesystem::path state_dir, std::string name,
    std::vector<core::HarnessAgentRecord> records);

H harness_agents_list(ManagementState s, net::Request& req);
H harness_agents_create(ManagementState s, net::Request& req);
H harness_agents_events(ManagementState s, net::Request& req);
H harness_agent_delete(ManagementState s, net::Request& req);
H harness_agent_repoint(ManagementState s, net::Request& req);
// The literal events path: the agent named "events".
H harness_events_agent_delete(ManagementState s, net::Request& req);
H harness_events_agent_repoint(ManagementState s, net::Request& req);
H harness_agent_open(ManagementState s, net::Request& req);
H harness_agent_rename(ManagementState s, net::Request& req);
H harness_detection(ManagementState s, net::Request& req);
H harness_install_start(ManagementState s, net::Request& req);
H harness_install_status(ManagementState s, net::Request& req);
H harness_install_stop(ManagementState s, net::Request& req);

}  // namespace taluvo::management_server::routes
