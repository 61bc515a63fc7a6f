// Per-silo model endpoint and the gateway setting (tenant and per silo): HTTP in front of the
// lifecycle's settings operations. Errors are {"error": text}, the status from the text's code
// word.

#include <string>

#include "routes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {
namespace {
// Body shared by the tenant and the per-silo PUT. The optional keeps "no value" apart from false,
// and both handlers pass it on unresolved, so what an empty one means is decided by the lifecycle
// operation.
struct GatewaySettingUpdate {
  std::optional<bool> enabled;
};
}  // namespace
}  // namespace taluvo::management_server::routes

namespace taluvo::base::json {
// The specialisation has to live in the namespace of the Record template, which is why the routes
// namespace closes and reopens around it. It must also stand before the first read_json of this
// type, or the reader would be instantiated without it.
template <>
struct Record<management_server::routes::GatewaySettingUpdate> {
  using R = management_server::routes::GatewaySettingUpdate;
  static constexpr std::string_view expecting = "struct GatewaySettingUpdateRequest";
  // The JSON key is this literal, so renaming the C++ member does not change what clients send.
  static constexpr auto fields = std::tuple{field("enabled", &R::enabled)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server::routes {

// Maps the code word at the start of an error text to a status: "conflict: changed" gives 409.
// Text without a known code word, such as the two "unavailable" messages below, gives 500. The
// match is on the start of the text and is case-sensitive, so rewording a lifecycle error can
// change its status.
int settings_failure_status(std::string_view text) {
  if (text.starts_with("invalid:")) return 400;
  if (text.starts_with("not_found:")) return 404;
  if (text.starts_with("conflict:")) return 409;
  return 500;
}

namespace {

using core::silo_controller::SiloLifecycleOps;

// Sends the text whole, code word included, so clients can read the same word that chose the
// status.
net::Response failure(std::string_view text) {
  return error_text_response(settings_failure_status(text), text);
}

// Common ending for the endpoint and gateway handlers: an error goes through the status mapping, a
// value is written as JSON with 200.
template <class T>
net::Response answer(const core::silo_controller::Result<T>& r) {
  if (!r) return failure(r.error());
  return json_response(200, *r);
}

constexpr std::string_view kNoEndpoint = "llm endpoint unavailable";
constexpr std::string_view kNoGateway = "gateway setting unavailable";

}  // namespace

// The pattern most handlers here follow: take the name from the path, refuse if the lifecycle is
// not configured, start the operation, await it and translate the result. The operations pointer
// and the silo id are locals of the coroutine, so they stay alive while the awaited call is
// suspended.
H llm_endpoint_get(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return failure(kNoEndpoint);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->get_silo_llm_endpoint(silo);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Name, body and validation come before the check for a configured lifecycle, so an invalid
// endpoint gets 400 and not the 500 for a missing service.
H llm_endpoint_put(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = co_await net::read_json<core::llm_endpoint::FolderLlmEndpointUpsertRequest>(req);
  if (!body) co_return std::move(body.error());
  // Checked before anything else, so a bad request is refused even with nothing configured.
  if (auto v = core::llm_endpoint::validate_endpoint_upsert(*body); !v)
    co_return failure("invalid: " + v.error().to_string());
  if (!s.silo_ops) co_return failure(kNoEndpoint);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  // The body is moved into the operation, so it must not be read after this line.
  auto call = ops->save_silo_llm_endpoint(silo, std::move(*body));
  auto r = co_await std::move(call);
  co_return answer(r);
}

H llm_endpoint_delete(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return failure(kNoEndpoint);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->delete_silo_llm_endpoint(silo);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// The tenant setting belongs to no silo, so nothing is read from the request.
H gateway_tenant_get(ManagementState s, net::Request&) {
  if (!s.silo_ops) co_return failure(kNoGateway);
  auto ops = s.silo_ops;
  auto call = ops->get_tenant_gateway_setting();
  auto r = co_await std::move(call);
  co_return answer(r);
}

// An unreadable body is answered with the JSON reader's own response, before the lifecycle is
// looked at.
H gateway_tenant_put(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<GatewaySettingUpdate>(req);
  if (!body) co_return std::move(body.error());
  if (!s.silo_ops) co_return failure(kNoGateway);
  auto ops = s.silo_ops;
  auto call = ops->set_tenant_gateway_setting(body->enabled);
  auto r = co_await std::move(call);
  co_return answer(r);
}

H gateway_silo_get(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return failure(kNoGateway);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->get_silo_gateway_setting(silo);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Same body as the tenant PUT, but applied to the silo named in the path; the name is checked
// before the body is read.
H gateway_silo_put(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = co_await net::read_json<GatewaySettingUpdate>(req);
  if (!body) co_return std::move(body.error());
  if (!s.silo_ops) co_return failure(kNoGateway);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->set_silo_gateway_setting(silo, body->enabled);
  auto r = co_await std::move(call);
  co_return answer(r);
}

// Removes the silo's own setting, which is a different request from a PUT with false or with no
// value.
H gateway_silo_delete(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return failure(kNoGateway);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->delete_silo_gateway_setting(silo);
  auto r = co_await std::move(call);
  co_return answer(r);
}

}  // namespace taluvo::management_server::routes

// ---- sandbox and agent settings ----------------------------------------------------------

namespace taluvo::management_server::routes {

// Status mapping for the sandbox and agent settings. It differs from settings_failure_status in
// two ways: "invalid:" gives 422 instead of 400, and "commit_outcome_unknown:" gives 503, for a
// save whose result can't be told. Mixing up the two mappings would change the statuses clients
// see.
int revisioned_failure_status(std::string_view text) {
  if (text.starts_with("conflict:")) return 409;
  if (text.starts_with("not_found:")) return 404;
  if (text.starts_with("invalid:")) return 422;
  if (text.starts_with("commit_outcome_unknown:")) return 503;
  return 500;
}

namespace {

net::Response revisioned_failure(std::string_view text) {
  return error_text_response(revisioned_failure_status(text), text);
}

// Counterpart of answer for the handlers below; using the other one here would report invalid
// input as 400.
template <class T>
net::Response revisioned_answer(const core::silo_controller::Result<T>& r) {
  if (!r) return revisioned_failure(r.error());
  return json_response(200, *r);
}

// Neither text starts with a code word, so both are answered with 500.
constexpr std::string_view kNoSandbox = "Sandbox settings unavailable";
constexpr std::string_view kNoAgentSettings = "agent settings unavailable";

}  // namespace

H sandbox_get(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return revisioned_failure(kNoSandbox);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->sandbox_settings(silo);
  auto r = co_await std::move(call);
  co_return revisioned_answer(r);
}

// The reader's own error is dropped in favour of one fixed "invalid:" text, which the mapping
// turns into 422. A save the lifecycle refuses with "conflict:" comes back as 409.
H sandbox_put(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  // Whatever is wrong with the body, the answer is the same.
  auto body = co_await net::read_json<core::sandbox_settings::SandboxUpdate>(req);
  if (!body) co_return revisioned_failure("invalid: expected a revision and enforce/off posture");
  if (!s.silo_ops) co_return revisioned_failure(kNoSandbox);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->save_sandbox_settings(silo, std::move(*body));
  auto r = co_await std::move(call);
  co_return revisioned_answer(r);
}

H agent_settings_get(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  if (!s.silo_ops) co_return revisioned_failure(kNoAgentSettings);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->agent_settings(silo);
  auto r = co_await std::move(call);
  co_return revisioned_answer(r);
}

// Unlike the sandbox PUT, a body that can't be read gets the JSON reader's own response, so its
// status and text come from there and not from revisioned_failure.
H agent_settings_put(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto body = co_await net::read_json<core::agent_settings::SettingsUpdate>(req);
  if (!body) co_return std::move(body.error());
  if (!s.silo_ops) co_return revisioned_failure(kNoAgentSettings);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto call = ops->save_agent_settings(silo, std::move(*body));
  auto r = co_await std::move(call);
  co_return revisioned_answer(r);
}

}  // namespace taluvo::management_server::routes
