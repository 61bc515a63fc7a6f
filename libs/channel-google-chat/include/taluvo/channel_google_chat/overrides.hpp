#pragma once

// The /silo override store: which silo each Chat space was switched to, kept across restarts in
// `google-chat-silo-overrides.sqlite` (table `silo_overrides`, one row per space).

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::channel_google_chat {

struct OverrideStoreError {
  enum class Kind { Open, Operation, TaskJoin };
  Kind kind = Kind::Operation;
  std::string path;  // Open
  std::string message;
  std::string to_string() const;
  friend bool operator==(const OverrideStoreError&, const OverrideStoreError&) = default;
};

class OverrideStore {
 public:
  static base::Awaitable<std::expected<std::shared_ptr<OverrideStore>, OverrideStoreError>> open(
      std::filesystem::path path,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  // Every (space, silo) pair, in table-scan order.
  base::Awaitable<
      std::expected<std::vector<std::pair<std::string, std::string>>, OverrideStoreError>>
  load_all() const;
  base::Awaitable<std::expected<void, OverrideStoreError>> set(std::string space,
                                                               std::string silo) const;

  OverrideStore(base::sqlite::Connection connection, std::shared_ptr<base::time::Clock> clock);

 private:
  struct Shared {
    std::mutex mutex;
    base::sqlite::Connection connection;
    bool poisoned = false;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<base::time::Clock> clock_;
};

}  // namespace taluvo::channel_google_chat
