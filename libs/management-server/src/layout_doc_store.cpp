/*
 * Keeps a versioned JSON document in one file and changes it by read-modify-write. Each store
 * method packs its work into a job that owns copies of the paths and shares the mutex and warning
 * flag, and `run_job` runs it through `base::blocking`. Writes go through `write_next`, which
 * takes the mutex, then the lock file, loads the document, applies the change and stores it one
 * version higher. `put` replaces the value if the caller's version still matches, while the other
 * writers go through `modify` and edit whatever is stored. A load that finds no document tries to
 * import one from the older docs file.
 */
#include "taluvo/management_server/layout_doc_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "taluvo/base/log.hpp"

namespace taluvo::management_server {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "management_server::management_server::layout_doc_store";

// A path ending in a slash has an empty filename; the fallback keeps the lock and temporary names
// built from this usable.
std::string file_name_of(const fs::path& path) {
  auto name = path.filename().string();
  if (name.empty()) return "layout-doc.json";
  return name;
}

// `action` is put into "could not {} layout document", so it has to be a verb phrase that fits
// there, such as "create the directory of".
LayoutDocError io_error(std::string action, const fs::path& path, std::string detail) {
  LayoutDocError e;
  e.kind = LayoutDocError::Kind::Io;
  e.action = std::move(action);
  e.path = path;
  e.detail = std::move(detail);
  return e;
}

std::string os_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Tells apart the temporary files of one process; the process id in the name does so between
// processes.
std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

std::string LayoutDocError::to_string() const {
  switch (kind) {
    case Kind::Conflict:
      return fmt::format("document \"taluvo-layout\" is at version {}, not {}", stored_version,
                         expected_version);
    case Kind::Corrupt:
      return fmt::format("layout document {} is corrupt: {}", path.string(), detail);
    case Kind::Io:
      return fmt::format("could not {} layout document {}: {}", action, path.string(), detail);
    case Kind::VersionExhausted:
      return "layout document version is exhausted";
  }
  return {};
}

fs::path default_korvo_docs_path(const fs::path& home) {
  return home / ".local/state/korvo-core/taluvo-app/docs.json";
}

// Waits for an exclusive lock between writers, held for as long as the returned object lives. The
// lock is on a sibling file, "/a/.x.json.lock" for "/a/x.json", because flock follows the opened
// file and an atomic write puts a new file in the document's place. An empty path gives a default
// lock and touches no file.
LayoutResult<base::files::FileLock> lock_writers(const fs::path& path) {
  if (path.empty()) return base::files::FileLock{};
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto r = base::files::create_dir_all(dir); !r)
      return std::unexpected(io_error("create the directory of", path, r.error().message()));
  }
  fs::path lock_path = (dir.empty() ? fs::path(".") : dir) / ("." + file_name_of(path) + ".lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("open the lock of", path, os_text(errno)));
  // Blocks until the current holder lets go. A signal can interrupt the wait with EINTR, which is
  // no failure, so it tries again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since `close` may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(io_error("lock", path, os_text(err)));
  }
  // A flock belongs to the open file description, so passing on the same descriptor keeps the lock
  // just obtained.
  auto held = base::files::FileLock::try_lock_fd(base::UniqueFd(fd), lock_path);
  if (!held) return std::unexpected(io_error("lock", path, held.error().message()));
  return std::move(*held);
}

namespace {

// The document file: nullopt when it does not exist.
LayoutResult<std::optional<LayoutDoc>> load_existing(const fs::path& path) {
  auto text = base::files::read_small_file_if_exists(path, 64 * 1024 * 1024);
  if (!text) return std::unexpected(io_error("read", path, text.error().message()));
  // A missing file is a success holding nothing, distinct from a read error. Were the two mixed
  // up, an unreadable document would be taken as absent and could be replaced by a migrated or
  // empty one.
  if (!*text) return std::optional<LayoutDoc>{};
  auto doc = json::read<LayoutDoc>(**text);
  if (!doc) {
    LayoutDocError e;
    e.kind = LayoutDocError::Kind::Corrupt;
    e.path = path;
    e.detail =
        fmt::format("unreadable at line {}, column {}", doc.error().line, doc.error().column);
    return std::unexpected(std::move(e));
  }
  return std::optional<LayoutDoc>(std::move(*doc));
}

}  // namespace

// An existing document wins, and a corrupt one is an error rather than a reason to migrate.
// Trouble with the legacy file only warns and yields an empty document, so it does not block the
// store. The caller must hold the mutex that guards `migration_warned`, and also the writers' lock
// if a migration may happen, because that writes.
LayoutResult<LayoutDoc> load_or_migrate(const fs::path& path, const fs::path& legacy_path,
                                        bool& migration_warned) {
  if (path.empty()) return LayoutDoc{};
  auto existing = load_existing(path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  auto warn = [&](const std::string& why) {
    // After a failed migration there is still no document, so each later load tries again; the
    // flag keeps that from repeating the warning.
    if (migration_warned) return;
    migration_warned = true;
    base::log::warn(kTarget, "layout document not migrated from {}; starting empty: {}",
                    legacy_path.string(), why);
  };
  if (legacy_path.empty()) return LayoutDoc{};
  auto legacy = base::files::read_small_file_if_exists(legacy_path, 64 * 1024 * 1024);
  if (!legacy) {
    warn(legacy.error().message());
    return LayoutDoc{};
  }
  if (!*legacy) return LayoutDoc{};
  auto parsed = json::parse(**legacy);
  if (!parsed) {
    warn(parsed.error().to_string());
    return LayoutDoc{};
  }
  if (!parsed->is_object()) {
    warn("invalid type: expected a map");
    return LayoutDoc{};
  }
  auto it = parsed->find("taluvo-layout");
  // A legacy file without this entry has nothing to migrate, so it gives an empty document with no
  // warning.
  if (it == parsed->end()) return LayoutDoc{};
  auto doc = json::read_value<LayoutDoc>(*it);
  if (!doc) {
    warn(doc.error().to_string());
    return LayoutDoc{};
  }
  // Stored at once with the version it had, so later loads find the new file and no longer consult
  // the legacy one. If storing fails, the load fails too.
  if (auto w = write_doc(path, *doc); !w) return std::unexpected(std::move(w.error()));
  return std::move(*doc);
}

// Encodes before touching the disk, so a value that cannot be encoded leaves the stored document
// as it was. Takes no lock itself; the callers that write hold `lock_writers`.
LayoutResult<void> write_doc(const fs::path& path, const LayoutDoc& doc) {
  auto text = json::try_write(doc);
  if (!text) return std::unexpected(io_error("encode", path, text.error().message));
  if (path.empty()) return std::unexpected(io_error("resolve", path, "empty layout document path"));
  if (auto dir = path.parent_path(); !dir.empty()) {
    if (auto r = base::files::create_dir_all(dir); !r)
      return std::unexpected(io_error("create the directory of", path, r.error().message()));
  }
  base::files::AtomicWriteOptions options;
  options.mode = 0600;
  // For "layout-doc.json" in process 4711 the first write uses ".layout-doc.json.4711.1.tmp".
  options.temp_name = fmt::format(".{}.{}.{}.tmp", file_name_of(path), ::getpid(),
                                  g_write_counter.fetch_add(1) + 1);
  auto w = base::files::write_file_atomic(path, *text, options);
  if (!w) {
    // Picks the verb for the message from the failed step's name. The directory case needs both
    // words and is tested last, so it overrides "replace".
    const auto& op = w.error().operation;
    std::string action = "write";
    if (op.find("rename") != std::string::npos) action = "replace";
    if (op.find("directory") != std::string::npos && op.find("fsync") != std::string::npos)
      action = "sync the directory of";
    return std::unexpected(io_error(std::move(action), path, w.error().message()));
  }
  return {};
}

LayoutDocStore::LayoutDocStore(fs::path path, fs::path korvo_docs_path)
    : path_(std::move(path)),
      korvo_docs_path_(std::move(korvo_docs_path)),
      shared_(std::make_shared<Shared>()) {}

namespace {

// Turns an exception thrown by the job into an Io error, so callers have a single way to see
// failure. `path` refers to the store's own member, so the store must outlive the await.
template <class T, class F>
base::Awaitable<LayoutResult<T>> run_job(const fs::path& path, F job) {
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(io_error("access", path, e.what()));
  }
}

// A read-modify-write under both locks: `change(doc)` refuses with an error, leaves the document
// alone (false) or changes its value (true), which is then stored one version on. Gives the new
// version, or nothing when there was nothing to store.
template <class Shared, class Change>
LayoutResult<std::optional<std::uint64_t>> write_next(Shared& shared, const fs::path& path,
                                                      const fs::path& legacy, Change change) {
  // The mutex is taken before the file lock and, being declared first, is released after it. It
  // orders the threads sharing this store and guards `migration_warned`; the file lock keeps out
  // other processes.
  std::lock_guard lock(shared.mutex);
  if (path.empty()) return std::unexpected(io_error("resolve", path, "empty layout document path"));
  auto held = lock_writers(path);
  if (!held) return std::unexpected(std::move(held.error()));
  // Loaded only once both locks are held, so the version checked by `change` is still the stored
  // one when the write happens.
  auto doc = load_or_migrate(path, legacy, shared.migration_warned);
  if (!doc) return std::unexpected(std::move(doc.error()));
  LayoutResult<bool> changed = change(*doc);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The version stays the same, although the load above may already have written a migrated
  // document.
  if (!*changed) return std::nullopt;
  // One more would wrap to 0, and version numbers already handed out could then match again.
  if (doc->version == UINT64_MAX) {
    LayoutDocError e;
    e.kind = LayoutDocError::Kind::VersionExhausted;
    return std::unexpected(std::move(e));
  }
  LayoutDoc next{std::move(doc->value), doc->version + 1};
  if (auto w = write_doc(path, next); !w) return std::unexpected(std::move(w.error()));
  return next.version;
}

}  // namespace

// With an empty path this gives an empty document, whereas the writing methods refuse one with a
// "resolve" error.
base::Awaitable<LayoutResult<LayoutDoc>> LayoutDocStore::read() {
  auto shared = shared_;
  auto path = path_;
  auto legacy = korvo_docs_path_;
  auto job = [shared, path, legacy]() -> LayoutResult<LayoutDoc> {
    std::lock_guard lock(shared->mutex);
    std::error_code ec;
    // The writers' lock is needed only when the document is absent and a legacy file exists. An
    // ordinary read goes without it, because an atomic write lets a reader see either the old
    // document or the new one.
    bool may_migrate =
        !path.empty() && !fs::exists(path, ec) && !legacy.empty() && fs::exists(legacy, ec);
    if (!may_migrate) return load_or_migrate(path, legacy, shared->migration_warned);
    // A migration writes the document: do it under the writers' lock, as every writer does,
    // so a document another process stored meanwhile is read rather than overwritten.
    auto held = lock_writers(path);
    if (!held) return std::unexpected(std::move(held.error()));
    return load_or_migrate(path, legacy, shared->migration_warned);
  };
  co_return co_await run_job<LayoutDoc>(path_, std::move(job));
}

// Stores `value` only if the stored version equals `expected`. With 5 stored and 5 expected it
// returns 6; with 7 stored it fails with Conflict and leaves the file alone.
base::Awaitable<LayoutResult<std::uint64_t>> LayoutDocStore::put(json::Value value,
                                                                 std::uint64_t expected) {
  auto shared = shared_;
  auto path = path_;
  auto legacy = korvo_docs_path_;
  auto job = [shared, path, legacy, value = std::move(value),
              expected]() mutable -> LayoutResult<std::uint64_t> {
    auto written = write_next(*shared, path, legacy, [&](LayoutDoc& doc) -> LayoutResult<bool> {
      if (doc.version != expected) {
        LayoutDocError e;
        e.kind = LayoutDocError::Kind::Conflict;
        // Hands the caller the current value and version to continue from. Moving the value out is
        // fine because `write_next` stores nothing after an error.
        e.stored_value = std::move(doc.value);
        e.stored_version = doc.version;
        e.expected_version = expected;
        e.path = path;
        return std::unexpected(std::move(e));
      }
      doc.value = std::move(value);
      return true;
    });
    if (!written) return std::unexpected(std::move(written.error()));
    // The change either fails or returns true, so a successful write has a version here.
    return **written;
  };
  co_return co_await run_job<std::uint64_t>(path_, std::move(job));
}

// Applies `change` to whatever version is stored, so it cannot end in a Conflict. True means a new
// version was written. `change` runs with both locks held, so it must not wait on another
// operation of this store.
base::Awaitable<LayoutResult<bool>> LayoutDocStore::modify(
    std::function<bool(json::Value&)> change) {
  auto shared = shared_;
  auto path = path_;
  auto legacy = korvo_docs_path_;
  auto job = [shared, path, legacy, change = std::move(change)]() -> LayoutResult<bool> {
    auto written = write_next(*shared, path, legacy, [&](LayoutDoc& doc) -> LayoutResult<bool> {
      return change(doc.value);
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return written->has_value();
  };
  co_return co_await run_job<bool>(path_, std::move(job));
}

base::Awaitable<LayoutResult<bool>> LayoutDocStore::append_pane_intent(PaneIntent intent) {
  auto intent_value = json::to_value(intent);
  auto change = [intent_value](json::Value& v) {
    // A value that is not an object, such as the null of a fresh document, is replaced by an empty
    // object, and likewise a `paneIntents` that is not an array, so the append has a place to go.
    if (!v.is_object()) v = json::Value::object();
    auto it = v.find("paneIntents");
    if (it == v.end() || !it->is_array()) v["paneIntents"] = json::Value::array();
    auto& list = v["paneIntents"];
    // The list holds at most 64 intents, oldest first. Appending to a full one makes 65, and the
    // first is erased.
    list.push_back(intent_value);
    while (list.size() > 64) list.erase(list.begin());
    return true;
  };
  co_return co_await modify(change);
}

// Takes bare silo names; the rewrite adds the "silos/" prefix itself. The lambda holds copies
// because it runs later, inside the job.
base::Awaitable<LayoutResult<bool>> LayoutDocStore::rename_folder(std::string old_silo,
                                                                  std::string new_silo) {
  auto change = [old_silo, new_silo](json::Value& v) {
    return rewrite_renamed_folder(v, old_silo, new_silo);
  };
  co_return co_await modify(change);
}

base::Awaitable<LayoutResult<bool>> LayoutDocStore::rename_agent(std::string old_agent,
                                                                 std::string new_agent) {
  auto change = [old_agent, new_agent](json::Value& v) {
    return rewrite_renamed_agent(v, old_agent, new_agent);
  };
  co_return co_await modify(change);
}

// Unlike `rename_folder`, this takes the full folder key, prefix included, together with the
// agents whose intents go as well.
base::Awaitable<LayoutResult<bool>> LayoutDocStore::drop_folder_intents(
    std::string folder_key, std::set<std::string> agents) {
  auto change = [folder_key, agents](json::Value& v) {
    return drop_folder_pane_intents(v, folder_key, agents);
  };
  co_return co_await modify(change);
}

// If no intent names the agent, nothing is written and the result is false.
base::Awaitable<LayoutResult<bool>> LayoutDocStore::drop_agent_intents(std::string agent) {
  auto change = [agent](json::Value& v) { return drop_agent_pane_intents(v, agent); };
  co_return co_await modify(change);
}

}  // namespace taluvo::management_server
