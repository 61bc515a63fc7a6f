/*
 * Creates a silo on request, after refusing what the caller may not ask for. silo_create checks
 * permissions and field combinations first, then asks the creation journal whether this is a
 * retry, and a replayed intent goes straight to creation_stage. A new creation goes on through the
 * name check, the agent and Google account checks and the choice of an intelligence route before
 * its intent is built. Both paths end in creation_stage, which waits a limited time and reports
 * success, failure or an unknown outcome.
 */
#include "taluvo/mcp_server/tools/silo_create_tool.hpp"

#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_grants.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace taluvo::mcp_server::tools {

namespace {

namespace sc = core::silo_creation;
using OpsPtr = std::shared_ptr<core::silo_controller::SiloLifecycleOps>;
using CreationResult = core::silo_controller::Result<sc::CreationReceipt>;

// The account check of the Google Workspace opt-in: the failure text, or nothing.
base::Awaitable<std::optional<std::string>> check_gog(const ToolServices& services,
                                                      const std::optional<std::string>& account) {
  auto accounts = co_await services.gog_accounts();
  if (!accounts) co_return accounts.error().to_string();
  if (accounts->empty()) co_return core::GogAuthCheckError::no_accounts().to_string();
  if (!account) co_return std::nullopt;
  const std::string wanted(base::text::trim_unicode(*account));
  std::vector<std::string> emails;
  for (const auto& a : *accounts) {
    if (base::text::ascii_iequals(a.email, wanted)) co_return std::nullopt;
    // Gathered as the search goes on, so that a refusal can carry the accounts that are
    // authorised.
    emails.push_back(a.email);
  }
  co_return core::GogAuthCheckError::not_authorized(wanted, std::move(emails)).to_string();
}

// Owns the ops handle and the intent in its own frame, so the work holds no reference to
// creation_stage's locals while it is being waited for.
base::Awaitable<CreationResult> run_creation(OpsPtr ops, sc::CreationIntent intent) {
  co_return co_await ops->create_silo_intent(std::move(intent));
}

// Shared last step for new and replayed intents. A finished creation returns two texts, the
// receipt as JSON and then a sentence with the silo's path; a failed one returns the error with
// the silo's name.
base::Awaitable<ToolAnswer> creation_stage(const ToolServices& services,
                                           sc::CreationIntent intent) {
  auto ops = silo_ops(services);
  if (!ops) co_return tool_err(ops.error());
  // The name and id are copied out now because the intent is moved into the work below, and the
  // messages still need them afterwards.
  const std::string name = intent.request.name;
  const std::string id = intent.request.creation_id ? intent.request.creation_id->str() : "";
  auto work = run_creation(*ops, std::move(intent));
  auto waiting = run_bounded(*services.clock, std::move(work), kCreationWait);
  auto outcome = co_await std::move(waiting);
  // The outcome holds a CreationResult if the work finished within kCreationWait. Anything else
  // leads to the last return, which calls the outcome unknown rather than failed, because the silo
  // may still exist; the path there carries the name and creation id to look it up with.
  if (auto* done = std::get_if<CreationResult>(&outcome)) {
    if (!*done) co_return tool_err("Failed to create silo '" + name + "': " + done->error());
    auto receipt = base::json::try_write(**done);
    // The silo has been created at this point, so a receipt that cannot be written is reported as
    // an internal error and not as a failed creation.
    if (!receipt) co_return internal_error(receipt.error().to_string());
    co_return ToolReply{{std::move(*receipt), "Silo '" + name + "' created at silos/" + name + "/"},
                        false};
  }
  co_return tool_err("creation_outcome_unknown: inspect /api/silos/" + name + "/creation/" + id);
}

}  // namespace

// Turns the core check's typed failure into the text shown to the caller. A failure to read the
// state is kept apart from a bad name, since it says nothing about whether the name is free.
std::expected<void, std::string> validate_new_silo_name(const ToolServices& services,
                                                        const std::string& name) {
  auto checked = core::validate_new_silo_name(services.workspace_dir, name);
  if (checked) return {};
  if (const auto* io = std::get_if<core::IoError>(&checked.error().error))
    return std::unexpected("invalid_creation_state: " + io->to_string());
  // Relies on the error being one of two alternatives: with IoError ruled out above, std::get
  // would throw on anything else.
  const auto& e = std::get<core::SiloNewNameInvalidError>(checked.error().error);
  switch (e.kind) {
    case core::SiloNewNameInvalidError::Kind::InvalidName:
      // name_error is dereferenced for this kind alone; the other kinds use requested or existing.
      return std::unexpected("Invalid silo name: " + e.name_error->to_string());
    case core::SiloNewNameInvalidError::Kind::Reserved:
      return std::unexpected("Silo name '" + e.requested + "' is reserved");
    case core::SiloNewNameInvalidError::Kind::Conflict:
      // Leaves the switch for the shared return, whose wording matches the case-sibling refusal in
      // silo_create.
      break;
  }
  return std::unexpected("creation_conflict: workspace or metadata already exists ('" + e.existing +
                         "')");
}

// Success means that the server answered with a well-formed model list containing "taluvo". Each
// failure has its own text, though silo_create looks just at whether the probe passed.
base::Awaitable<std::expected<void, std::string>> probe_omlx(const ToolServices& services) {
  std::string base_url = services.omlx_base_url;
  while (base_url.ends_with('/')) base_url.pop_back();
  net::HttpRequest request("GET", base_url + "/v1/models");
  request.total_timeout = std::chrono::seconds(5);
  auto fetched = co_await services.http_client->fetch(std::move(request), 1 << 20);
  if (!fetched) co_return std::unexpected("omlx not reachable: " + fetched.error().to_string());
  const unsigned status = fetched->head.status;
  if (status < 200 || status > 299)
    co_return std::unexpected("omlx returned HTTP " + std::to_string(status));
  auto parsed = base::json::parse(fetched->body);
  if (!parsed)
    co_return std::unexpected("omlx returned an invalid model list: " + parsed.error().to_string());
  const auto& doc = *parsed;
  // The order matters: "data" is indexed after the tests that the document is an object and has
  // that key.
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array())
    co_return std::unexpected(std::string("omlx returned an invalid model list: no data array"));
  bool served = false;
  // The loop does not stop at a match, so one entry without a string id fails the probe even when
  // "taluvo" came earlier. An empty array passes the shape checks but leaves served false.
  for (const auto& model : doc["data"]) {
    if (!model.is_object() || !model.contains("id") || !model["id"].is_string())
      co_return std::unexpected(
          std::string("omlx returned an invalid model list: a model without an id"));
    if (model["id"].get<std::string>() == "taluvo") served = true;
  }
  if (!served) co_return std::unexpected(std::string("omlx does not serve model 'taluvo'"));
  co_return std::expected<void, std::string>{};
}

// The order of the steps is part of the contract: cheap checks on the parameters come first, the
// journal is asked before the name is tested for freshness, and the account and route checks,
// which wait on outside services, are left for new creations.
base::Awaitable<ToolAnswer> silo_create(const ToolServices& services, const CallContext& context,
                                        const SiloCreateParams& params) {
  const bool op = context.is_operator();
  // Presence is what is tested, not content, so an agent that sends an empty grants list is
  // refused as well.
  if (!op && params.grants)
    co_return tool_err("Permission denied: agents cannot specify grants at creation");
  if (!op && params.agent)
    co_return tool_err("Permission denied: agent selection is operator-only");
  const std::vector<std::string> grants = params.grants.value_or(std::vector<std::string>{});
  if (!core::validate_grants(grants)) co_return tool_err("invalid silo capability grants");
  // This catches an explicit "openclaw"; an omitted runtime passes here and gets its default when
  // the context is resolved.
  if (!grants.empty() && params.runtime == "openclaw")
    co_return tool_err("Finance grants require the Goose host runtime");
  // Again a test for presence: host_tools set to false still counts as specifying it, and a silo
  // caller has to leave the field out.
  if (!op && (params.runtime || params.host_tools || params.google_workspace ||
              params.google_workspace_account))
    co_return tool_err(
        "Permission denied: agents cannot specify runtime, host_tools, google_workspace, or "
        "google_workspace_account at creation");
  if (auto valid = core::validate_silo_name(params.silo_name); !valid)
    co_return tool_err("Invalid silo name: " + valid.error().to_string());
  if (core::is_delete_protected_silo(params.silo_name))
    co_return tool_err("Silo name '" + params.silo_name + "' is reserved");
  // The comparison with true makes a missing value and an explicit false the same, so an account
  // sent with either is refused next.
  const bool workspace = params.google_workspace == true;
  if (params.google_workspace_account && !workspace)
    co_return tool_err(
        "google_workspace_account requires google_workspace: true — an account without the "
        "opt-in would have no effect");

  std::optional<core::GoogleWorkspaceOptIn> opt_in;
  if (workspace) {
    core::GoogleWorkspaceOptIn in;
    if (params.google_workspace_account) {
      std::string trimmed(base::text::trim_unicode(*params.google_workspace_account));
      if (!trimmed.empty()) in.account = std::move(trimmed);
    }
    opt_in = std::move(in);
  }
  // Recorded in the intent and also given to the journal replay and to agent selection, so all
  // three see the same authority.
  const auto authority = op ? sc::CreationAuthority::Operator : sc::CreationAuthority::Legacy;
  sc::SiloCreateRequest request;
  request.name = params.silo_name;
  request.engine = params.engine;
  if (op) {
    request.runtime = params.runtime;
    request.host_tools = params.host_tools;
  }
  request.agent = params.agent;
  // A generated id gives creation_stage something to name if the outcome is unknown. To recover
  // such a creation the caller has to send the same id again, since leaving it out makes a new
  // one.
  request.creation_id = params.creation_id ? *params.creation_id : sc::CreationId::generate();

  // The journal refuses a case-only sibling without naming it; the caller is told its name.
  auto sibling_of = [workspace_dir = services.workspace_dir, name = params.silo_name] {
    auto names = core::try_silo_names(workspace_dir);
    return names ? core::case_only_sibling_in(*names, name) : std::nullopt;
  };
  // With a silo "Atlas" present, asking for "atlas" is refused here with "Atlas" in the message.
  if (auto sibling = co_await base::blocking(std::move(sibling_of)))
    co_return tool_err("creation_conflict: workspace or metadata already exists ('" + *sibling +
                       "')");

  // The request, opt-in and grants are captured by copy because the new-creation path below still
  // needs them if there is nothing to replay.
  auto replay = [workspace_dir = services.workspace_dir, data_dir = services.data_dir, request,
                 authority, opt_in, grants] {
    return sc::journal::replay_intent(workspace_dir, data_dir, request, authority, opt_in, grants);
  };
  // There are three results: an error is returned, a found intent skips all later checks, and an
  // empty value means a new creation. This must come before the name check, which would report a
  // retry as a conflict with the silo its first attempt left behind.
  auto replayed = co_await base::blocking(std::move(replay));
  if (!replayed) co_return tool_err(replayed.error());
  if (*replayed) co_return co_await creation_stage(services, std::move(**replayed));

  auto check_name = [&services, name = params.silo_name] {
    return validate_new_silo_name(services, name);
  };
  if (auto fresh = co_await base::blocking(std::move(check_name)); !fresh)
    co_return tool_err(fresh.error());

  // Resolved without a route first, to fill in the engine and runtime defaults. A bad combination
  // is thus refused before any account lookup or network probe; the full context is resolved again
  // once the route is known.
  auto context0 = sc::CreationContext::resolve(params.engine, params.runtime, std::nullopt);
  if (!context0) co_return tool_err(context0.error());
  if (params.agent) {
    // Tests the resolved values rather than the parameters, so a caller that omits engine and
    // runtime is judged by the defaults.
    if (context0->engine != "host" || context0->runtime != "goose")
      co_return tool_err("invalid: incompatible_context");
    // The recipe itself is dropped here; the lookup serves to refuse an agent that has none before
    // the slower checks start.
    if (auto recipe = core::agent_settings::catalogue_recipe(*params.agent); !recipe)
      co_return tool_err(recipe.error());
  }

  if (workspace) {
    auto failure = co_await check_gog(services, params.google_workspace_account);
    if (failure)
      co_return tool_err(
          "Google Workspace opt-in requires `gog auth add <email>` to be run first (with "
          "GOG_KEYRING_BACKEND=keychain): " +
          *failure);
  }

  // Omlx is preferred, and the cloud is considered when the probe fails. If cloud is disabled, or
  // enabled without a usable token, creation is refused, so a silo is not made without a route.
  core::SiloRoutingMode route = core::SiloRoutingMode::Omlx;
  if (auto probed = co_await probe_omlx(services); !probed) {
    if (!services.cloud_enabled)
      co_return tool_err(
          "No intelligence route available: cloud is off in this build. Install and start omlx "
          "with the `taluvo` model.");
    auto read = services.cloud_token;
    auto token = co_await base::blocking(std::move(read));
    // Two cases share one refusal: the token could not be read, or the read worked and found none.
    if (!token || !*token)
      co_return tool_err(
          "No intelligence route available. Install and start omlx with the `taluvo` model, or "
          "configure a cloud session.");
    route = core::SiloRoutingMode::TaluvoCloud;
  }

  auto resolved = sc::CreationContext::resolve(params.engine, params.runtime, route);
  if (!resolved) co_return tool_err(resolved.error());
  std::optional<core::AgentIdentity> requested;
  // Left empty when the caller named no agent, which leaves the choice to resolve_agent on the
  // basis of the authority and context.
  if (params.agent) requested = *params.agent;
  auto agent = sc::resolve_agent(authority, *resolved, requested);
  if (!agent) co_return tool_err(agent.error());

  sc::CreationIntent intent;
  // The request, context, agent and opt-in are moved from here on, so they must not be read after
  // this block; the grants are const and are copied.
  intent.request = std::move(request);
  intent.authority = authority;
  intent.context = std::move(*resolved);
  intent.agent = std::move(*agent);
  intent.google_workspace = std::move(opt_in);
  intent.grants = grants;
  co_return co_await creation_stage(services, std::move(intent));
}

// The schema lists the operator-only fields for all callers, since the same definition serves
// everyone; silo_create does the refusing at run time. Only silo_name is required, and unknown
// properties are disallowed, so a new parameter has to be added here as well as in the params
// type.
HostTool silo_create_tool() {
  return make_tool<SiloCreateParams, silo_create>(
      "silo_create",
      "Create a silo (default engine: host; default host runtime: Goose). Agent selection, "
      "runtime, host_tools, grants, google_workspace and google_workspace_account are "
      "operator-only. Supported local host Goose creation defaults to Vexa for operators. Supply "
      "creation_id to recover an uncertain creation. Host sessions authenticated with the "
      "machine-global MCP token are the operator; silo tokens are not. Silo callers must omit "
      "these fields. Set host_tools: true to enable Taluvo delegation tools. Set grants: "
      "[\"finance\"] for read-only Xero and Wise through host-owned services (Goose host runtime "
      "only). Set google_workspace: true for unrestricted Google Workspace access through the "
      "operator's authorised gog account; credential setup is required first.",
      schema_from(R"js({
  "type": "object",
  "description": "Operator-only creation fields are refused for silo-authenticated callers.",
  "properties": {
    "agent": {
      "type": "object",
      "description": "Operator-only exact agent ID, release version and SHA-256 from the host catalogue. Omitted operator host Goose local creation defaults to Vexa.",
      "properties": {"id": {"type": "string"}, "version": {"type": "string"}, "sha256": {"type": "string"}},
      "required": ["id", "version", "sha256"],
      "default": null
    },
    "creation_id": {
      "type": "string",
      "format": "uuid",
      "description": "Creation UUID retained for idempotent retries; never reuse with different intent.",
      "default": null
    },
    "grants": {
      "type": ["array", "null"],
      "items": {"type": "string"},
      "description": "Operator-only capability grants. Supported: finance (read-only Xero and Wise). Default none."
    },
    "silo_name": {"type": "string", "description": "Silo name"},
    "engine": {"type": ["string", "null"], "description": "Engine type: 'host' (the only engine)"},
    "runtime": {
      "type": ["string", "null"],
      "description": "Agent binary the new silo runs: 'goose' (default for host) or 'openclaw'. Goose requires the host engine. Operator-only: a silo naming this is refused."
    },
    "host_tools": {
      "type": ["boolean", "null"],
      "description": "Whether the new silo's turns reach the host tool surface, which is what lets it delegate onward. Default false. Operator-only: a silo naming this is refused."
    },
    "google_workspace": {
      "type": ["boolean", "null"],
      "description": "Whether the new silo opts in to Google Workspace access via a `gog mcp` extension (full, unrestricted tool surface against the operator's own account — read and write, no allowlist). Default false. Operator-only: a silo naming this is refused. Requires the operator to have already run the one-time `gog auth add` credential setup; if no stored credential is found, creation is refused with an explicit error rather than creating a silo whose Google tools will fail on first use."
    },
    "google_workspace_account": {
      "type": ["string", "null"],
      "description": "Which already-authorized Google account this silo acts as, e.g. 'operator@example.com'. Operator-only: a silo naming this is refused. Only meaningful alongside google_workspace: true — supplying it without opting in is refused rather than ignored. Omit it to use whichever account the host resolves as default (the earliest-authorized one). Creation is refused if no stored credential exists for the named account, listing the accounts that are authorized."
    }
  },
  "required": ["silo_name"],
  "additionalProperties": false
})js"));
}

}  // namespace taluvo::mcp_server::tools
