/*
 * Lists the sessions of a silo by asking its running agent over loopback HTTP, and reads a single
 * session by running the goose binary's export command on the silo's folder. The transcript path
 * goes through the listing first, so an export starts only for a silo that has a route and for an
 * id its agent reported. The exported JSON then passes through map_session_export, which filters
 * messages, joins tool calls to their results and cuts the tail.
 */
#include "taluvo/silo_lifecycle/session_history.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taluvo/acp/history.hpp"
#include "taluvo/acp/transport_http.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"
#include "taluvo/silo_lifecycle/runtime_control.hpp"

namespace taluvo::silo_lifecycle::session_history {

namespace {

using Json = nlohmann::ordered_json;
using Err = core::SessionHistoryError;

Err message(std::string text) {
  return Err::failed(std::move(text));
}

// find on a JSON value that is not an object yields end(), so a wrong container gives the same
// error as a missing key or a value of another type.
std::expected<std::string, std::string> string_at(const Json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string())
    return std::unexpected(std::string("missing string ") + name);
  return it->get<std::string>();
}

// Walks nested objects and gives null at the first missing key or non-object. The pointer refers
// into v, so it is valid only while v lives unchanged. A key that is present with a JSON null
// still gives a non-null pointer.
const Json* path(const Json& v, std::initializer_list<const char*> keys) {
  const Json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// An empty output means the result carried no text, which is separate from whether the tool
// failed.
struct ToolResult {
  std::optional<std::string> output;
  bool failed = false;
};

// Failure can show up in two places, a status of "error" or a true isError beside the content, and
// either one sets failed.
ToolResult tool_result(const Json& item) {
  ToolResult r;
  const Json* result = path(item, {"toolResult"});
  if (!result) return r;
  const Json* status = path(*result, {"status"});
  bool error_status = status && status->is_string() && *status == "error";
  if (error_status) {
    r.failed = true;
    // An error status without an error string falls through to the content below, with failed
    // already set.
    if (const Json* e = path(*result, {"error"}); e && e->is_string()) {
      r.output = e->get<std::string>();
      return r;
    }
  }
  if (const Json* content = path(*result, {"value", "content"}); content && content->is_array()) {
    std::string joined;
    // Tracks whether a text block was seen, which the joined string cannot tell: a single empty
    // block gives an output of "", no block gives no output, and an empty block followed by "b"
    // gives "\nb".
    bool any = false;
    for (const auto& c : *content) {
      if (!c.is_object() || c.value("type", "") != "text") continue;
      auto t = c.find("text");
      if (t == c.end() || !t->is_string()) continue;
      if (any) joined += "\n";
      joined += t->get<std::string>();
      any = true;
    }
    if (any) r.output = std::move(joined);
  }
  if (const Json* is_error = path(*result, {"value", "isError"});
      is_error && is_error->is_boolean() && is_error->get<bool>())
    r.failed = true;
  return r;
}

// Invalid and unmatched names both become UnknownSilo, while an ambiguous name or a failed
// inventory keeps its own text, because there the silo may well exist.
Result<std::string> resolve_history_silo(const fs::path& workspace, std::string_view silo) {
  auto resolved = core::resolve_silo_name(workspace, silo);
  if (resolved) return *resolved;
  using K = core::SiloResolveError::Kind;
  if (resolved.error().kind == K::InvalidName || resolved.error().kind == K::NotFound)
    return std::unexpected(Err{Err::Kind::UnknownSilo, {}});
  return std::unexpected(message(resolved.error().to_string()));
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, underscores, dots and hyphens. Plain range comparisons
// keep the answer independent of the locale.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

// Works in two passes, since a tool's response is a separate item from its request: the first
// collects messages and results, the second attaches results by id. A known item type that lacks a
// required string fails the whole mapping, while an unknown type is skipped. A tail of 0 keeps all
// messages.
std::expected<core::SessionTranscript, std::string> map_session_export(std::string_view text,
                                                                       std::size_t tail) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const Json* conversation = path(doc, {"conversation"});
  if (!conversation || !conversation->is_array())
    return std::unexpected(std::string("missing conversation"));
  std::vector<core::TranscriptMessage> messages;
  std::map<std::string, ToolResult> results;
  std::size_t events = 0;
  for (const auto& m : *conversation) {
    const Json* content = path(m, {"content"});
    if (!content || !content->is_array()) return std::unexpected(std::string("missing content"));
    // An empty message still counts as one event, so messages with 0, 2 and 5 items add up to 1 +
    // 2 + 5 = 8.
    std::size_t n = std::max<std::size_t>(content->size(), 1);
    // The sum stops at the largest size_t instead of wrapping, which would let a huge count slip
    // under the limit.
    events = events > std::numeric_limits<std::size_t>::max() - n
                 ? std::numeric_limits<std::size_t>::max()
                 : events + n;
    // Counting comes before the visibility and role filters, so hidden messages use up the limit
    // too. A count equal to the limit still passes.
    if (events > EXPORT_EVENT_LIMIT)
      return std::unexpected(std::string("session export exceeds 4096 events"));
    // Only an explicit false hides a message; a missing or non-boolean flag leaves it visible. The
    // whole message is skipped, including tool responses in it.
    if (const Json* visible = path(m, {"metadata", "userVisible"});
        visible && visible->is_boolean() && !visible->get<bool>())
      continue;
    const Json* role = path(m, {"role"});
    if (!role || !role->is_string() || (*role != "user" && *role != "assistant")) continue;
    core::TranscriptMessage out;
    out.role = *role == "user" ? core::TranscriptRole::User : core::TranscriptRole::Agent;
    for (const auto& item : *content) {
      // The contains test must come first, because operator[] on a const JSON object requires the
      // key to exist. An item without a string type gets "" and matches no branch.
      std::string type = item.is_object() && item.contains("type") && item["type"].is_string()
                             ? item["type"].get<std::string>()
                             : std::string();
      if (type == "text") {
        auto t = string_at(item, "text");
        if (!t) return std::unexpected(t.error());
        out.parts.push_back(core::TranscriptText{std::move(*t)});
      } else if (type == "thinking") {
        auto t = string_at(item, "thinking");
        if (!t) return std::unexpected(t.error());
        out.parts.push_back(core::TranscriptThinking{std::move(*t)});
      } else if (type == "toolRequest") {
        auto id = string_at(item, "id");
        if (!id) return std::unexpected(id.error());
        const Json* value = path(item, {"toolCall", "value"});
        if (!value) return std::unexpected(std::string("missing string name"));
        auto name = string_at(*value, "name");
        if (!name) return std::unexpected(name.error());
        const Json* args = path(*value, {"arguments"});
        // The empty output and the false flag are starting values that the second pass replaces if
        // a response turns up. Missing arguments become JSON null.
        out.parts.push_back(core::TranscriptToolCall{
            std::move(*id), std::move(*name), args ? *args : Json(nullptr), std::nullopt, false});
      } else if (type == "toolResponse") {
        auto id = string_at(item, "id");
        if (!id) return std::unexpected(id.error());
        // A response adds no part of its own; it waits here under its id, and a later response
        // with the same id replaces it.
        results[*id] = tool_result(item);
      }
    }
    // A message that held nothing but tool responses or unknown items has no parts and is dropped,
    // so the tail below counts only messages that are kept.
    if (!out.parts.empty()) messages.push_back(std::move(out));
  }
  for (auto& m : messages) {
    for (auto& part : m.parts) {
      auto* tool = std::get_if<core::TranscriptToolCall>(&part);
      if (!tool) continue;
      auto it = results.find(tool->id);
      if (it == results.end()) continue;
      tool->output = std::move(it->second.output);
      tool->failed = it->second.failed;
      // The output has been moved out, so the entry is removed; a second call with the same id
      // then stays without a result instead of taking an emptied one.
      results.erase(it);
    }
  }
  auto id = string_at(doc, "id");
  if (!id) return std::unexpected(id.error());
  auto name = string_at(doc, "name");
  if (!name) return std::unexpected(name.error());
  auto updated = string_at(doc, "updated_at");
  if (!updated) return std::unexpected(updated.error());
  // The cut moves back past agent messages so that the excerpt opens with the user's turn. With 10
  // messages and a tail of 3, start is 7; if 7 and 6 are from the agent and 5 from the user, it
  // ends at 5 and five messages are returned.
  std::size_t start = 0;
  if (tail > 0 && tail < messages.size()) {
    start = messages.size() - tail;
    while (start > 0 && messages[start].role == core::TranscriptRole::Agent) --start;
  }
  // start goes out with the messages and equals the number of earlier ones left out.
  core::SessionTranscript out{std::move(*id), std::move(*name), std::move(*updated), start, {}};
  out.messages.assign(
      std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(start)),
      std::make_move_iterator(messages.end()));
  return out;
}

// Needs a live silo: with no orchestrator or no route for the name the answer is SiloStopped,
// which callers can tell from UnknownSilo.
base::Awaitable<Result<std::vector<core::SessionSummary>>> list_sessions(LifecycleContext ctx,
                                                                         std::string silo) {
  auto resolve = [ws = ctx.workspace_dir, silo]() -> Result<std::string> {
    auto name = resolve_history_silo(ws, silo);
    if (!name) return name;
    std::error_code ec;
    // A link in place of the folder is not followed and counts as an unknown silo.
    if (!fs::is_directory(fs::symlink_status(ws / "silos" / *name, ec)))
      return std::unexpected(Err{Err::Kind::UnknownSilo, {}});
    return name;
  };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  if (!ctx.orchestrator) co_return std::unexpected(Err{Err::Kind::SiloStopped, {}});
  auto routes = ctx.orchestrator->route_table()->load();
  const core::SiloRoute* route = routes->lookup(*name);
  if (!route) co_return std::unexpected(Err{Err::Kind::SiloStopped, {}});
  // The port is copied out of the route entry, so nothing after the next suspension reads through
  // the route pointer.
  std::uint16_t port = route->port;
  auto read = [data = ctx.data_dir, n = *name] { return read_silo_secret(data, n); };
  auto secret = co_await base::blocking(std::move(read));
  if (!secret) co_return std::unexpected(message("missing silo credential"));
  auto transport = acp::transport::http::HttpTransport::loopback(port, *secret);
  auto op = acp::transport::history::list_sessions(transport, ctx.workspace_dir / "silos" / *name);
  auto listing = co_await std::move(op);
  // The transport was given the secret, so its error text passes through without_credential before
  // it goes into a message for the caller.
  if (auto* error = std::get_if<acp::SessionListError>(&listing))
    co_return std::unexpected(
        message(acp::transport::http::without_credential(error->text, *secret)));
  // An agent that cannot list sessions is an error, whereas one that has none gives an empty list.
  if (std::holds_alternative<acp::SessionsUnsupported>(listing))
    co_return std::unexpected(message("the agent does not list its sessions"));
  std::vector<core::SessionSummary> out;
  for (auto& s : std::get<std::vector<acp::ListedSession>>(listing))
    out.push_back(core::SessionSummary{std::move(s.id), std::move(s.title), std::move(s.updated_at),
                                       s.message_count, s.named});
  co_return out;
}

// The listing supplies the running-silo and known-session checks, so a stopped silo fails here
// with SiloStopped although the export itself is a separate process.
base::Awaitable<Result<core::SessionTranscript>> session_transcript(LifecycleContext ctx,
                                                                    std::string silo,
                                                                    std::string session_id,
                                                                    std::size_t tail) {
  auto resolve = [ws = ctx.workspace_dir, silo] { return resolve_history_silo(ws, silo); };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  auto list_op = list_sessions(ctx, *name);
  auto listed = co_await std::move(list_op);
  if (!listed) co_return std::unexpected(listed.error());
  bool known = std::any_of(listed->begin(), listed->end(),
                           [&](const core::SessionSummary& s) { return s.id == session_id; });
  // Both tests must pass before the id becomes a command-line argument, and both failures give the
  // same UnknownSession.
  if (!known || !valid_session_id(session_id))
    co_return std::unexpected(Err{Err::Kind::UnknownSession, {}});

  // The path has to be absolute because the child starts inside this folder, where a relative one
  // would be resolved a second time.
  std::error_code ec;
  auto folder = fs::absolute(ctx.workspace_dir / "silos" / *name, ec);
  if (ec) co_return std::unexpected(message(ec.message()));
  base::process::SpawnOptions spawn;
  spawn.program = goose_binary_path(ctx.data_dir);
  spawn.args = {"session", "export", "--session-id", session_id, "--format", "json"};
  // Goose's root, home, cache and temporary directories all point into the silo folder, so the
  // export looks up the silo's sessions and not those of the user running this program.
  spawn.env = {{"GOOSE_PATH_ROOT", (folder / ".goose").string()},
               {"HOME", (folder / ".home").string()},
               {"XDG_CACHE_HOME", (folder / ".cache").string()},
               {"TMPDIR", (folder / ".tmp").string()},
               {"GOOSE_DISABLE_KEYRING", "1"},
               {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin"},
               {"LANG", "en_GB.UTF-8"}};
  spawn.cwd = folder;
  spawn.stdout_mode = base::process::Stdio::Pipe;
  spawn.stderr_mode = base::process::Stdio::Pipe;
  spawn.kill_on_drop = true;
  base::process::RunOptions run;
  run.timeout = ctx.settings->session_export_timeout;
  run.on_timeout = base::process::KillMode::Kill;
  // The two caps play different parts: cut stdout is useless as JSON and is refused below, while
  // stderr is merely quoted in an error message.
  run.stdout_cap = EXPORT_STDOUT_CAP;
  run.stderr_cap = EXPORT_STDERR_KEPT;
  auto run_op = base::process::run_async(std::move(spawn), run);
  auto ran = co_await std::move(run_op);
  if (!ran) co_return std::unexpected(message(ran.error().to_string()));
  // Tested before the exit status, since a child killed at the timeout would otherwise be reported
  // as an ordinary death by signal.
  if (ran->timed_out) co_return std::unexpected(message("Goose session export timeout"));
  if (ran->stdout_truncated)
    co_return std::unexpected(
        message("Goose stdout exceeds " + std::to_string(EXPORT_STDOUT_CAP) + " byte cap"));
  if (!ran->status.success()) {
    // A child ended by a signal has no exit code; 0 stands in when no signal number is known
    // either.
    std::string status = ran->status.code()
                             ? "exit status: " + std::to_string(*ran->status.code())
                             : "signal: " + std::to_string(ran->status.signal().value_or(0));
    co_return std::unexpected(message("Goose exit status " + status + ": " +
                                      base::text::decode_utf8_lossy(ran->stderr_data)));
  }
  // The transcript text must be exact, so bad bytes are refused here, while stderr above is
  // decoded with replacements.
  if (!base::text::is_valid_utf8(ran->stdout_data))
    co_return std::unexpected(message("invalid utf-8 sequence in the session export"));
  auto mapped = map_session_export(ran->stdout_data, tail);
  if (!mapped) co_return std::unexpected(message(mapped.error()));
  co_return std::move(*mapped);
}

}  // namespace taluvo::silo_lifecycle::session_history
