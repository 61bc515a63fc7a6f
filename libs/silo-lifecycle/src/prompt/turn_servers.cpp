/*
 * Works out which MCP servers one prompt turn gets, as a list of HTTP servers and a list of stdio
 * commands. turn_mcp_servers drives it: host tools first, then the silo's added servers, through
 * the gateway or directly, then finance endpoints, channel files and the silos server. Keys and
 * finance control come in through TurnServerSources, and the file and process lookups it makes
 * itself run through base::blocking. A failed host tool, gateway or finance step ends the call
 * with a PromptError, but unreadable settings for added servers are only logged.
 */
#include "taluvo/silo_lifecycle/prompt/turn_servers.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <cstdlib>

#include "taluvo/app_proxy/finance_config.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/gogcli_path.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_grants.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/silo_lifecycle/prompt/client.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace fs = std::filesystem;
namespace ms = core::mcp_servers;

namespace {

// A phrase rather than a sentence, because host_tools_unresolved takes it as the thing that is
// missing.
constexpr std::string_view kNoKey = "its tool token, which no launch of it has issued";

acp::HttpMcpServer bearer(std::string name, std::string url, const std::string& token) {
  return acp::HttpMcpServer::new_(std::move(name), std::move(url))
      .header("Authorization", "Bearer " + token);
}

// Returns nullopt when either the profile or the server list cannot be read. Both callers treat
// that like an empty list, so broken settings cost the turn its added servers but do not stop it.
std::optional<std::vector<ms::EffectiveMcpServer>> effective_servers(const fs::path& data_dir,
                                                                     const std::string& silo) {
  auto profile = ms::silo_config_profile(data_dir, silo);
  auto servers =
      profile
          ? ms::effective_silo_servers(data_dir, silo, *profile)
          : ms::McpResult<std::vector<ms::EffectiveMcpServer>>(std::unexpected(profile.error()));
  // A profile error was moved into the same result type above, so this one check covers both
  // failures.
  if (!servers) {
    base::log::warn(PROMPT_TARGET, "added MCP servers of silo {} not attached: {}", silo,
                    servers.error().to_string());
    return std::nullopt;
  }
  return std::move(*servers);
}

}  // namespace

// start_finance is not assigned here. While it is empty, turn_mcp_servers reports finance as
// unavailable for a silo that holds the grant, so whoever wants finance tools has to set it.
TurnServerSources default_turn_server_sources() {
  TurnServerSources sources;
  sources.caller_key = [](const std::string& silo) {
    return mcp_server::key_registry().silo_key(silo);
  };
  sources.stop_finance = [](std::string silo) -> base::Awaitable<void> {
    auto op = app_proxy::registry().stop_silo(std::move(silo));
    co_await std::move(op);
  };
  return sources;
}

// An explicit request wins over the marker, and the marker wins over the default taken from the
// agent record.
bool resolve_turn_host_tools(const fs::path& data_dir, const fs::path& silo_folder,
                             std::optional<bool> requested) {
  if (requested) return *requested;
  using State = orchestrator::HostToolsMarkerState;
  switch (orchestrator::read_host_tools_marker_state(data_dir, silo_folder)) {
    case State::Enabled:
      return true;
    case State::Disabled:
    // A marker that cannot be understood counts as disabled, so a damaged file does not hand out
    // host tools. Only a missing one reaches the default below.
    case State::Invalid:
      return false;
    case State::Absent:
      break;
  }
  // No marker: only a local agent record gets the host tools by default.
  auto silo = silo_folder.filename().string();
  // A path with a trailing slash has an empty filename: "silos/a/" gives "" and so false, while
  // "silos/a" gives "a".
  if (silo.empty()) return false;
  auto runtime = core::resolve_folder_runtime(data_dir, silo);
  return runtime && std::holds_alternative<core::FolderRuntime::Local>(runtime->value);
}

// An unreadable setting is an error rather than a guessed mode, since the mode decides which
// endpoint the turn talks to. The cause goes to the log, and the returned error names just the
// setting.
std::expected<bool, PromptError> resolve_silo_gateway_mode(const fs::path& data_dir,
                                                           const std::string& silo) {
  auto setting = core::gateway_setting::storage::resolve_folder_gateway_setting(data_dir, silo);
  if (!setting) {
    base::log::error(PROMPT_TARGET, "gateway setting for silo {} unreadable: {}", silo,
                     setting.error().to_string());
    return std::unexpected(PromptError::host_tools_unresolved(silo, "a readable gateway setting"));
  }
  return setting->first;
}

std::expected<std::vector<acp::HttpMcpServer>, PromptError> host_tool_servers_for_mode(
    const TurnServerSources& sources, const fs::path& data_dir, const std::string& silo,
    bool gateway) {
  // The mode selects which port file is read. The port is checked before the key, so when both are
  // missing the error names the port.
  auto port =
      gateway ? core::read_gateway_mcp_port(data_dir) : core::read_direct_mcp_port(data_dir);
  if (!port)
    return std::unexpected(PromptError::host_tools_unresolved(
        silo, "the host tool endpoint, which no mcp-port file records"));
  // An unset caller_key function is treated the same as a silo without a key.
  auto key = sources.caller_key ? sources.caller_key(silo) : std::nullopt;
  if (!key) return std::unexpected(PromptError::host_tools_unresolved(silo, std::string(kNoKey)));
  return std::vector{bearer("taluvo", "http://127.0.0.1:" + std::to_string(*port) + "/mcp", *key)};
}

std::expected<std::vector<acp::HttpMcpServer>, PromptError> gateway_added_mcp_servers(
    const TurnServerSources& sources, const fs::path& data_dir, const std::string& silo) {
  auto servers = effective_servers(data_dir, silo);
  // Returning before the port and key lookups means a missing gateway port fails the turn only
  // when there is something to attach.
  if (!servers || servers->empty()) return std::vector<acp::HttpMcpServer>{};
  auto port = core::read_gateway_mcp_port(data_dir);
  if (!port)
    return std::unexpected(PromptError::host_tools_unresolved(
        silo, "the added MCP server endpoint, which no gateway-mcp-port file records"));
  auto key = sources.caller_key ? sources.caller_key(silo) : std::nullopt;
  if (!key) return std::unexpected(PromptError::host_tools_unresolved(silo, std::string(kNoKey)));
  auto url = "http://127.0.0.1:" + std::to_string(*port) + "/silo-mcp/" +
             core::percent_encode_unreserved(silo);
  return std::vector{bearer("mcp", std::move(url), *key)};
}

std::pair<std::vector<acp::McpCommand>, std::vector<acp::HttpMcpServer>> direct_added_mcp_servers(
    const fs::path& data_dir, const std::string& silo) {
  std::pair<std::vector<acp::McpCommand>, std::vector<acp::HttpMcpServer>> out;
  auto servers = effective_servers(data_dir, silo);
  if (!servers) return out;
  for (const auto& entry : *servers) {
    const auto& spec = entry.spec;
    // An entry that reports needing the gateway is left out without an error, so the turn runs
    // with the remaining servers.
    if (spec.needs_gateway_when_off(false)) continue;
    if (const auto* stdio = std::get_if<ms::StdioTransport>(&spec.transport)) {
      acp::McpCommand command{spec.name, {stdio->command}, {}};
      // The program itself is the first argument: command "srv" with args "-p" and "1" gives an
      // argv of three.
      command.argv.insert(command.argv.end(), stdio->args.begin(), stdio->args.end());
      for (const auto& [name, value] : stdio->env) command.env.emplace_back(name, value);
      out.first.push_back(std::move(command));
    } else {
      const auto& remote = std::get<ms::RemoteTransport>(spec.transport);
      out.second.push_back(acp::HttpMcpServer::new_(spec.name, remote.url));
    }
  }
  return out;
}

// Gives the pid and birth time of the silo's recorded process if it is still the same live
// process. A missing database, a failed load and a silo without a record all give nullopt.
std::optional<std::pair<std::uint32_t, std::uint64_t>> finance_process_identity(
    const fs::path& data_dir, const std::string& silo) {
  auto db = data_dir / "processes.db";
  struct stat st {};
  // lstat does not follow links, so a symlink at this path is refused like a missing file.
  if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto identities = process_manager::load_process_identities(db);
  if (!identities) return std::nullopt;
  for (const auto& identity : *identities) {
    if (identity.silo_id != silo) continue;
    // A pid can be reused after a process ends, so the birth time has to match too. The first
    // record for the silo decides: if it fails, later ones are not tried.
    if (!process_manager::verify_process(identity.pid, identity.birth_time)) return std::nullopt;
    return std::pair{identity.pid, identity.birth_time};
  }
  return std::nullopt;
}

std::expected<std::vector<acp::McpCommand>, PromptError> google_workspace_mcp_servers(
    const TurnServerSources& sources, const std::string& silo, std::optional<std::string> account) {
  auto gog = core::resolve_canonical_gog_path_from(sources.gog_candidate);
  if (!gog)
    return std::unexpected(PromptError::google_workspace_unresolved(silo, gog.error().to_string()));
  const char* home = std::getenv("HOME");
  // An unset and an empty HOME are both refused, because the command's environment below passes
  // the value on.
  if (home == nullptr || *home == '\0')
    return std::unexpected(PromptError::google_workspace_unresolved(
        silo, "the host process's own HOME environment variable is not set"));
  acp::McpCommand command{"gog-workspace", {gog->string(), "mcp", "--allow-write"}, {}};
  // Without an account the argv ends at --allow-write; with one, the flag and its value follow as
  // two separate arguments.
  if (account) {
    command.argv.push_back("--account");
    command.argv.push_back(*account);
  }
  command.env = {{"HOME", home}, {"GOG_KEYRING_BACKEND", "keychain"}};
  return std::vector{std::move(command)};
}

// The request is held by value in the coroutine frame, but sources is a reference and must live
// until the call completes. The lambdas that capture by reference are sound because each is
// awaited before its scope ends.
base::Awaitable<std::expected<TurnServers, PromptError>> turn_mcp_servers(
    const TurnServerSources& sources, TurnServerRequest request) {
  TurnServers out;
  const auto& silo = request.silo;
  const bool channel = request.channel_files != nullptr;
  // A turn with channel files gets no host tools, even when the request asks for them.
  if (request.host_tools && !channel) {
    auto read = [&] {
      return host_tool_servers_for_mode(sources, request.data_dir, silo, request.gateway);
    };
    auto host = co_await base::blocking(std::move(read));
    if (!host) co_return std::unexpected(host.error());
    out.http = std::move(*host);
  }
  // Added servers go to browser and operator turns only; other origins and channel turns run
  // without them.
  bool added = (request.origin == core::TurnOrigin::Browser ||
                request.origin == core::TurnOrigin::Operator) &&
               !channel;
  if (added && request.gateway) {
    auto read = [&] { return gateway_added_mcp_servers(sources, request.data_dir, silo); };
    auto servers = co_await base::blocking(std::move(read));
    if (!servers) co_return std::unexpected(servers.error());
    out.http.insert(out.http.end(), servers->begin(), servers->end());
  } else if (added) {
    auto read = [&] { return direct_added_mcp_servers(request.data_dir, silo); };
    auto [stdio, http] = co_await base::blocking(std::move(read));
    out.http.insert(out.http.end(), http.begin(), http.end());
    out.stdio = std::move(stdio);
  }

  // Finance tools, whenever the silo holds the grant.
  auto granted_fn = [&] { return core::finance_granted(request.data_dir, silo); };
  // Three results are possible: an unreadable grant fails the turn, no grant stops finance for the
  // silo, and a valid grant goes on to start it.
  auto granted = co_await base::blocking(std::move(granted_fn));
  if (!granted)
    co_return std::unexpected(PromptError::finance_unavailable(silo, "invalid host grant"));
  if (!*granted) {
    // Runs on each turn without the grant, so a backend started under an earlier grant is told to
    // stop.
    if (sources.stop_finance) {
      auto op = sources.stop_finance(silo);
      co_await std::move(op);
    }
  } else {
    auto key = sources.caller_key ? sources.caller_key(silo) : std::nullopt;
    if (!key)
      co_return std::unexpected(
          PromptError::finance_unavailable(silo, "missing launch credential"));
    auto identity_fn = [&] { return finance_process_identity(request.data_dir, silo); };
    auto identity = co_await base::blocking(std::move(identity_fn));
    if (!identity)
      co_return std::unexpected(
          PromptError::finance_unavailable(silo, "missing live process identity"));
    // Pid 812, birth time 5500 and key "k" give "812:5500:k", so a restarted process or a new key
    // changes the fingerprint. It contains the key and must be kept out of logs.
    auto fingerprint =
        std::to_string(identity->first) + ":" + std::to_string(identity->second) + ":" + *key;
    // Everything is captured by value because start_finance may keep this check after the
    // coroutine frame is gone. It returns false once the grant, the key or the process differs
    // from what was seen here, or can no longer be read.
    auto still_granted = [sources, data_dir = request.data_dir, silo, key = *key,
                          identity = *identity]() {
      auto g = core::finance_granted(data_dir, silo);
      if (!g || !*g) return false;
      if (!sources.caller_key || sources.caller_key(silo) != key) return false;
      return finance_process_identity(data_dir, silo) == identity;
    };
    // The configuration is loaded just to learn whether it is valid, and the value is dropped. A
    // bad one is thus reported under its own message before any start is tried.
    auto config_fn = [&] { return app_proxy::FinanceConfig::load(request.data_dir).has_value(); };
    if (!co_await base::blocking(std::move(config_fn)))
      co_return std::unexpected(
          PromptError::finance_unavailable(silo, "invalid host backend configuration"));
    std::optional<std::vector<FinanceEndpoint>> endpoints;
    if (sources.start_finance) {
      auto op = sources.start_finance(silo, fingerprint, still_granted, request.data_dir);
      endpoints = co_await std::move(op);
    }
    // Also reached when start_finance is unset. An empty list is not a failure; it simply adds no
    // servers.
    if (!endpoints)
      co_return std::unexpected(
          PromptError::finance_unavailable(silo, "backend initialisation failed or grant revoked"));
    for (const auto& e : *endpoints) out.http.push_back(bearer(e.name, e.url, e.token));
  }

  if (channel) {
    // Without a token for this silo and thread the channel files server is left out, and the turn
    // still goes ahead.
    if (auto token = request.channel_files->token_for(silo, request.thread))
      out.http.push_back(bearer("channel-files", request.channel_files->url(), *token));
  }
  // Delegate turns do not get this server even when the request carries one.
  if (request.silos_server && request.origin != core::TurnOrigin::Delegate)
    out.http.push_back(*request.silos_server);
  co_return out;
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
