/*
 * Decides which silo creation requests are acceptable and what they resolve to. Engine and runtime
 * texts become a CreationContext, the context determines whether an agent may be chosen, and
 * resolve_agent picks one from the catalogue. validate_intent then runs the same resolution again
 * from the raw request and demands that the intent carries identical results, so an intent can't
 * claim a context or agent its request doesn't lead to. Creation IDs are parsed here too, both
 * from plain text and from JSON.
 */
#include "taluvo/core/creation/records.hpp"

#include <cstdio>

#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_grants.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace taluvo::core::silo_creation {

CreationId CreationId::generate() {
  return CreationId(base::Uuid::new_v4().hyphenated());
}

std::expected<CreationId, std::string> CreationId::parse(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::unexpected(uuid.error().message);
  // The nil UUID is well formed but would be shared by every caller that leaves the value zeroed,
  // so it can't identify one creation.
  if (uuid->is_nil()) return std::unexpected(std::string("nil creation_id"));
  // The text is rendered again from the parsed value, so the stored ID has one spelling whatever
  // the input looked like.
  return CreationId(uuid->hyphenated());
}

base::json::Value CreationId::schema() {
  base::json::Value v = base::json::Value::object();
  v["description"] = "Correlation ID; not a credential or permission grant.";
  v["type"] = "string";
  return v;
}

std::expected<CreationContext, std::string> CreationContext::resolve(
    const std::optional<std::string>& engine, const std::optional<std::string>& runtime,
    std::optional<SiloRoutingMode> routing_mode) {
  // An absent engine means "host", the one accepted value.
  if (engine && *engine != "host")
    return std::unexpected("invalid: unknown engine (Invalid engine " +
                           base::text::debug_quote(*engine) + ")");
  std::string rt;
  // An absent runtime means "goose"; the match is exact, so "Goose" is refused.
  if (!runtime || *runtime == "goose") {
    rt = "goose";
  } else if (*runtime == "openclaw") {
    rt = "openclaw";
  } else {
    return std::unexpected("invalid: unknown runtime " + base::text::debug_quote(*runtime));
  }
  // An unset routing mode doesn't equal Omlx, so openclaw passes here with no mode given.
  if (rt == "openclaw" && routing_mode == SiloRoutingMode::Omlx)
    return std::unexpected(
        "invalid: the omlx inference route is available to Goose silos only; runtime '" + rt +
        "' cannot use it");
  return CreationContext{"host", rt, routing_mode};
}

bool CreationContext::supports_agent() const noexcept {
  // A context with no routing mode supports no agent, even for host and goose: one of the two
  // local modes must be set explicitly.
  return engine == "host" && runtime == "goose" &&
         (routing_mode == SiloRoutingMode::Ollama || routing_mode == SiloRoutingMode::Omlx);
}

std::expected<AgentCatalogueView, std::string> catalogue(CreationContext context) {
  AgentCatalogueView view;
  if (context.supports_agent()) {
    auto choices = agent_settings::catalogue_choices("taluvo");
    if (!choices) return std::unexpected(choices.error());
    view.options = std::move(*choices);
    // The first catalogue entry is the default, so catalogue order matters. If that entry has no
    // identity, no default is set, even when later entries have one.
    if (!view.options.empty() && view.options.front().identity)
      view.default_identity = view.options.front().identity;
  } else {
    // An unsupported context is a normal answer with an explanation in the view, not an error, so
    // callers must look at refusal as well as at the returned status.
    view.refusal = "Agent selection requires host Goose with local inference";
  }
  // The context is moved last because supports_agent reads it above.
  view.context = std::move(context);
  return view;
}

std::expected<std::optional<AgentIdentity>, std::string> resolve_agent(
    CreationAuthority authority, const CreationContext& context,
    const std::optional<AgentIdentity>& requested) {
  // Legacy callers may create silos but not pick agents: a request for one is an error, and no
  // default is substituted either.
  if (authority == CreationAuthority::Legacy) {
    if (requested)
      return std::unexpected(std::string("forbidden: agent selection is operator-only"));
    return std::nullopt;
  }
  // Without agent support, silence yields no agent, while an explicit choice fails instead of
  // being dropped unnoticed.
  if (!context.supports_agent()) {
    if (requested) return std::unexpected(std::string("invalid: incompatible_context"));
    return std::nullopt;
  }
  auto view = catalogue(context);
  if (!view) return std::unexpected(view.error());
  // An explicit request wins over the default and isn't compared with the listed options here; the
  // recipe lookup below is what can reject it.
  std::optional<AgentIdentity> chosen = requested ? requested : view->default_identity;
  if (!chosen) return std::unexpected(std::string("invalid: no compatible agents"));
  // The recipe itself is discarded; the lookup only proves that the chosen identity has one before
  // anything is created.
  if (auto recipe = agent_settings::catalogue_recipe(*chosen); !recipe)
    return std::unexpected(recipe.error());
  return chosen;
}

std::expected<void, std::string> validate_intent(const CreationIntent& intent) {
  const auto& req = intent.request;
  if (!is_valid_silo_name(req.name) || is_reserved_silo_name(req.name))
    return std::unexpected(std::string("invalid: invalid or reserved silo name"));
  // The intent becomes part of the creation journal on disk, so requests holding a provider or key
  // are refused outright.
  if (req.provider || req.api_key)
    return std::unexpected(std::string("invalid: credential-bearing creation is unsupported"));
  // Folder-only intents must leave early: resolving their empty engine and runtime would fill in
  // host and goose and then never match.
  if (intent.context.is_folder_only()) {
    if (!intent.context.engine.empty() || intent.context.routing_mode || intent.agent ||
        intent.google_workspace || !intent.grants.empty())
      return std::unexpected(
          std::string("invalid: Folder-only creation cannot carry runtime settings"));
    return {};
  }
  // For example, a request naming neither engine nor runtime with mode Ollama resolves to host,
  // goose and Ollama; an intent that says openclaw for it is rejected.
  auto fresh = CreationContext::resolve(req.engine, req.runtime, intent.context.routing_mode);
  if (!fresh) return std::unexpected(fresh.error());
  if (!(*fresh == intent.context))
    return std::unexpected(std::string("invalid: resolved context differs"));
  if (auto g = validate_grants(intent.grants); !g)
    return std::unexpected("invalid: " + g.error().to_string());
  if (!intent.grants.empty() &&
      (intent.context.engine != "host" || intent.context.runtime != "goose"))
    return std::unexpected(std::string("invalid: Finance grants require the Goose host runtime"));
  // The agent is resolved again from the request. If the request named none and the catalogue
  // default has changed since the intent was built, the two differ and creation stops.
  auto agent = resolve_agent(intent.authority, intent.context, req.agent);
  if (!agent) return std::unexpected(agent.error());
  if (!(*agent == intent.agent))
    return std::unexpected(std::string("invalid: resolved identity differs"));
  return {};
}

}  // namespace taluvo::core::silo_creation

namespace taluvo::base::json {

bool Codec<core::silo_creation::CreationId>::read(Reader& r, core::silo_creation::CreationId& out) {
  std::string text;
  if (!r.read_string(text, "a UUID string")) return false;
  auto id = core::silo_creation::CreationId::parse(text);
  // A string that is no valid ID is reported as a data error with the parser's own message; out is
  // assigned only on success.
  if (!id) return r.fail_data(id.error());
  out = std::move(*id);
  return true;
}

}  // namespace taluvo::base::json
