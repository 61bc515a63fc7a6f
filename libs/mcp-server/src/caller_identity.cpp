/*
 * Works out who is behind a request and how that caller is named in audit records. A stamp string
 * can be parsed into a caller; the caller of a request is read from its extensions, and a request
 * without one counts as the operator. A terminal attribution carried beside it is used only for
 * callers allowed to have one, and the audit actor and session are built from these two pieces.
 */
#include "taluvo/mcp_server/caller_identity.hpp"

#include <vector>

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::mcp_server {
namespace {

// Explicit ASCII ranges do not depend on the locale, and leaving out ':' and '|' keeps an id from
// containing a label or stamp separator.
bool attribution_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '/' || c == '-';
}

}  // namespace

std::string_view origin_text(core::CallerOrigin origin) noexcept {
  switch (origin) {
    case core::CallerOrigin::Silo:
      return "silo";
    case core::CallerOrigin::Terminal:
      return "terminal";
    case core::CallerOrigin::Outside:
      return "outside";
    case core::CallerOrigin::System:
      return "system";
  }
  return "silo";
}

std::optional<TerminalAttribution> TerminalAttribution::parse(std::string_view text) {
  auto id = base::text::trim_unicode(text);
  // The limit applies after trimming: 64 bytes pass, 65 do not.
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id)
    if (!attribution_byte(c)) return std::nullopt;
  return TerminalAttribution{std::string(id)};
}

std::optional<core::McpCaller> parse_stamped_caller(std::string_view stamp) {
  if (stamp == "host|host|operator") return core::McpCaller::operator_on_host();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto bar = stamp.find('|', start);
    parts.push_back(stamp.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // Empty fields count, so "a||c" has three parts, while "a|b|c|d" has four and is refused.
  // Splitting comes before percent decoding, so an encoded bar (%7C) inside a name does not add a
  // field.
  if (parts.size() != 3) return std::nullopt;
  auto origin = core::caller_origin_parse(parts[2]);
  if (!origin) return std::nullopt;
  auto agent = core::percent_decode_strict(parts[0]);
  auto folder = core::percent_decode_strict(parts[1]);
  if (!agent || !folder) return std::nullopt;
  if (!core::validate_name(*agent) || !core::validate_silo_name(*folder)) return std::nullopt;
  return core::McpCaller::stamped(std::move(*agent), std::move(*folder), *origin);
}

core::McpCaller caller_from_parts(const net::Request* parts) {
  if (parts)
    if (const auto* caller = parts->extensions.get<core::McpCaller>()) return *caller;
  return core::McpCaller::operator_on_host();
}

// Only the operator and callers stamped with the terminal origin may use an attribution; for
// others it is ignored.
std::optional<TerminalAttribution> honoured_attribution(const core::McpCaller& caller,
                                                        const net::Request* parts) {
  if (!parts) return std::nullopt;
  const auto* attribution = parts->extensions.get<TerminalAttribution>();
  if (!attribution) return std::nullopt;
  if (std::holds_alternative<core::McpCaller::Operator>(caller.who)) return *attribution;
  if (const auto* agent = std::get_if<core::McpCaller::Stamped>(&caller.who);
      agent && agent->origin == core::CallerOrigin::Terminal)
    return *attribution;
  return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> audit_actor_for_context(
    const core::McpCaller& caller, const net::Request* parts) {
  if (auto attribution = honoured_attribution(caller, parts))
    return {"terminal:" + attribution->terminal_id, attribution->terminal_id};
  return {caller.audit_name(), std::nullopt};
}

// Unlike the audit actor, a stamped terminal caller keeps its agent and silo here even when an
// attribution is honoured; with agent bob and silo docs the session is "bob · docs".
std::optional<std::string> audit_session_for_context(const core::McpCaller& caller,
                                                     const net::Request* parts) {
  if (std::holds_alternative<core::McpCaller::Operator>(caller.who)) {
    if (auto attribution = honoured_attribution(caller, parts))
      return "terminal:" + attribution->terminal_id;
    return std::nullopt;
  }
  if (const auto* agent = std::get_if<core::McpCaller::Stamped>(&caller.who))
    return agent->agent + " \xC2\xB7 " + agent->silo;
  return std::nullopt;
}

bool is_operator_caller(const core::McpCaller& caller) {
  if (std::holds_alternative<core::McpCaller::Operator>(caller.who)) return true;
  const auto* agent = std::get_if<core::McpCaller::Stamped>(&caller.who);
  return agent && agent->origin == core::CallerOrigin::System;
}

}  // namespace taluvo::mcp_server
