/*
 * Builds the on-disk contents of a new silo in staging directories and starts the transaction that
 * publishes them. Creation arguments are checked and turned into an intent, which is handed to a
 * creation transaction along with a scaffold object. The preparation step writes the runtime's
 * configuration into the stage workspace and then one small marker file per setting into the stage
 * metadata. The chosen agent identity is committed last, because it lives in the metadata
 * directory that the earlier step creates. Steps stop at the first error and leave whatever is
 * already staged in place.
 */
#include "taluvo/process_manager/scaffold.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/creation/transaction.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/goose_config.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::process_manager {

namespace fs = std::filesystem;
namespace sc = core::silo_creation;
using core::SiloRoutingMode;

namespace {

// For errno 2 on Linux this gives "No such file or directory (os error 2)".
std::string errno_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Dumping through JSON with the replace handler turns bytes that are not valid UTF-8 into U+FFFD;
// the default handler would throw on such a path.
std::string lossy(const fs::path& p) {
  return nlohmann::json(p.native()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Drops the quotes that the dump adds: /srv/a comes back as 8 characters, and substr(1, 6) leaves
// the 6 of the path.
std::string lossy_text(const fs::path& p) {
  const std::string quoted = lossy(p);
  return quoted.substr(1, quoted.size() - 2);  // no escapes needed for the path texts we write
}

// Whole-file write; the stage directory as a whole is what the journal makes durable.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Streams need not set errno, so a zero becomes EIO instead of an error that reads as success.
  if (!out) return std::unexpected(errno_text(errno ? errno : EIO));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may reach the disk only on close, so the stream is tested after it; testing
  // earlier could miss a full disk.
  out.close();
  if (!out) return std::unexpected(errno_text(errno ? errno : EIO));
  return {};
}

// Stores one setting as one file holding exactly the content, with no newline added. The label
// appears only in the error text.
SandboxResult<void> marker(const fs::path& dir, std::string_view name, std::string_view content,
                           std::string_view label) {
  if (auto w = write_whole(dir / name, content); !w)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to write {}: {}", label, w.error())));
  return {};
}

std::string pretty(const nlohmann::ordered_json& doc) {
  return doc.dump(2);
}

// Builds the OpenClaw gateway configuration in memory and writes nothing. Both refusals come
// before any part is assembled. The TaluvoCloud and Ollama routes add a models section; other
// accepted routes leave it out.
SandboxResult<nlohmann::ordered_json> gateway_document(const sc::CreationIntent& intent,
                                                       const fs::path& final_workspace,
                                                       std::uint16_t port,
                                                       const std::optional<std::string>& model) {
  using J = nlohmann::ordered_json;
  const auto route = intent.context.routing_mode;
  if (route == SiloRoutingMode::Omlx)
    return std::unexpected(SandboxError::invalid_request(
        "the omlx inference route is available to Goose silos only; runtime 'openclaw' cannot "
        "use it"));
  // Later code dereferences model under the Ollama route and relies on this check.
  if (route == SiloRoutingMode::Ollama && !model)
    return std::unexpected(SandboxError::config(
        "cannot create an Ollama-routed silo without a model: no installed Ollama model was "
        "resolved"));
  J doc = J::object();
  doc["gateway"] = J{{"mode", "local"},
                     {"bind", "loopback"},
                     {"port", port},
                     {"http", J{{"endpoints", J{{"chatCompletions", J{{"enabled", true}}}}}}}};
  // The final workspace path is recorded, not the stage path, because the agent will run from the
  // published location.
  J defaults = J{{"workspace", lossy_text(final_workspace)}};
  // The prefix must match the provider key used below: a model "llama3" becomes "ollama/llama3".
  if (route == SiloRoutingMode::Ollama) defaults["model"] = J{{"primary", "ollama/" + *model}};
  doc["agents"] = J{{"defaults", defaults}};
  if (route == SiloRoutingMode::TaluvoCloud) {
    // Address and key are written as references to environment variables, so the file does not
    // hold the key's value.
    doc["models"] = J{{"providers", J{{"taluvo-cloud", J{{"api", "openai-completions"},
                                                         {"baseUrl", "env:OPENAI_BASE_URL"},
                                                         {"apiKey", "env:OPENAI_API_KEY"},
                                                         {"models", J::array()}}}}}};
  } else if (route == SiloRoutingMode::Ollama) {
    std::string base = "http://localhost:11434";
    while (base.ends_with('/')) base.pop_back();
    // The provider lists just the resolved model, with the same text as id and name.
    doc["models"] =
        J{{"providers",
           J{{"ollama",
              J{{"baseUrl", base}, {"models", J::array({J{{"id", *model}, {"name", *model}}})}}}}}};
  }
  return doc;
}

// Writes the runtime's files first, then the metadata markers. An empty runtime succeeds without
// creating anything, not even the metadata directory, and prepare_creation depends on that.
SandboxResult<void> prepare(const fs::path& stage_ws, const fs::path& final_ws,
                            const fs::path& stage_md, const sc::CreationIntent& intent,
                            const std::optional<std::string>& model) {
  const std::string& runtime_text = intent.context.runtime;
  if (runtime_text.empty()) return {};
  const auto runtime = core::agent_runtime_from_marker(runtime_text);
  if (!runtime) return std::unexpected(SandboxError::invalid_request("invalid: unknown runtime"));

  // Stays empty for Goose, which therefore gets no trusted-port marker.
  std::optional<std::uint16_t> port;
  if (*runtime == core::AgentRuntime::OpenClaw) {
    auto allocated = allocate_ephemeral_port();
    if (!allocated) return std::unexpected(allocated.error());
    port = *allocated;
    // The document is built before the first write, so a refused route leaves the stage untouched.
    auto gateway = gateway_document(intent, final_ws, *port, model);
    if (!gateway) return std::unexpected(gateway.error());
    // Two files share the name openclaw.json: the one in the workspace root holds just the engine,
    // the one under .home/.openclaw holds the gateway document.
    const nlohmann::ordered_json orchestrator = {{"engine", "host"}};
    if (auto w = atomic_json_write(stage_ws, "openclaw.json", pretty(orchestrator)); !w)
      return std::unexpected(w.error());
    const fs::path home = stage_ws / ".home" / ".openclaw";
    if (auto made = base::files::create_dir_all(home); !made)
      return std::unexpected(SandboxError::io(
          fmt::format("Failed to create .home/.openclaw: {}", made.error().message())));
    if (auto w = atomic_json_write(home, "openclaw.json", pretty(*gateway)); !w)
      return std::unexpected(w.error());
  } else {
    auto config = core::goose_config::GooseConfig::bundled("taluvo");
    // A failure to load the bundled configuration is folded into the same result type as a failure
    // to write it, so the one check below reports either.
    auto seeded = config ? config->materialise(stage_ws)
                         : core::goose_config::GooseResult<void>(std::unexpected(config.error()));
    if (!seeded)
      return std::unexpected(SandboxError::io(
          fmt::format("Failed to seed Goose configuration: {}", seeded.error().to_string())));
  }

  if (auto made = base::files::create_dir_all(stage_md); !made)
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to create silo metadata directory: {}", made.error().message())));
  if (auto m = marker(stage_md, "engine-type", "host", "engine-type marker"); !m) return m;
  if (auto m = marker(stage_md, "routing-mode",
                      routing_mode_marker_text(intent.context.routing_mode), "routing-mode marker");
      !m)
    return m;
  // This must be the same number that went into the gateway document, which is why the port is
  // allocated once and kept.
  if (port)
    if (auto m = marker(stage_md, "trusted-port", std::to_string(*port), "trusted-port marker"); !m)
      return m;
  if (auto m = marker(stage_md, "agent-runtime", core::marker_spelling(*runtime),
                      "agent-runtime marker");
      !m)
    return m;
  if (*runtime == core::AgentRuntime::Goose)
    if (auto recorded = core::goose_config::record_package(stage_md); !recorded)
      return std::unexpected(SandboxError::io(
          fmt::format("Failed to record Goose configuration: {}", recorded.error().to_string())));
  // Recorded whenever a model was passed in, whatever the route.
  if (model)
    if (auto m = marker(stage_md, "inference-model", *model, "inference-model marker"); !m)
      return m;
  // Three states are kept apart: unset leaves no file, while an explicit false writes "false".
  if (intent.request.host_tools)
    if (auto m = marker(stage_md, "host-tools", *intent.request.host_tools ? "true" : "false",
                        "host-tools marker");
        !m)
      return m;
  if (intent.google_workspace) {
    if (auto m = marker(stage_md, "google-workspace", "true", "google-workspace marker"); !m)
      return m;
    // The account is optional and is trimmed at both ends, so "  ops " is stored as "ops".
    if (const auto& account = intent.google_workspace->account) {
      std::string_view trimmed = *account;
      // The cast matters because std::isspace is undefined for negative values, which a plain char
      // above 127 can have.
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
      // An account of blanks alone counts as none; the google-workspace marker written above still
      // stands.
      if (!trimmed.empty())
        if (auto m = marker(stage_md, "google-workspace-account", trimmed,
                            "google-workspace-account marker");
            !m)
          return m;
    }
  }
  // No grants means no file, rather than a file with an empty list.
  if (!intent.grants.empty()) {
    const std::string grants = nlohmann::ordered_json(intent.grants).dump();
    if (auto w = write_whole(stage_md / "grants", grants); !w)
      return std::unexpected(SandboxError::io(w.error()));
  }
  return {};
}

}  // namespace

SandboxResult<void> validate_silo_name(std::string_view name) {
  if (auto ok = core::validate_silo_name(name); !ok)
    return std::unexpected(SandboxError::invalid_request(ok.error().to_string()));
  return {};
}

// Writes a gateway configuration straight into the given silo directory, using a default intent
// and no model. Each call allocates a new port, and no markers are written.
SandboxResult<void> write_loopback_gateway_config(const fs::path& silo) {
  auto port = allocate_ephemeral_port();
  if (!port) return std::unexpected(port.error());
  auto gateway = gateway_document(sc::CreationIntent{}, silo, *port, std::nullopt);
  if (!gateway) return std::unexpected(gateway.error());
  const fs::path home = silo / ".home" / ".openclaw";
  if (auto made = base::files::create_dir_all(home); !made)
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to create .home/.openclaw: {}", made.error().message())));
  return atomic_json_write(home, "openclaw.json", pretty(*gateway));
}

// Lets the kernel pick a free loopback port by binding to port 0 and reading the result back. The
// socket closes on return, so the number is a suggestion and not a reservation.
SandboxResult<std::uint16_t> allocate_ephemeral_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to bind ephemeral port: {}", errno_text(errno))));
  // Owns the descriptor from here on, so the error returns below close it too.
  base::UniqueFd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to bind ephemeral port: {}", errno_text(errno))));
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to read ephemeral port: {}", errno_text(errno))));
  // The address holds the port in network byte order. Port 40000 is 0x9C40; read unconverted on a
  // little-endian machine it would be 0x409C, or 16540.
  return ntohs(addr.sin_port);
}

// Replaces dir/name through a temporary file, so readers see the old or the new content but not a
// partial one. The bytes are not checked to be JSON.
SandboxResult<void> atomic_json_write(const fs::path& dir, std::string_view name,
                                      std::string_view bytes) {
  base::files::AtomicWriteOptions options;
  options.sync_dir = false;
  // The random part keeps two writers of the same target from sharing a temporary file.
  options.temp_name = fmt::format(".{}.{}.tmp", name, base::Uuid::new_v4().simple());
  auto written = base::files::write_file_atomic(dir / name, bytes, options);
  if (written) return {};
  const auto& e = written.error();
  // The failed operation's name selects the message. The order counts: a name containing both
  // "rename" and "write" is reported as a finalize failure, and whatever matches no test is
  // reported as a create failure.
  if (e.operation.find("rename") != std::string::npos)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to finalize {}: {}", name, e.message())));
  if (e.operation == "fsync" || e.operation == "close")
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to sync temp file: {}", e.message())));
  if (e.operation.find("write") != std::string::npos)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to write temp file: {}", e.message())));
  return std::unexpected(
      SandboxError::io(fmt::format("Failed to create temp file: {}", e.message())));
}

// An absent mode is spelled as Unknown, so the marker gets a value either way.
std::string_view routing_mode_marker_text(std::optional<SiloRoutingMode> mode) noexcept {
  return core::marker_spelling(mode.value_or(SiloRoutingMode::Unknown));
}

// Runs the staging step, then records the chosen identity, and flattens errors of either kind to
// plain text.
std::expected<void, std::string> prepare_creation(const fs::path& stage_workspace,
                                                  const fs::path& final_workspace,
                                                  const fs::path& stage_metadata,
                                                  const sc::CreationIntent& intent,
                                                  const std::optional<std::string>& model) {
  if (auto done = prepare(stage_workspace, final_workspace, stage_metadata, intent, model); !done)
    return std::unexpected(done.error().to_string());
  // The runtime test mirrors the early return in prepare: without a runtime there is no metadata
  // directory to commit into.
  if (!intent.context.runtime.empty() && intent.agent) {
    namespace as = core::agent_settings;
    // The update carries the revision read just before it, so it must be read after the markers
    // are staged.
    auto rev = as::revision(stage_metadata);
    if (!rev) return std::unexpected(rev.error());
    as::SettingsUpdate update{*rev, as::SelectIdentity{*intent.agent}, {}};
    if (auto committed = as::commit(stage_metadata, update); !committed)
      return std::unexpected(committed.error());
  }
  return {};
}

// Checks the name and resolves the context before a transaction begins, so bad arguments start
// nothing. Failures up to and including begin are reported as invalid requests, and a failed
// publish as an I/O error.
SandboxResult<void> create_silo_with_grants(const fs::path& workspace_root,
                                            const fs::path& data_dir, const CreateSiloArgs& args) {
  if (auto ok = validate_silo_name(args.name); !ok) return ok;
  if (core::is_reserved_silo_name(args.name))
    return std::unexpected(
        SandboxError::invalid_request(fmt::format("Silo name '{}' is reserved", args.name)));
  auto context = sc::CreationContext::resolve(args.engine, args.runtime, args.routing_mode);
  if (!context) return std::unexpected(SandboxError::invalid_request(context.error()));
  sc::CreationIntent intent;
  intent.request.name = args.name;
  intent.request.engine = args.engine;
  intent.request.runtime = args.runtime;
  intent.request.host_tools = args.host_tools;
  intent.authority = sc::CreationAuthority::Legacy;
  intent.context = std::move(*context);
  intent.google_workspace = args.google_workspace;
  intent.grants = args.grants;
  // The intent is moved away here and must not be used afterwards. The model is not part of it and
  // goes to publish instead.
  auto tx = sc::CreationTransaction::begin(workspace_root, data_dir, std::move(intent),
                                           std::make_shared<ProcessScaffold>());
  if (!tx) return std::unexpected(SandboxError::invalid_request(tx.error()));
  if (auto published = tx->publish(args.model); !published)
    return std::unexpected(SandboxError::io(published.error()));
  return {};
}

}  // namespace taluvo::process_manager
