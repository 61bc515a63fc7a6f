/*
 * Reads, seeds and interprets the small text files that record a silo's runtime, route, model,
 * port and permissions. A reader derives the silo name from the folder, finds the marker directory
 * for it, then loads a size-limited UTF-8 text and maps it to a value, with its own answer for
 * missing or unknown content. Where a SettingsLookup is passed in, active settings outrank the
 * markers, and a failed lookup yields the restrictive answer without falling back to them.
 * bootstrap_silo_metadata_markers fills in missing records for OpenClaw and System silos. The
 * files are the shared state, so writes go through atomic replacement.
 */
#include "taluvo/orchestrator/markers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "gateway_routes.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "text_helpers.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
using Layout = core::WorkspaceLayout;
namespace log = base::log;
using core::FolderRuntime;

namespace {

// The folder name is the key for looking up a silo's records. A path that ends in a slash has an
// empty filename and so gives none, as does a name that is not UTF-8.
std::optional<std::string> silo_name_of(const fs::path& folder) {
  std::string name = folder.filename().native();
  if (name.empty() || !base::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Independent of the runtime kind, unlike agent_marker_dir_for. A failure is dropped without a log
// line, so callers see just the absence.
std::optional<fs::path> silo_metadata_dir(const fs::path& data_dir, std::string_view silo) {
  auto dir = core::folder_metadata_dir(data_dir, silo);
  if (!dir) return std::nullopt;
  return *dir;
}

// Chooses the marker directory by runtime: the metadata directory for System and OpenClaw, the
// state directory for Local. A plain Folder has none, and a runtime that cannot be resolved is
// logged and treated the same way.
std::optional<fs::path> agent_marker_dir_for(const fs::path& data_dir, std::string_view silo) {
  auto rt = core::resolve_folder_runtime(data_dir, silo);
  if (!rt) {
    log::warn(DISCOVERY_LOG_TARGET, "cannot resolve agent markers for '{}': {}", silo,
              rt.error().to_string());
    return std::nullopt;
  }
  struct V {
    std::optional<fs::path> operator()(const FolderRuntime::System& s) const {
      return s.metadata_dir;
    }
    std::optional<fs::path> operator()(const FolderRuntime::OpenClaw& s) const {
      return s.metadata_dir;
    }
    std::optional<fs::path> operator()(const FolderRuntime::Local& s) const { return s.state_dir; }
    std::optional<fs::path> operator()(const FolderRuntime::Folder&) const { return std::nullopt; }
  };
  return std::visit(V{}, rt->value);
}

std::optional<fs::path> agent_marker_dir(const fs::path& data_dir, const fs::path& folder) {
  auto name = silo_name_of(folder);
  if (!name) return std::nullopt;
  return agent_marker_dir_for(data_dir, *name);
}

// The trimmed content of a marker in the agent marker directory.
std::optional<std::string> read_agent_marker(const fs::path& data_dir, const fs::path& folder,
                                             std::string_view marker) {
  auto dir = agent_marker_dir(data_dir, folder);
  if (!dir) return std::nullopt;
  auto text = read_regular_file_limited(*dir / marker, MARKER_LIMIT);
  if (!text) return std::nullopt;
  return std::string(base::text::trim_unicode(*text));
}

// Counterpart of read_agent_marker for records kept in the metadata directory whatever the
// runtime. For a Local silo the agent markers come from its state directory instead, so choosing
// the wrong reader can look in a different place.
std::optional<std::string> read_metadata_marker(const fs::path& data_dir, const fs::path& folder,
                                                std::string_view marker) {
  auto name = silo_name_of(folder);
  if (!name) return std::nullopt;
  auto dir = silo_metadata_dir(data_dir, *name);
  if (!dir) return std::nullopt;
  auto text = read_regular_file_limited(*dir / marker, MARKER_LIMIT);
  if (!text) return std::nullopt;
  return std::string(base::text::trim_unicode(*text));
}

bool sits_in_silos_folder(const fs::path& folder) {
  fs::path parent = folder.parent_path();
  // The filename test matters for a trailing slash. For the silos folder itself written that way,
  // parent_path() is that same folder, so without the test it would count as one of its own
  // members.
  return !folder.filename().empty() && parent.filename() == Layout::kSilos;
}

// A JSON string document; none when the text is anything else.
std::optional<std::string> json_string(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc || !doc->is_string()) return std::nullopt;
  return doc->get<std::string>();
}

// Exact and case-sensitive, so "True", "1" and an empty text all give none. Callers trim first,
// because a trailing newline would not match either.
std::optional<bool> parse_bool_marker(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Link status; nullopt when it cannot be taken, with the errno in `err`.
std::optional<struct stat> link_status(const fs::path& p, int& err) {
  struct stat st {};
  // lstat reports on the entry itself. Callers depend on that to notice a symbolic link in place
  // of a file or directory.
  if (::lstat(p.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st;
}

bool is_regular_file_nofollow(const fs::path& p) {
  int err = 0;
  auto st = link_status(p, err);
  return st && S_ISREG(st->st_mode);
}

// Absent or a real directory.
bool absent_or_real_dir(const fs::path& p) {
  int err = 0;
  auto st = link_status(p, err);
  // ENOENT alone counts as absent. A permission error, for instance, gives false, because what is
  // there cannot be told.
  if (!st) return err == ENOENT;
  return S_ISDIR(st->st_mode);
}

// Both levels are checked, because a link at either one would move the config out of the silo.
// When .home does not exist, the second check meets ENOENT as well and passes.
bool home_chain_safe(const fs::path& folder) {
  return absent_or_real_dir(folder / ".home") && absent_or_real_dir(folder / ".home" / ".openclaw");
}

std::string route_named_by(const core::agent_settings::SettingsEnvelope& env) {
  return env.overrides.route.value_or(env.default_route);
}

// Settings decide, or none when the markers have to.
enum class Decided { Settings, Error, None };

// `agent-active.json` present (or not checkable) means the agent runs with settings the
// process record cannot vouch for, so the markers must not grant anything.
bool agent_active_blocks(const fs::path& marker_dir) {
  int err = 0;
  auto st = link_status(marker_dir / Layout::kAgentActiveFile, err);
  return st.has_value() || err != ENOENT;
}

// Writes a default marker where none has a value yet. Content already present is kept, even if it
// is not a recognised value, and failures are logged without being returned. A caller that depends
// on the marker has to check afterwards, as bootstrap_silo_metadata_markers does.
void seed_marker(const fs::path& marker, std::string_view content, std::string_view name) {
  fs::path dir = marker.parent_path();
  if (dir.empty()) return;
  int err = 0;
  // When the status cannot be taken for a reason other than absence, the write is still attempted,
  // and its own failure is what gets logged.
  if (auto st = link_status(marker, err)) {
    if (!S_ISREG(st->st_mode)) {
      log::warn(DISCOVERY_LOG_TARGET, "refusing to seed {} marker: {} is not a regular file", name,
                marker.string());
      return;
    }
    // An empty file carries no decision, so it is seeded like a missing one.
    if (st->st_size > 0) return;
  }
  base::files::AtomicWriteOptions options;
  options.mode = 0644;
  options.sync_file = false;  // a marker lost in a crash is seeded again on the next start
  options.sync_dir = false;
  auto written = base::files::write_file_atomic(marker, content, options);
  // The name of the failed operation tells a failed final rename apart from a failure while
  // preparing the temporary file. It affects just the wording of the warning.
  if (!written && written.error().operation.starts_with("rename"))
    log::warn(DISCOVERY_LOG_TARGET, "failed to seed {} marker: {}", name,
              written.error().message());
  else if (!written)
    log::warn(DISCOVERY_LOG_TARGET, "failed to stage {} marker: {}", name,
              written.error().message());
}

// The directory is created first, since a silo without any metadata yet has nowhere to put the
// marker.
void ensure_metadata_marker(const fs::path& data_dir, const fs::path& folder,
                            std::string_view marker, std::string_view content) {
  auto name = silo_name_of(folder);
  if (!name) return;
  auto dir = silo_metadata_dir(data_dir, *name);
  if (!dir) return;
  if (auto made = base::files::create_dir_all(*dir); !made) {
    log::warn(DISCOVERY_LOG_TARGET, "failed to create silo metadata dir for {} marker: {}", marker,
              made.error().to_string());
    return;
  }
  seed_marker(*dir / marker, content, marker);
}

OrchestratorError runtime_error(std::string text) {
  return OrchestratorError::runtime(std::move(text));
}

}  // namespace

// Missing, oversized, unreadable and non-UTF-8 files all collapse into nullopt. A caller that must
// tell absence from the rest has to take the link status first, as read_developer_shell_marker
// does.
std::optional<std::string> read_regular_file_limited(const fs::path& path, std::size_t limit) {
  auto text = base::files::read_small_file(path, limit);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Lookup for callers without active settings. It reports success with an empty optional, which
// sends the readers on to the markers; an error would make them give their restrictive answer
// instead.
SettingsLookup no_active_settings() {
  return [](const fs::path&, std::string_view)
             -> std::expected<std::optional<core::agent_settings::ActiveSettings>, std::string> {
    return std::nullopt;
  };
}

// Missing and unrecognised markers both mean OpenClaw, but just the unrecognised one is logged. An
// empty file belongs to the second group, since its text is present and matches neither name.
core::AgentRuntime read_agent_runtime(const fs::path& data_dir, const fs::path& silo_folder) {
  auto text = read_agent_marker(data_dir, silo_folder, Layout::kAgentRuntimeMarker);
  if (!text) return core::AgentRuntime::OpenClaw;
  if (*text == "openclaw") return core::AgentRuntime::OpenClaw;
  if (*text == "goose") return core::AgentRuntime::Goose;
  log::warn(DISCOVERY_LOG_TARGET, "unrecognised agent-runtime marker value {}; treating as {}",
            base::text::debug_quote(*text), base::text::debug_quote("openclaw"));
  return core::AgentRuntime::OpenClaw;
}

namespace {
bool engine_marker_says_host(const fs::path& data_dir, const fs::path& folder) {
  auto text = read_agent_marker(data_dir, folder, Layout::kEngineTypeMarker);
  if (!text) return false;
  // A marker that is a JSON string is decided right here by exact name. Docker counts as host too,
  // so silos recorded with that engine are handled as host processes.
  if (auto s = json_string(*text)) return *s == "HostProcess" || *s == "Docker";
  // Reached for bare text that is not a JSON string, where a normalised form is compared against
  // several spellings.
  std::string n = detail::ascii_lower_dash(*text);
  return n == "host" || n == "docker" || n == "hostprocess" || n == "host-process";
}
}  // namespace

// Any one of three signs is enough: the engine marker, a resolvable marker directory, or a place
// inside the silos folder. None is returned when all three are missing, and no other engine type
// is ever reported.
std::optional<core::EngineType> read_silo_engine_type(const fs::path& data_dir,
                                                      const fs::path& silo_folder) {
  if (engine_marker_says_host(data_dir, silo_folder) ||
      has_agent_marker_dir(data_dir, silo_folder) || sits_in_silos_folder(silo_folder))
    return core::EngineType::HostProcess;
  return std::nullopt;
}

// Accepts a JSON string with the enum name as well as hand-written spellings, with or without
// quotes. None means the text was not understood, while the word unknown is a valid value that
// yields M::Unknown; callers treat the two differently.
std::optional<core::SiloRoutingMode> parse_routing_mode_marker(std::string_view text) {
  using M = core::SiloRoutingMode;
  // Not a final answer: a JSON string whose content is not an enum name continues below. There
  // "omlx" with its quotes is stripped to omlx and matched against the plain spellings.
  if (auto s = json_string(text)) {
    if (auto m = core::silo_routing_mode_from_name(*s)) return m;
  }
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const std::string n = detail::ascii_lower_dash(text);
  if (n == "taluvo-cloud" || n == "taluvocloud") return M::TaluvoCloud;
  if (n == "direct-anthropic" || n == "directanthropic") return M::DirectAnthropic;
  if (n == "direct-openai" || n == "directopenai") return M::DirectOpenAI;
  if (n == "direct-google" || n == "directgoogle") return M::DirectGoogle;
  if (n == "direct-openrouter" || n == "directopenrouter") return M::DirectOpenRouter;
  if (n == "ollama") return M::Ollama;
  if (n == "omlx") return M::Omlx;
  if (n == "unknown") return M::Unknown;
  return std::nullopt;
}

std::optional<core::SiloRoutingMode> read_routing_mode_marker(const fs::path& data_dir,
                                                              const fs::path& silo_folder) {
  auto text = read_agent_marker(data_dir, silo_folder, Layout::kRoutingModeMarker);
  if (!text) return std::nullopt;
  return parse_routing_mode_marker(*text);
}

// Ranks routes from 6 for TaluvoCloud down to 0 for Unknown. Ollama and Omlx share rank 1, so
// comparing ranks cannot put one of them before the other.
int route_priority(core::SiloRoutingMode mode) noexcept {
  using M = core::SiloRoutingMode;
  switch (mode) {
    case M::TaluvoCloud:
      return 6;
    case M::DirectAnthropic:
      return 5;
    case M::DirectOpenAI:
      return 4;
    case M::DirectGoogle:
      return 3;
    case M::DirectOpenRouter:
      return 2;
    case M::Ollama:
    case M::Omlx:
      return 1;
    case M::Unknown:
      return 0;
  }
  // Covers a value outside the enumerators. The switch has no default, so a compiler can warn when
  // a new route is added without a rank.
  return 0;
}

// Works down a list of sources: active settings, then the routing marker, then the gateway config.
// The last is used just for folders that are neither managed nor inside the silos folder;
// cloud_api_host matters in that step alone.
core::SiloRoutingMode silo_routing_mode(const fs::path& data_dir, const fs::path& silo_folder,
                                        const SettingsLookup& settings,
                                        std::string_view cloud_api_host) {
  using M = core::SiloRoutingMode;
  if (auto name = silo_name_of(silo_folder)) {
    auto found = settings(data_dir, *name);
    // Answers Unknown without looking at the markers, because they may contradict the settings
    // that could not be read.
    if (!found) {
      log::warn(DISCOVERY_LOG_TARGET, "invalid active agent settings: {}", found.error());
      return M::Unknown;
    }
    // Once settings exist they decide alone. A route they spell in an unknown way becomes Unknown
    // and does not fall back to the marker.
    if (*found)
      return parse_routing_mode_marker(route_named_by((*found)->snapshot)).value_or(M::Unknown);
  }
  if (auto marker = read_routing_mode_marker(data_dir, silo_folder)) return *marker;
  // A managed silo should have its route on record. When the marker is missing or unreadable, the
  // route is reported as Unknown, not guessed from a config file in the silo.
  if (has_agent_marker_dir(data_dir, silo_folder)) return M::Unknown;
  if (sits_in_silos_folder(silo_folder)) return M::Unknown;
  return detail::route_from_gateway_config(silo_folder, cloud_api_host);
}

// Enforcement is the default for missing, empty and unrecognised markers. The exact text "off" is
// the single value that disables it, so a typo cannot.
core::SandboxPosture read_sandbox_posture(const fs::path& data_dir, const fs::path& silo_folder) {
  auto text = read_metadata_marker(data_dir, silo_folder, Layout::kSandboxPostureMarker);
  if (!text) return core::SandboxPosture::Enforce;
  if (*text == "off") return core::SandboxPosture::Off;
  if (*text != "enforce")
    log::warn(DISCOVERY_LOG_TARGET,
              "unrecognised sandbox-posture marker value {}; treating as 'enforce'",
              base::text::debug_quote(*text));
  return core::SandboxPosture::Enforce;
}

// Delegation has to be granted explicitly, by an override in the active settings or by a marker
// that says true. Each other outcome, including a failed lookup and an override that is not set,
// gives false.
bool read_may_delegate_marker(const fs::path& data_dir, const fs::path& silo_folder,
                              const SettingsLookup& settings) {
  auto name = silo_name_of(silo_folder);
  if (name) {
    auto found = settings(data_dir, *name);
    if (!found) {
      log::warn(DISCOVERY_LOG_TARGET, "invalid active agent settings: {}", found.error());
      return false;
    }
    if (*found) return (*found)->snapshot.overrides.may_delegate.value_or(false);
    auto dir = agent_marker_dir_for(data_dir, *name);
    // Must come before the marker is read: while agent-active.json is present or cannot be
    // checked, even a marker that says true grants nothing.
    if (!dir || agent_active_blocks(*dir)) return false;
    auto text = read_regular_file_limited(*dir / Layout::kMayDelegateMarker, MARKER_LIMIT);
    if (!text) return false;
    auto v = parse_bool_marker(base::text::trim_unicode(*text));
    if (!v) {
      log::warn(DISCOVERY_LOG_TARGET,
                "unrecognised may-delegate marker value {}; refusing delegation",
                base::text::debug_quote(base::text::trim_unicode(*text)));
      return false;
    }
    return *v;
  }
  return false;
}

// The default differs from read_may_delegate_marker: with no settings and no marker file the shell
// is on. A failure along the way switches it off, so absence has to be told apart from a file that
// cannot be read.
bool read_developer_shell_marker(const fs::path& data_dir, const fs::path& silo_folder,
                                 const SettingsLookup& settings) {
  auto name = silo_name_of(silo_folder);
  if (!name) {
    log::warn(DISCOVERY_LOG_TARGET, "cannot resolve developer-shell metadata; disabling shell");
    return false;
  }
  auto found = settings(data_dir, *name);
  if (!found) {
    log::warn(DISCOVERY_LOG_TARGET, "invalid active agent settings: {}", found.error());
    return false;
  }
  if (*found) return (*found)->snapshot.overrides.developer_shell.value_or(true);
  auto dir = agent_marker_dir_for(data_dir, *name);
  if (!dir || agent_active_blocks(*dir)) return false;
  const fs::path marker = *dir / "developer-shell";
  int err = 0;
  // ENOENT alone means that nobody set the marker. read_regular_file_limited returns nullopt for
  // absent and unreadable files alike, so without this test one of the two would get the wrong
  // answer.
  if (!link_status(marker, err) && err == ENOENT) return true;
  auto text = read_regular_file_limited(marker, MARKER_LIMIT);
  if (!text) {
    log::warn(DISCOVERY_LOG_TARGET, "cannot read developer-shell marker {}; disabling shell",
              marker.string());
    return false;
  }
  std::string_view v = base::text::trim_unicode(*text);
  if (v == "on") return true;
  // Both "off" and unknown text end in false; the test just limits the warning to the unknown
  // kind.
  if (v != "off")
    log::warn(DISCOVERY_LOG_TARGET, "unrecognised developer-shell marker value {}; disabling shell",
              base::text::debug_quote(v));
  return false;
}

std::optional<std::string> read_inference_model_marker(const fs::path& data_dir,
                                                       const fs::path& silo_folder,
                                                       const SettingsLookup& settings) {
  if (auto name = silo_name_of(silo_folder)) {
    auto found = settings(data_dir, *name);
    if (!found) {
      log::warn(DISCOVERY_LOG_TARGET, "invalid active agent settings: {}", found.error());
      return std::nullopt;
    }
    // Returned even when the settings carry no model. The marker is then not consulted, so a stale
    // one cannot fill the gap.
    if (*found) return (*found)->snapshot.model();
  }
  auto text = read_agent_marker(data_dir, silo_folder, Layout::kInferenceModelMarker);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Three-valued result: true, false, or none for a missing, blank or unrecognised marker. Callers
// that must tell a bad marker from a missing one use read_host_tools_marker_state.
std::optional<bool> read_host_tools_marker(const fs::path& data_dir, const fs::path& silo_folder) {
  auto text = read_agent_marker(data_dir, silo_folder, Layout::kHostToolsMarker);
  if (!text || text->empty()) return std::nullopt;
  auto v = parse_bool_marker(*text);
  if (!v)
    log::warn(DISCOVERY_LOG_TARGET, "unrecognised host-tools marker value {}; treating as absent",
              base::text::debug_quote(*text));
  return v;
}

// Looks at the same marker as read_host_tools_marker but keeps the reasons apart. Absent is
// reported just when lstat says ENOENT; an empty file, which the other reader treats as none, is
// Invalid here, and so is a folder without a runtime.
HostToolsMarkerState read_host_tools_marker_state(const fs::path& data_dir,
                                                  const fs::path& silo_folder) {
  auto name = silo_name_of(silo_folder);
  if (!name) return HostToolsMarkerState::Invalid;
  auto rt = core::resolve_folder_runtime(data_dir, *name);
  if (!rt) return HostToolsMarkerState::Invalid;
  std::optional<fs::path> dir;
  // At most one of these matches. A plain Folder matches none and leaves the optional empty, which
  // the test below turns into Invalid.
  if (auto* s = std::get_if<FolderRuntime::System>(&rt->value)) dir = s->metadata_dir;
  if (auto* s = std::get_if<FolderRuntime::OpenClaw>(&rt->value)) dir = s->metadata_dir;
  if (auto* s = std::get_if<FolderRuntime::Local>(&rt->value)) dir = s->state_dir;
  if (!dir) return HostToolsMarkerState::Invalid;
  const fs::path marker = *dir / Layout::kHostToolsMarker;
  int err = 0;
  if (!link_status(marker, err)) {
    return err == ENOENT ? HostToolsMarkerState::Absent : HostToolsMarkerState::Invalid;
  }
  auto text = read_regular_file_limited(marker, MARKER_LIMIT);
  if (!text) return HostToolsMarkerState::Invalid;
  std::string_view v = base::text::trim_unicode(*text);
  if (v == "true") return HostToolsMarkerState::Enabled;
  if (v == "false") return HostToolsMarkerState::Disabled;
  return HostToolsMarkerState::Invalid;
}

// Read from the metadata directory, so the opt-in is found there for Local silos too. An
// unrecognised value is logged and counts as absent, which leaves the default to the caller.
std::optional<bool> read_google_workspace_marker(const fs::path& data_dir,
                                                 const fs::path& silo_folder) {
  auto text = read_metadata_marker(data_dir, silo_folder, "google-workspace");
  if (!text || text->empty()) return std::nullopt;
  auto v = parse_bool_marker(*text);
  if (!v)
    log::warn(DISCOVERY_LOG_TARGET,
              "unrecognised google-workspace marker value {}; treating as absent",
              base::text::debug_quote(*text));
  return v;
}

std::optional<std::string> read_google_workspace_account_marker(const fs::path& data_dir,
                                                                const fs::path& silo_folder) {
  // The text is returned trimmed and otherwise unchecked; whether it names a usable account is for
  // the caller to find out.
  auto text = read_metadata_marker(data_dir, silo_folder, Layout::kGoogleWorkspaceAccountMarker);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Accepts a decimal port from 1 to 65535 with one optional leading plus sign, so "+8080" gives
// 8080. Signs elsewhere, spaces and other characters give none, and callers trim beforehand.
std::optional<std::uint16_t> parse_trusted_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five digits are enough for 65535. The limit also keeps the sum at 99999 or less, so the loop
  // cannot overflow. Leading zeros count towards it: "00080" gives 80, while "000080" is rejected.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Tested before narrowing, since 65536 would become 0 in sixteen bits.
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> read_trusted_port_marker(const fs::path& data_dir,
                                                      const fs::path& silo_folder) {
  auto text = read_agent_marker(data_dir, silo_folder, Layout::kTrustedPortMarker);
  if (!text) return std::nullopt;
  return parse_trusted_port(*text);
}

bool silo_has_runtime(const fs::path& data_dir, const fs::path& silo_folder) {
  auto name = silo_name_of(silo_folder);
  if (!name) return false;
  auto rt = core::resolve_folder_runtime(data_dir, *name);
  if (!rt) {
    log::warn(DISCOVERY_LOG_TARGET, "cannot resolve runtime for '{}': {}", *name,
              rt.error().to_string());
    // An I/O error says nothing about whether a runtime exists, so the silo is reported as having
    // one. Other resolver errors count as having none.
    return rt.error().kind == core::AgentStateError::Kind::Io;
  }
  return !std::holds_alternative<FolderRuntime::Folder>(rt->value);
}

bool has_agent_marker_dir(const fs::path& data_dir, const fs::path& silo_folder) {
  return agent_marker_dir(data_dir, silo_folder).has_value();
}

// Chooses between the config under .home/.openclaw and one directly in the silo folder. The first
// wins when it exists or when neither does. The second is used when it is the sole one present, or
// when the .home chain contains something other than real directories.
fs::path gateway_config_path(const fs::path& silo_folder) {
  const fs::path a = silo_folder / ".home" / ".openclaw" / "openclaw.json";
  const fs::path b = silo_folder / "openclaw.json";
  const bool safe = home_chain_safe(silo_folder);
  if (safe && (is_regular_file_nofollow(a) || !is_regular_file_nofollow(b))) return a;
  return b;
}

// Stricter than gateway_config_path: there is one location, and a .home chain that fails the check
// gives none instead of the file in the silo folder. The file itself need not exist.
std::optional<fs::path> host_process_gateway_config_path(const fs::path& silo_folder) {
  if (!home_chain_safe(silo_folder)) return std::nullopt;
  return silo_folder / ".home" / ".openclaw" / "openclaw.json";
}

// Missing config, missing key, wrong type and out-of-range number all give none, so a caller
// cannot tell them apart.
std::optional<std::uint16_t> read_gateway_port(const fs::path& silo_folder) {
  auto doc = detail::read_gateway_config(silo_folder);
  if (!doc) return std::nullopt;
  const auto ptr = nlohmann::ordered_json::json_pointer("/gateway/port");
  if (!doc->contains(ptr)) return std::nullopt;
  const auto& v = (*doc)[ptr];
  // A port written as a string or with a fraction is refused here and not converted.
  if (!v.is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, and each is read in its own type.
  // The range is tested before the cast because 65537 would otherwise wrap to 1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u >= 1 && u <= 65535) return static_cast<std::uint16_t>(u);
    return std::nullopt;
  }
  auto s = v.get<std::int64_t>();
  if (s >= 1 && s <= 65535) return static_cast<std::uint16_t>(s);
  return std::nullopt;
}

void ensure_agent_runtime_marker(const fs::path& data_dir, const fs::path& silo_folder) {
  ensure_metadata_marker(data_dir, silo_folder, Layout::kAgentRuntimeMarker, "openclaw");
}

void ensure_sandbox_posture_marker(const fs::path& data_dir, const fs::path& silo_folder) {
  ensure_metadata_marker(data_dir, silo_folder, Layout::kSandboxPostureMarker, "enforce");
}

// Completes the engine, routing and port markers of a silo, and adopts a plain folder that already
// has an OpenClaw config. It can be run repeatedly: a silo with all three records is left
// untouched, and one interrupted halfway is completed on the next call.
std::expected<void, OrchestratorError> bootstrap_silo_metadata_markers(
    const fs::path& data_dir, const fs::path& silo_folder) {
  auto name = silo_name_of(silo_folder);
  if (!name) return {};
  // Two levels up from /w/silos/alpha is /w, the workspace. The creation journal is consulted
  // before the runtime is resolved, so an error from it ends the call before any marker is
  // written.
  if (const fs::path workspace = silo_folder.parent_path().parent_path(); !workspace.empty()) {
    if (auto ready = core::silo_creation::journal::ensure_ready(workspace, data_dir, *name); !ready)
      return std::unexpected(runtime_error(ready.error()));
  }
  auto rt = core::resolve_folder_runtime(data_dir, *name);
  if (!rt) return std::unexpected(runtime_error(rt.error().to_string()));
  // Local silos are left alone here; their port marker is handled by prepare_runtime_markers.
  if (std::holds_alternative<FolderRuntime::Local>(rt->value)) return {};
  if (std::holds_alternative<FolderRuntime::Folder>(rt->value)) {
    auto config = host_process_gateway_config_path(silo_folder);
    if (!config || !is_regular_file_nofollow(*config)) return {};
    auto meta = silo_metadata_dir(data_dir, *name);
    if (!meta) return {};
    int err = 0;
    // Adoption needs the runtime marker to be plainly absent. An existing entry of any type, or a
    // status that cannot be taken, leaves the folder as it is.
    if (link_status(*meta / Layout::kAgentRuntimeMarker, err) || err != ENOENT) return {};
    ensure_agent_runtime_marker(data_dir, silo_folder);
    // The seeding step logs its failures and returns nothing, so resolving again is the way to
    // learn whether the folder now counts as OpenClaw.
    auto again = core::resolve_folder_runtime(data_dir, *name);
    if (!again || !std::holds_alternative<FolderRuntime::OpenClaw>(again->value))
      return std::unexpected(runtime_error("cannot seed OpenClaw runtime"));
  }

  const bool host = engine_marker_says_host(data_dir, silo_folder);
  const auto recorded_mode = read_routing_mode_marker(data_dir, silo_folder);
  const auto recorded_port = read_trusted_port_marker(data_dir, silo_folder);
  core::SiloRoutingMode mode = recorded_mode.value_or(core::SiloRoutingMode::Unknown);
  std::optional<std::uint16_t> port;
  // With host and a route on record, a recorded port means nothing is left to do, and otherwise
  // the port comes from the gateway config. Example: host, ollama and no port marker, with a
  // config that says 18800, rewrites the first two unchanged and adds 18800.
  if (host && recorded_mode) {
    if (recorded_port) return {};
    port = read_gateway_port(silo_folder);
  } else {
    // The record outranks the gateway config, so a config edited later does not change a port that
    // was already assigned.
    port = recorded_port ? recorded_port : read_gateway_port(silo_folder);
  }

  // Resolved afresh because the earlier result still says Folder when the silo was adopted a
  // moment ago, and Folder has no marker directory.
  auto rt2 = core::resolve_folder_runtime(data_dir, *name);
  if (!rt2) return std::unexpected(runtime_error(rt2.error().to_string()));
  std::optional<fs::path> dir;
  if (auto* s = std::get_if<FolderRuntime::System>(&rt2->value)) dir = s->metadata_dir;
  if (auto* s = std::get_if<FolderRuntime::OpenClaw>(&rt2->value)) dir = s->metadata_dir;
  if (auto* s = std::get_if<FolderRuntime::Local>(&rt2->value)) dir = s->state_dir;
  if (!dir) return std::unexpected(runtime_error(fmt::format("no runtime for '{}'", *name)));
  if (auto made = base::files::create_dir_all(*dir); !made)
    return std::unexpected(runtime_error(
        fmt::format("failed to create silo metadata dir: {}", made.error().to_string())));

  // Written atomically so that a concurrent reader sees the old or the new value, never a
  // half-written one, and a symbolic link in place of a marker is replaced, not followed.
  auto write = [&](std::string_view marker,
                   std::string_view content) -> std::expected<void, OrchestratorError> {
    if (auto w = base::files::write_file_atomic(*dir / marker, content); !w)
      return std::unexpected(runtime_error(
          fmt::format("failed to write {} marker: {}", marker, w.error().to_string())));
    return {};
  };
  // An error stops at the marker that failed. The early return above needs all three records, so a
  // partial set does not pass for a finished one.
  if (auto w = write(Layout::kEngineTypeMarker, "host"); !w) return w;
  if (auto w = write(Layout::kRoutingModeMarker, core::marker_spelling(mode)); !w) return w;
  // No port was found in either place, so no marker is written. The next call then looks in the
  // gateway config again.
  if (port) {
    const std::string text = std::to_string(*port);
    if (auto w = write(Layout::kTrustedPortMarker, text); !w) return w;
  }
  return {};
}

// Turns a silo name into its folder path, or refuses it. A folder that does not exist yet is a
// valid answer, so that creation can use the result; callers must not take success as proof that
// the folder is there.
std::expected<fs::path, OrchestratorError> resolve_silo_path(const fs::path& workspace_dir,
                                                             std::string_view silo) {
  if (!core::validate_silo_name(silo))
    return std::unexpected(
        runtime_error(fmt::format("invalid silo_id: {}", base::text::debug_quote(silo))));
  const fs::path silos = Layout::silos(workspace_dir);
  const fs::path path = silos / silo;
  int err = 0;
  auto st = link_status(path, err);
  if (!st) {
    if (err == ENOENT) return path;  // not created yet
    return std::unexpected(runtime_error(
        fmt::format("failed to stat silo path: {}", std::generic_category().message(err))));
  }
  // Checked before following the link, so a dangling link is refused rather than resolved.
  if (S_ISLNK(st->st_mode))
    return std::unexpected(runtime_error("silo path must not be a symlink"));
  std::error_code ec;
  // Both sides are made canonical because the workspace itself may be reached through a link. If
  // /w links to /data/w, the folder and its parent both resolve below /data/w and still match.
  const fs::path canon_silos = fs::canonical(silos, ec);
  if (ec)
    return std::unexpected(
        runtime_error(fmt::format("failed to canonicalize workspace: {}", ec.message())));
  const fs::path canon = fs::canonical(path, ec);
  if (ec)
    return std::unexpected(
        runtime_error(fmt::format("failed to canonicalize silo: {}", ec.message())));
  if (canon.parent_path() != canon_silos)
    return std::unexpected(runtime_error("silo path escapes workspace boundary"));
  // Returns the path as it was built, not the canonical one, so an existing silo and one not yet
  // created are spelled the same way.
  return path;
}

}  // namespace taluvo::orchestrator
