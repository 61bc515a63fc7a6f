/*
 * Supplies shared support to the tool handlers. with_defaults fills unset services, CallContext
 * answers who is calling, and the silo helpers turn a requested name into one to act on. Lookup
 * failures travel as a NameProblem until describe turns them into text.
 */
#include "taluvo/mcp_server/tools/tool_env.hpp"

#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/mcp_server/tools/delegate_tasks.hpp"

namespace taluvo::mcp_server::tools {

// Fills only unset fields, so services supplied beforehand stay. It consumes the object, so call
// it on a temporary or a moved value and use the result.
ToolServices ToolServices::with_defaults() && {
  if (!clock) clock = base::time::system_clock();
  if (!task_registry) task_registry = TaskRegistry::process_wide();
  if (!gog_accounts) gog_accounts = [] { return core::run_gog_auth_list(); };
  if (!cloud_token) cloud_token = [] { return core::KeychainStorage::get_token(); };
  if (!http_client) {
    net::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(3);
    options.total_timeout = std::chrono::seconds(30);
    http_client = std::make_shared<net::HttpClient>(options);
  }
  return std::move(*this);
}

bool CallContext::is_operator() const {
  return is_operator_caller(caller);
}

// A terminal id takes precedence over the caller's own name, as in "terminal:t1".
std::string CallContext::audit_actor() const {
  if (terminal_id) return "terminal:" + *terminal_id;
  return caller.audit_name();
}

std::expected<std::shared_ptr<core::silo_controller::SiloLifecycleOps>, std::string> silo_ops(
    const ToolServices& services) {
  if (!services.silo_lifecycle_ops) return std::unexpected(std::string(kSiloOpsMissing));
  return services.silo_lifecycle_ops;
}

// An unknown name comes back unchanged as a success, so a result does not prove that the silo
// exists; other resolve errors are returned.
base::Awaitable<std::expected<std::string, NameProblem>> resolve_existing_silo_name(
    const ToolServices& services, const std::string& name) {
  if (auto valid = core::validate_silo_name(name); !valid)
    co_return std::unexpected(NameProblem{valid.error()});
  // Copies the path, so the task run through blocking holds no reference to services.
  auto list = [workspace = services.workspace_dir] { return core::try_silo_names(workspace); };
  auto names = co_await base::blocking(std::move(list));
  if (!names)
    co_return std::unexpected(NameProblem{core::SiloResolveError::inventory(names.error())});
  auto resolved = core::resolve_silo_from_names(*names, name);
  if (resolved) co_return std::move(*resolved);
  if (resolved.error().kind == core::SiloResolveError::Kind::NotFound) co_return std::string(name);
  co_return std::unexpected(NameProblem{std::move(resolved.error())});
}

std::string describe(const NameProblem& problem) {
  if (const auto* e = std::get_if<core::SiloNameError>(&problem))
    return "Invalid silo name: " + e->to_string();
  return std::get<core::SiloResolveError>(problem).to_string();
}

}  // namespace taluvo::mcp_server::tools

namespace taluvo::mcp_server::tools {

// Text that does not parse gives the empty object schema, not an error.
base::json::Value schema_from(std::string_view text) {
  auto parsed = base::json::parse(text);
  return parsed ? std::move(*parsed) : empty_object_schema();
}

}  // namespace taluvo::mcp_server::tools
