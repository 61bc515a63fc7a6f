// The agent catalogue: the identities a new silo could be created with.

#include <string>

#include "routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/routes_status.hpp"
#include "taluvo/net/extract.hpp"

namespace taluvo::management_server::routes {

namespace {

// Answers a catalogue request by turning its query into a creation context and listing what that
// context allows. Engine and runtime fall back to defaults, while a missing routing mode is filled
// from the cached preflight. Failures while resolving the context or building the catalogue pass
// through one helper, which derives the HTTP status from the error text itself, so rewording such
// a text can change the status.
net::Response catalogue_failure(std::string_view text) {
  return error_text_response(revisioned_failure_status(text), text);
}

}  // namespace

H agents_catalogue(ManagementState s, net::Request& req) {
  std::optional<std::string> engine, runtime, routing;
  for (auto& [key, value] : net::query_pairs(req)) {
    // Stays null for an unlisted key. A filled slot means the key came twice, even if its first
    // value was empty.
    std::optional<std::string>* slot = nullptr;
    if (key == "engine") slot = &engine;
    if (key == "runtime") slot = &runtime;
    if (key == "routing_mode") slot = &routing;
    if (!slot)
      co_return net::query_rejection("unknown field `" + key +
                                     "`, expected one of `engine`, `runtime`, `routing_mode`");
    if (*slot) co_return net::query_rejection("duplicate field `" + key + "`");
    *slot = value;
  }
  std::optional<core::SiloRoutingMode> mode;
  if (routing) {
    // The raw text is wrapped as a JSON string so that the enum's own JSON reader decides which
    // words are valid.
    auto parsed = base::json::read<core::SiloRoutingMode>(base::json::write_value(*routing));
    if (!parsed) co_return net::query_rejection("routing_mode: " + parsed.error().to_string());
    mode = *parsed;
  }
  std::optional<std::string> engine_word = engine ? engine : std::optional<std::string>("host");
  std::optional<std::string> runtime_word = runtime ? runtime : std::optional<std::string>("goose");
  auto context =
      core::silo_creation::CreationContext::resolve(engine_word, runtime_word, std::nullopt);
  if (!context) co_return catalogue_failure(context.error());
  // An explicit mode skips the preflight entirely.
  if (mode) {
    context->routing_mode = mode;
  } else {
    auto preflight = co_await cached_preflight(s);
    context->routing_mode = preflight.preferred_route;
  }
  auto view = core::silo_creation::catalogue(*context);
  if (!view) co_return catalogue_failure(view.error());
  co_return json_response(200, *view);
}

}  // namespace taluvo::management_server::routes
