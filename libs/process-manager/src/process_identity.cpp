/*
 * Decides whether a recorded process is still the same one, and whether a local port is answered
 * by the expected agent. Pid checks share one range test that runs before the pid is narrowed to
 * pid_t, and a full identity match also needs the current boot time. The ACP probe posts an
 * initialize request in a loop, and a judge turns each parsed 2xx reply into a refusal text or
 * nothing. The simpler health wait polls with GET for a JSON object holding a status field. Both
 * loops take their time from the clock passed in.
 */
#include "taluvo/process_manager/process_identity.hpp"

#include <fmt/format.h>

#include <chrono>

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/net/http_client.hpp"

namespace taluvo::process_manager {

namespace {

constexpr std::string_view kTarget = "process_manager::process_manager::process_identity";
// Used both in the request and in the check of the reply, so changing it moves what is offered and
// what is accepted together.
constexpr std::uint64_t kAcpProtocolVersion = 1;
constexpr std::string_view kExpectedAgent = "goose";

// The value as option notation: Some(2), None.
std::string option_u64(const nlohmann::ordered_json* v) {
  // The unsigned case goes first because values above INT64_MAX would not survive a read as int64.
  if (v && v->is_number_unsigned()) return fmt::format("Some({})", v->get<std::uint64_t>());
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return fmt::format("Some({})", v->get<std::int64_t>());
  return "None";
}

// Follows a slash-separated path through nested objects and returns a pointer into j, valid only
// while j lives unchanged. For "/result/agentInfo/name" the keys are cut at offsets 1, 8 and 18. A
// missing key or a step into a non-object gives null; an empty path gives j itself.
const nlohmann::ordered_json* at(const nlohmann::ordered_json& j, std::string_view pointer) {
  const nlohmann::ordered_json* cur = &j;
  std::size_t i = 1;
  while (i <= pointer.size()) {
    std::size_t next = pointer.find('/', i);
    std::string key(pointer.substr(i, next == std::string_view::npos ? next : next - i));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return cur;
}

bool is_u64(const nlohmann::ordered_json* v, std::uint64_t want) {
  if (!v || !v->is_number_integer()) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == want;
  return v->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v->get<std::int64_t>()) == want;
}

}  // namespace

std::uint64_t boot_time_secs() noexcept {
  return base::proc::boot_time_secs();
}

// To kill(), pid 0 means the caller's own process group and pid 1 is init. Values above INT32_MAX
// would turn negative as pid_t: 4294967295 becomes -1, which addresses every process the caller
// may signal.
bool is_signalable_pid(std::uint32_t pid) noexcept {
  return pid >= 2 && pid <= static_cast<std::uint32_t>(INT32_MAX);
}

bool verify_process(std::uint32_t pid, std::uint64_t birth_time) noexcept {
  if (!is_signalable_pid(pid)) return false;
  return base::proc::verify_process(static_cast<pid_t>(pid), birth_time);
}

bool process_is_live(std::uint32_t pid) noexcept {
  if (!is_signalable_pid(pid)) return false;
  return base::proc::process_is_live(static_cast<pid_t>(pid));
}

bool identity_matches(std::uint32_t pid, std::uint64_t birth_time,
                      std::uint64_t recorded_boot_time) noexcept {
  // Pids and their start times are comparable only within one boot. A recorded boot time of 0
  // counts as unknown and never matches, even if the current lookup also gives 0.
  if (recorded_boot_time == 0 || recorded_boot_time != boot_time_secs()) return false;
  return verify_process(pid, birth_time);
}

std::string HealthProbeError::to_string() const {
  switch (kind) {
    case Kind::Timeout:
      return "health probe timeout";
    case Kind::ConnectionRefused:
      return "connection refused";
    case Kind::InvalidResponse:
      return "invalid gateway response: " + detail;
  }
  return {};
}

// The id 1 must stay equal to the one judge_initialise_reply looks for. Ordered JSON keeps the
// members in the order they are added here.
std::string acp_initialize_request_body() {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["protocolVersion"] = kAcpProtocolVersion;
  params["clientCapabilities"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = 1;
  req["method"] = "initialize";
  req["params"] = std::move(params);
  return req.dump();
}

// Returns the reason for refusal, so nullopt is the success case.
std::optional<std::string> judge_initialise_reply(const nlohmann::ordered_json& reply,
                                                  std::uint16_t port) {
  const nlohmann::ordered_json* id = reply.is_object() ? at(reply, "/id") : nullptr;
  if (!is_u64(id, 1))
    return fmt::format("ACP initialise reply carried id {}, expected {}", option_u64(id), 1);
  // A JSON-RPC error reply with id 1 gets past the id check and stops here, because it has no
  // result; the message then shows the version as None.
  const auto* version = at(reply, "/result/protocolVersion");
  if (!is_u64(version, kAcpProtocolVersion))
    return fmt::format("ACP agent negotiated protocol version {}, but this host speaks {}",
                       option_u64(version), kAcpProtocolVersion);
  const auto* name = at(reply, "/result/agentInfo/name");
  if (!name || !name->is_string()) return "ACP initialise response has no result.agentInfo.name";
  const auto agent = name->get<std::string>();
  if (agent != kExpectedAgent)
    return fmt::format("port answered ACP initialise as agent {}, expected {}",
                       nlohmann::ordered_json(agent).dump(),
                       nlohmann::ordered_json(std::string(kExpectedAgent)).dump());
  const auto* ver = at(reply, "/result/agentInfo/version");
  // The version is only logged; an agent that leaves it out is still accepted.
  std::string version_text = ver && ver->is_string() ? ver->get<std::string>() : "unknown";
  base::log::info(kTarget, "ACP identity proved on port {}: agent {} version {}, protocol {}", port,
                  nlohmann::ordered_json(agent).dump(), version_text, kAcpProtocolVersion);
  return std::nullopt;
}

// The strings and the clock are taken by value because the coroutine suspends, and references
// could outlive what the caller passed.
base::Awaitable<std::expected<void, HealthProbeError>> probe_acp_identity(
    std::uint16_t port, std::string path, std::string secret, std::uint64_t budget_secs,
    std::shared_ptr<base::time::Clock> clock) {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  options.total_timeout = std::chrono::seconds(1);
  options.max_idle_per_host = 0;
  net::HttpClient client(options);
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  // The deadline is tested only between attempts, so a request already under way can run past it.
  // A budget of 0 sends nothing and reports a timeout.
  const auto deadline = clock->steady_now() + std::chrono::seconds(budget_secs);
  std::optional<std::string> last_refusal;

  while (clock->steady_now() < deadline) {
    net::HttpRequest req("POST", url);
    req.headers.emplace_back("X-Secret-Key", secret);  // the client never logs header values
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = acp_initialize_request_body();
    auto sent = co_await client.send(std::move(req));
    // A failed send, a refused connection included, is simply tried again; it does not clear a
    // refusal noted earlier.
    if (!sent) {
      co_await clock->sleep_for(std::chrono::seconds(1));
      continue;
    }
    const unsigned status = sent->status();
    if (status >= 200 && status < 300) {
      std::optional<std::string> connection_id;
      // The id is sent back as a header value below, so one with other characters is dropped and
      // no release is sent for it.
      if (auto h = net::find_header(sent->head().headers, "acp-connection-id");
          h && base::text::is_visible_ascii_or_tab(*h))
        connection_id = std::string(*h);
      std::optional<std::string> refusal;
      auto body = co_await sent->read_all(1 << 20);
      // A body that could not be read, or went over the 1 MiB limit, is folded into the parse
      // failure and gets the same refusal text.
      auto parsed = body ? base::json::parse(*body)
                         : std::expected<base::json::Value, base::json::Error>(
                               std::unexpected(base::json::Error{}));
      if (!parsed)
        refusal = "ACP initialise response body was not JSON";
      else
        refusal = judge_initialise_reply(*parsed, port);
      // The release runs before the verdict is acted on, so accepted and refused attempts both
      // give their connection back. Its own failure is only logged and does not change the result.
      if (connection_id) {
        net::HttpRequest release("DELETE", url);
        release.headers.emplace_back("X-Secret-Key", secret);
        release.headers.emplace_back("acp-connection-id", *connection_id);
        auto released = co_await client.send(std::move(release));
        if (!released)
          base::log::debug(kTarget, "ACP connection {} on port {} could not be released: {}",
                           *connection_id, port, released.error().to_string());
        else if (released->status() < 200 || released->status() >= 300)
          base::log::debug(kTarget,
                           "ACP connection {} on port {} was not released: agent answered {}",
                           *connection_id, port, released->status());
      }
      if (!refusal) co_return std::expected<void, HealthProbeError>{};
      // A refusal is not final: the loop asks again until the deadline, and a later good reply
      // still succeeds.
      last_refusal = std::move(refusal);
    } else if (status == 401) {
      last_refusal = "ACP endpoint rejected the per-silo secret (401)";
    } else {
      last_refusal =
          fmt::format("ACP endpoint answered {} rather than an initialise result", status);
    }
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
  // Any refusal seen outranks the timeout, so the caller learns what last answered on the port.
  if (last_refusal) co_return std::unexpected(HealthProbeError::invalid_response(*last_refusal));
  co_return std::unexpected(HealthProbeError::timeout());
}

base::Awaitable<std::expected<void, HealthProbeError>> wait_for_health_json(
    std::uint16_t port, std::string path, std::uint64_t budget_secs,
    std::shared_ptr<base::time::Clock> clock) {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  options.total_timeout = std::chrono::seconds(1);
  options.max_idle_per_host = 0;
  net::HttpClient client(options);
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  const auto deadline = clock->steady_now() + std::chrono::seconds(budget_secs);
  while (clock->steady_now() < deadline) {
    net::HttpRequest req("GET", url);
    auto sent = co_await client.send(std::move(req));
    if (sent && sent->status() >= 200 && sent->status() < 300) {
      auto body = co_await sent->read_all(1 << 20);
      if (body) {
        if (auto parsed = base::json::parse(*body)) {
          // Only the presence of the key counts, so {"status":null} passes. Valid JSON without it
          // ends the wait at once, while a failed send, a non-2xx status or a body that does not
          // parse is retried.
          if (parsed->is_object() && parsed->contains("status"))
            co_return std::expected<void, HealthProbeError>{};
          co_return std::unexpected(
              HealthProbeError::invalid_response("no 'status' field in gateway response"));
        }
      }
    }
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
  co_return std::unexpected(HealthProbeError::timeout());
}

}  // namespace taluvo::process_manager
