#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/records/control_plane_contract/terminal_program.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

// One harness agent (or a silo's Local agent) of `harness-agents.json`.
struct HarnessAgentRecord {
  std::optional<std::string> parent;
  std::string name;
  TerminalProgram harness = TerminalProgram::Goose;
  std::string folder;
  std::uint64_t created_at_ms = 0;

  friend bool operator==(const HarnessAgentRecord&, const HarnessAgentRecord&) = default;
};

// The whole `harness-agents.json`.
struct StoreDocument {
  std::uint32_t version = 1;
  std::vector<HarnessAgentRecord> agents;

  friend bool operator==(const StoreDocument&, const StoreDocument&) = default;
};

inline constexpr std::string_view STORE_FILE_NAME = "harness-agents.json";
inline constexpr std::size_t STORE_SIZE_LIMIT = 4 * 1024 * 1024;

// Pretty-printed (two spaces) form written by both writers; no trailing newline.
std::string serialize_store(const StoreDocument& doc);
// Reads a document; the error is the JSON reader's message.
std::expected<StoreDocument, std::string> parse_store(std::string_view bytes);
// A record as a JSON object value (absent parent left out), as text in compact form.
std::string record_to_json(const HarnessAgentRecord& record);
// The same object as an in-memory value, for records stored inside other documents.
base::json::Value record_to_value(const HarnessAgentRecord& record);
// Reads one record from a JSON value; the error is the JSON reader's message.
std::expected<HarnessAgentRecord, std::string> record_from_value(const base::json::Value& value);

// Reads a regular file of at most `limit` bytes without following a final symbolic link
// (ELOOP) and without blocking on a FIFO. Nothing when the file does not exist; refusals are
// InvalidData "not a bounded regular file" and "file exceeds size limit".
std::expected<std::optional<std::string>, IoError> read_bounded_regular_file(
    const std::filesystem::path& path, std::size_t limit);

// Synchronous family, for blocking code (bounded reads, fresh temporary names, fsync).
std::expected<StoreDocument, IoError> read_store_sync(const std::filesystem::path& workspace);
std::expected<void, IoError> upsert_record_sync(const std::filesystem::path& workspace,
                                                const HarnessAgentRecord& record);
// Points the Local agent records bound to the silo folder `from` at the folder `to`, after the
// silo moved on disk (rename, restore under another name). Returns how many records changed;
// the store is rewritten only when one did. Call with STORE_LOCK held.
std::expected<std::size_t, IoError> rebind_silo_folder_sync(const std::filesystem::path& workspace,
                                                            std::string_view from,
                                                            std::string_view to);

// The name-taken check of default_child_name: a message when the candidate is taken.
using NameTakenCheck = std::function<std::optional<std::string>(std::string_view candidate)>;

inline constexpr std::uint32_t DEFAULT_CHILD_NAME_ATTEMPTS = 10000;

// A free name "<parent>-<harness word>-<n>" (falling back to "agent-<harness word>-<n>")
// for a child agent. Nothing when no free name turned up within
// DEFAULT_CHILD_NAME_ATTEMPTS values of n (a check that reports everything taken).
std::optional<std::string> default_child_name(std::string_view parent,
                                              std::string_view harness_word,
                                              const NameTakenCheck& taken);

// Asynchronous family: the file work runs on the blocking pool. Reads are bounded and refuse
// symbolic links like the synchronous family; saves go through a fresh temporary name.
base::Awaitable<std::expected<bool, IoError>> store_exists(std::filesystem::path workspace);
base::Awaitable<std::expected<StoreDocument, IoError>> load_store(std::filesystem::path workspace);
base::Awaitable<std::expected<void, IoError>> save_store(std::filesystem::path workspace,
                                                         StoreDocument doc);
base::Awaitable<std::expected<void, IoError>> remove_store(std::filesystem::path workspace);
base::Awaitable<std::expected<std::vector<HarnessAgentRecord>, IoError>> list_records(
    std::filesystem::path workspace);
// Saves `records` (sorted by name) as the whole list, keeping the stored version. A store
// that exists but cannot be read is left alone and its error returned.
base::Awaitable<std::expected<void, IoError>> replace_records(
    std::filesystem::path workspace, std::vector<HarnessAgentRecord> records);

// The process-wide lock that every load-change-save of the store holds across its steps.
// The store functions do not take it themselves.
class StoreLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(StoreLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const noexcept { return lock_ != nullptr; }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    StoreLock* lock_ = nullptr;
  };

  // Without waiting: an empty guard when the lock is held.
  Guard try_lock();
  base::Awaitable<Guard> lock();

 private:
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  base::Notify released_;
};

// STORE_LOCK, the one process-wide instance.
StoreLock& store_lock();

}  // namespace taluvo::core

template <>
struct taluvo::base::json::Record<taluvo::core::HarnessAgentRecord> {
  using R = taluvo::core::HarnessAgentRecord;
  static constexpr std::string_view expecting = "struct HarnessAgentRecord";
  static constexpr auto fields = std::tuple{
      field("parent", &R::parent), field("name", &R::name), field("harness", &R::harness),
      field("folder", &R::folder), field("created_at_ms", &R::created_at_ms)};
};

template <>
struct taluvo::base::json::Record<taluvo::core::StoreDocument> {
  using R = taluvo::core::StoreDocument;
  static constexpr std::string_view expecting = "struct StoreDocument";
  static constexpr auto fields =
      std::tuple{field("version", &R::version), field("agents", &R::agents)};
};
