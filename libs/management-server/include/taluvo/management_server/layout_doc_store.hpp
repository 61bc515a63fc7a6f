#pragma once

// The web UI's layout document: one versioned JSON value in `layout-doc.json`, writers ordered
// by an in-process lock and a lock file beside it, every write atomic, migrated once from the
// terminal-session daemon's old document store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "taluvo/base/async.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::management_server {

struct LayoutDoc {
  base::json::Value value;  // null when absent
  std::uint64_t version = 0;
};

struct PaneIntent {
  std::string id;
  std::string folder;
  std::string agent;
  std::string terminal_id;
  std::string parent;
  std::optional<std::string> parent_terminal_id;
  std::string placement;  // "right", "below" or "tab"
  std::uint64_t created_at_ms = 0;
};

struct LayoutDocError {
  enum class Kind { Conflict, Corrupt, Io, VersionExhausted };
  Kind kind = Kind::Io;
  // Conflict: the stored document and the version the writer expected.
  base::json::Value stored_value;
  std::uint64_t stored_version = 0;
  std::uint64_t expected_version = 0;
  std::filesystem::path path;
  std::string detail;  // Corrupt: "unreadable at line L, column C"; Io: the error's text
  std::string action;  // Io: "read", "write", ...

  std::string to_string() const;
};

template <class T>
using LayoutResult = std::expected<T, LayoutDocError>;

class LayoutDocStore {
 public:
  // An empty path is the placeholder store: it reads empty and refuses writes.
  LayoutDocStore(std::filesystem::path path, std::filesystem::path korvo_docs_path);

  const std::filesystem::path& path() const { return path_; }

  base::Awaitable<LayoutResult<LayoutDoc>> read();
  base::Awaitable<LayoutResult<std::uint64_t>> put(base::json::Value value,
                                                   std::uint64_t expected_version);
  base::Awaitable<LayoutResult<bool>> append_pane_intent(PaneIntent intent);
  base::Awaitable<LayoutResult<bool>> rename_folder(std::string old_silo, std::string new_silo);
  base::Awaitable<LayoutResult<bool>> rename_agent(std::string old_agent, std::string new_agent);
  base::Awaitable<LayoutResult<bool>> drop_folder_intents(std::string folder_key,
                                                          std::set<std::string> agents);
  base::Awaitable<LayoutResult<bool>> drop_agent_intents(std::string agent);

 private:
  struct Shared {
    std::mutex mutex;  // the store lock: orders every operation of this process
    bool migration_warned = false;
  };
  // Runs a read-modify-write under both locks; `change` returns whether it changed the value.
  base::Awaitable<LayoutResult<bool>> modify(std::function<bool(base::json::Value&)> change);

  std::filesystem::path path_;
  std::filesystem::path korvo_docs_path_;
  std::shared_ptr<Shared> shared_;
};

// Synchronous pieces, run on a blocking thread.
LayoutResult<base::files::FileLock> lock_writers(const std::filesystem::path& path);
LayoutResult<LayoutDoc> load_or_migrate(const std::filesystem::path& path,
                                        const std::filesystem::path& legacy_path,
                                        bool& migration_warned);
LayoutResult<void> write_doc(const std::filesystem::path& path, const LayoutDoc& doc);
std::filesystem::path default_korvo_docs_path(const std::filesystem::path& home);

// The pure rewrites applied when silos or agents are renamed or removed; each returns whether it
// changed the value.
bool rewrite_renamed_agent(base::json::Value& value, std::string_view old_name,
                           std::string_view new_name);
bool rewrite_renamed_folder(base::json::Value& value, std::string_view old_silo,
                            std::string_view new_silo);
bool drop_agent_pane_intents(base::json::Value& value, std::string_view agent);
bool drop_folder_pane_intents(base::json::Value& value, std::string_view folder_key,
                              const std::set<std::string>& agents);

}  // namespace taluvo::management_server

namespace taluvo::base::json {
template <>
struct Record<management_server::LayoutDoc> {
  using R = management_server::LayoutDoc;
  static constexpr std::string_view expecting = "struct LayoutDoc";
  static constexpr auto fields =
      std::tuple{field("value", &R::value), field("version", &R::version)};
};
template <>
struct Record<management_server::PaneIntent> {
  using R = management_server::PaneIntent;
  static constexpr std::string_view expecting = "struct PaneIntent";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),
                 field("folder", &R::folder),
                 field("agent", &R::agent),
                 field("terminal_id", &R::terminal_id),
                 field("parent", &R::parent),
                 field("parent_terminal_id", &R::parent_terminal_id, write_null),
                 field("placement", &R::placement),
                 field("created_at_ms", &R::created_at_ms)};
};
}  // namespace taluvo::base::json
