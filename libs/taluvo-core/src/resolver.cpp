/*
 * Works out what kind of runtime a silo folder belongs to, and from that its settings directory
 * and its local agent's name. The agent store is consulted first, through local_agent_state_dir,
 * and the agent-runtime marker file only when no record claims the silo. list_local_silos applies
 * the same record test to every stored agent, so both agree on what is Local. Failures travel up
 * as AgentStateError, with corrupt data kept apart from plain I/O errors.
 */
#include "taluvo/core/records/resolver.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "core_detail.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

namespace {

using Err = AgentStateError;

std::expected<StoreDocument, Err> read_store_or_corrupt(const fs::path& workspace) {
  auto doc = read_store_sync(workspace);
  if (doc) return std::move(*doc);
  const IoError& e = doc.error();
  // ELOOP is what opening a symbolic link without following it yields, so a linked store file is
  // reported as corrupt, just like one with bad contents. Other failures keep their I/O kind.
  if (e.os_code() == ELOOP || e.kind() == IoErrorKind::InvalidData)
    return std::unexpected(Err::corrupt(workspace / STORE_FILE_NAME, e.to_string()));
  return std::unexpected(Err::from_io(e));
}

// The record's state directory when it is the silo's Local agent.
std::expected<std::optional<fs::path>, Err> local_agent_state_dir(const fs::path& workspace,
                                                                  std::string_view silo,
                                                                  const HarnessAgentRecord& r) {
  if (r.harness != TerminalProgram::Goose) return std::optional<fs::path>{};
  const fs::path folder(r.folder);
  const fs::path parent = folder.parent_path();
  // The folder must be named after the silo and sit directly in the silos directory. Records for
  // other silos leave here, before their view is read, so a broken one among them cannot fail the
  // lookup of this silo.
  if (parent.filename() != WorkspaceLayout::kSilos || folder.filename().native() != silo)
    return std::optional<fs::path>{};
  auto view = read_agent_view(workspace, parent, r);
  if (!view) return std::unexpected(std::move(view.error()));
  // A record without a view does not make the silo Local; the caller goes on to the next one.
  if (!*view) return std::optional<fs::path>{};
  return agent_state_dir(workspace, parent, r);
}

}  // namespace

// A plain Folder runtime has no settings directory, so callers must handle an empty result.
std::optional<fs::path> runtime_settings_dir(const FolderRuntime& runtime) {
  if (const auto* s = std::get_if<FolderRuntime::System>(&runtime.value)) return s->metadata_dir;
  if (const auto* l = std::get_if<FolderRuntime::Local>(&runtime.value)) return l->state_dir;
  if (const auto* o = std::get_if<FolderRuntime::OpenClaw>(&runtime.value)) return o->metadata_dir;
  return std::nullopt;
}

std::expected<FolderRuntime, AgentStateError> resolve_folder_runtime(const fs::path& workspace,
                                                                     std::string_view silo) {
  auto meta = folder_metadata_dir(workspace, silo);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Reserved names are settled before the store is read, so they resolve even when the store is
  // corrupt.
  if (is_reserved_silo_name(silo)) return FolderRuntime{FolderRuntime::System{*meta}};
  auto doc = read_store_or_corrupt(workspace);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The first matching record wins. An error from a record that names this silo ends the lookup
  // instead of falling through to the marker.
  for (const auto& r : doc->agents) {
    auto dir = local_agent_state_dir(workspace, silo, r);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (*dir) return FolderRuntime{FolderRuntime::Local{r, **dir}};
  }
  auto marker = read_bounded_regular_file(*meta / "agent-runtime", AGENT_RUNTIME_MARKER_LIMIT);
  if (!marker) {
    const IoError& e = marker.error();
    // An unusable marker means a plain folder, not a failure.
    if (e.os_code() == ELOOP || e.kind() == IoErrorKind::InvalidData)
      return FolderRuntime{FolderRuntime::Folder{}};
    return std::unexpected(Err::from_io(e));
  }
  // An absent marker or one that is not UTF-8 also means a plain folder.
  if (!*marker || !base::text::is_valid_utf8(**marker))
    return FolderRuntime{FolderRuntime::Folder{}};
  // Only "openclaw" is recognised here. A "goose" marker without a matching record still gives
  // Folder, since Local comes from the store alone.
  if (base::text::trim_unicode(**marker) == "openclaw")
    return FolderRuntime{FolderRuntime::OpenClaw{*meta}};
  return FolderRuntime{FolderRuntime::Folder{}};
}

std::expected<std::vector<std::pair<std::string, fs::path>>, AgentStateError> list_local_silos(
    const fs::path& workspace) {
  auto doc = read_store_or_corrupt(workspace);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<std::pair<std::string, fs::path>> out;
  std::set<std::string> seen;
  for (const auto& r : doc->agents) {
    const fs::path folder(r.folder);
    std::string name = folder.filename().native();
    // Reserved names are skipped because resolve_folder_runtime answers System for them whatever
    // the store says.
    if (name.empty() || !base::text::is_valid_utf8(name) || is_reserved_silo_name(name)) continue;
    auto dir = local_agent_state_dir(workspace, name, r);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The name is marked as seen only once a directory was found, so a record that is not Local
    // does not hide a later one for the same silo. Of several Local records, the first is kept.
    if (*dir && seen.insert(name).second) out.emplace_back(name, **dir);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string default_local_name(std::span<const HarnessAgentRecord> agents) {
  auto taken = [&](std::string_view n) {
    return std::any_of(agents.begin(), agents.end(), [&](const auto& r) { return r.name == n; });
  };
  if (!taken("local")) return "local";
  // With "local" and "local-1" taken this returns "local-2". The loop ends because the list is
  // finite, at the latest one number past its length.
  for (std::size_t n = 1;; ++n) {
    std::string candidate = "local-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

std::expected<std::string, AgentStateError> try_local_agent_name(const fs::path& workspace,
                                                                 std::string_view silo) {
  // An empty workspace skips the store altogether. The same "local" is returned below for silos
  // that resolve but are not Local, so the name does not prove that such an agent exists.
  if (workspace.empty()) return std::string("local");
  auto runtime = resolve_folder_runtime(workspace, silo);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  if (auto* local = std::get_if<FolderRuntime::Local>(&runtime->value)) return local->record.name;
  return std::string("local");
}

}  // namespace taluvo::core
