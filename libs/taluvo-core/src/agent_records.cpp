#include "taluvo/core/records/agent_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core_detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, IoError> read_bounded_regular_file(const fs::path& path,
                                                                             std::size_t limit) {
  auto r = base::files::read_small_file_if_exists(path, limit);
  if (r) return std::move(*r);
  using K = base::files::FileErrorKind;
  const auto& e = r.error();
  switch (e.kind) {
    case K::NotRegular:
    case K::TooLarge:
      return std::unexpected(IoError::invalid_data("not a bounded regular file"));
    case K::GrewPastLimit:
      return std::unexpected(IoError::invalid_data("file exceeds size limit"));
    default:
      return std::unexpected(IoError::from_file(e));
  }
}

// Stable and by name bytes: a prefix sorts before its extensions; equal names keep their order.
static void sort_by_name(std::vector<HarnessAgentRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
}

std::expected<StoreDocument, IoError> read_store_sync(const fs::path& workspace) {
  auto bytes = read_bounded_regular_file(workspace / STORE_FILE_NAME, STORE_SIZE_LIMIT);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return StoreDocument{};
  auto doc = parse_store(**bytes);
  if (!doc) return std::unexpected(IoError::invalid_data(std::move(doc.error())));
  return std::move(*doc);
}

std::expected<void, IoError> upsert_record_sync(const fs::path& workspace,
                                                const HarnessAgentRecord& record) {
  // A store that cannot be read is never overwritten.
  auto doc = read_store_sync(workspace);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::erase_if(doc->agents, [&](const auto& r) { return r.name == record.name; });
  doc->agents.push_back(record);
  sort_by_name(doc->agents);

  const std::string text = serialize_store(*doc);
  if (text.size() > STORE_SIZE_LIMIT)
    return std::unexpected(IoError::invalid_data("store exceeds size limit"));
  if (auto r = detail::create_dir_all(workspace); !r) return std::unexpected(std::move(r.error()));

  return detail::write_atomic(workspace / STORE_FILE_NAME, text, 0600, ".tmp", ".tmp");
}

std::expected<std::size_t, IoError> rebind_silo_folder_sync(const fs::path& workspace,
                                                            std::string_view from,
                                                            std::string_view to) {
  auto doc = read_store_sync(workspace);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::size_t changed = 0;
  for (auto& r : doc->agents) {
    // The same binding rule the runtime resolver applies: a goose record whose folder is
    // `<…>/silos/<silo>`.
    if (r.harness != TerminalProgram::Goose) continue;
    const fs::path folder(r.folder);
    const fs::path parent = folder.parent_path();
    if (parent.filename() != WorkspaceLayout::kSilos || folder.filename().native() != from)
      continue;
    // Only an agent whose state moved along: a record of another silo that took the old name
    // since (a restore under a new name) keeps its folder.
    std::error_code ec;
    const auto state = workspace / WorkspaceLayout::kSiloMetadata / std::string(to) /
                       WorkspaceLayout::kAgents / r.name;
    if (!fs::is_directory(fs::symlink_status(state, ec))) continue;
    r.folder = (parent / std::string(to)).string();
    ++changed;
  }
  if (changed == 0) return changed;
  const std::string text = serialize_store(*doc);
  if (text.size() > STORE_SIZE_LIMIT)
    return std::unexpected(IoError::invalid_data("store exceeds size limit"));
  if (auto w = detail::write_atomic(workspace / STORE_FILE_NAME, text, 0600, ".tmp", ".tmp"); !w)
    return std::unexpected(std::move(w.error()));
  return changed;
}

std::optional<std::string> default_child_name(std::string_view parent,
                                              std::string_view harness_word,
                                              const NameTakenCheck& taken) {
  std::string base(parent);
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::uint32_t n = 1; n <= DEFAULT_CHILD_NAME_ATTEMPTS; ++n) {
    const std::string suffix = "-" + std::string(harness_word) + "-" + std::to_string(n);
    const std::size_t room = suffix.size() > 64 ? 0 : 64 - suffix.size();
    std::size_t cut = std::min(room, base.size());
    // Back off to a character boundary: never split a UTF-8 sequence.
    while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
      --cut;
    std::string candidate = base.substr(0, cut) + suffix;
    if (is_valid_agent_name(candidate)) {
      if (!taken(candidate)) return candidate;
      continue;
    }
    std::string fallback = "agent" + suffix;
    if (!taken(fallback)) return fallback;
  }
  return std::nullopt;
}

}  // namespace taluvo::core

namespace taluvo::core {

std::string serialize_store(const StoreDocument& doc) {
  return base::json::write_pretty(doc);
}

std::expected<StoreDocument, std::string> parse_store(std::string_view bytes) {
  auto r = base::json::read<StoreDocument>(bytes);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::string record_to_json(const HarnessAgentRecord& record) {
  return base::json::write(record);
}

base::json::Value record_to_value(const HarnessAgentRecord& record) {
  return base::json::to_value(record);
}

std::expected<HarnessAgentRecord, std::string> record_from_value(const base::json::Value& value) {
  auto r = base::json::read_value<HarnessAgentRecord>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

namespace {

// Runs blocking store work on the pool; a lost task is a generic I/O error.
template <class F>
auto on_pool(F fn) -> base::Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // GCC 12 mishandles temporaries inside co_await expressions: keep every value named.
  std::optional<R> result;
  try {
    auto task = base::blocking(std::move(fn));
    result.emplace(co_await std::move(task));
  } catch (...) {
  }
  if (!result) {
    R lost{std::unexpect, IoError::other("background task failed")};
    co_return lost;
  }
  co_return std::move(*result);
}

}  // namespace

base::Awaitable<std::expected<bool, IoError>> store_exists(fs::path workspace) {
  return on_pool([workspace = std::move(workspace)]() -> std::expected<bool, IoError> {
    auto st = detail::lstat_path(workspace / STORE_FILE_NAME);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->has_value();
  });
}

base::Awaitable<std::expected<StoreDocument, IoError>> load_store(fs::path workspace) {
  // Same defensive, bounded read as the synchronous family: a planted link, FIFO or huge file
  // must not hang or exhaust the management server.
  return on_pool([workspace = std::move(workspace)] { return read_store_sync(workspace); });
}

base::Awaitable<std::expected<void, IoError>> save_store(fs::path workspace, StoreDocument doc) {
  const std::string text = serialize_store(doc);
  // A document the readers would refuse is never written.
  if (text.size() > STORE_SIZE_LIMIT)
    co_return std::unexpected(IoError::invalid_data("store exceeds size limit"));
  auto mkdir = on_pool([&workspace] { return detail::create_dir_all(workspace); });
  auto made = co_await std::move(mkdir);
  if (!made) co_return made;
  auto write = on_pool([&workspace, &text]() -> std::expected<void, IoError> {
    base::files::AtomicWriteOptions o;
    o.sync_file = false;
    o.sync_dir = false;
    // A unique temporary name per save, so two writers never share (and truncate) one file.
    if (auto r = base::files::write_file_atomic(workspace / STORE_FILE_NAME, text, o); !r)
      return std::unexpected(IoError::from_file(r.error()));
    return {};
  });
  auto written = co_await std::move(write);
  co_return written;
}

base::Awaitable<std::expected<void, IoError>> remove_store(fs::path workspace) {
  return on_pool([workspace = std::move(workspace)]() -> std::expected<void, IoError> {
    if (::unlink((workspace / STORE_FILE_NAME).c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  });
}

base::Awaitable<std::expected<std::vector<HarnessAgentRecord>, IoError>> list_records(
    fs::path workspace) {
  auto load = load_store(std::move(workspace));
  auto doc = co_await std::move(load);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  std::vector<HarnessAgentRecord> agents = std::move(doc->agents);
  co_return agents;
}

base::Awaitable<std::expected<void, IoError>> replace_records(
    fs::path workspace, std::vector<HarnessAgentRecord> records) {
  // A missing store loads as version 1; a store that exists but cannot be read is not
  // silently replaced (its version and contents would be lost).
  auto load = load_store(workspace);
  auto doc = co_await std::move(load);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  sort_by_name(records);
  StoreDocument replaced{doc->version, std::move(records)};
  auto save = save_store(std::move(workspace), std::move(replaced));
  auto saved = co_await std::move(save);
  co_return saved;
}

StoreLock::Guard StoreLock::try_lock() {
  std::lock_guard g(mutex_);
  if (locked_) return Guard{};
  locked_ = true;
  return Guard{this};
}

base::Awaitable<StoreLock::Guard> StoreLock::lock() {
  for (;;) {
    if (auto g = try_lock(); g.owns()) co_return g;
    // A release between the failed try and this wait leaves a permit, so no wake-up is lost.
    co_await released_.notified();
  }
}

void StoreLock::unlock() {
  {
    std::lock_guard g(mutex_);
    locked_ = false;
  }
  released_.notify_one();
}

StoreLock& store_lock() {
  static StoreLock lock;
  return lock;
}

}  // namespace taluvo::core
