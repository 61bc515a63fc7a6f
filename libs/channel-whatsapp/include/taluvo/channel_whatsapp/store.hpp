#pragma once

// The WhatsApp adapter's own state beside the channel ledger, in the same SQLite file: the
// pinned reply marker, the reconcile cursor and the identifiers of the messages this program
// sent. A `WhatsAppStore` is a cheap handle; every copy uses one connection behind one lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_whatsapp {

struct StoreError {
  enum class Kind { Storage, MarkerMismatch };
  Kind kind = Kind::Storage;
  std::string detail;              // Storage
  std::string pinned, configured;  // MarkerMismatch (never shown)
  static StoreError storage(std::string detail) {
    return {Kind::Storage, std::move(detail), {}, {}};
  }
  std::string to_string() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

inline constexpr std::string_view kStoreLockPoisoned = "the adapter connection lock was poisoned";
inline constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";

class WhatsAppStore {
 public:
  static std::expected<WhatsAppStore, StoreError> open(const std::filesystem::path& path);

  // Pins the marker on the first start; later starts must name the same one.
  std::expected<void, StoreError> pin_marker(std::string_view marker) const;
  std::expected<std::optional<std::string>, StoreError> meta_get(std::string_view key) const;
  std::expected<bool, StoreError> is_outbound_id(std::string_view message_id) const;
  std::expected<void, StoreError> record_outbound_id(std::string_view message_id,
                                                     base::time::SystemTime at) const;

  // The shared connection, for the reconciler's cursor writes.
  const std::shared_ptr<channel_core::SharedConnection>& connection() const { return connection_; }

 private:
  explicit WhatsAppStore(std::shared_ptr<channel_core::SharedConnection> c)
      : connection_(std::move(c)) {}
  std::shared_ptr<channel_core::SharedConnection> connection_;
};

// Whole seconds since the epoch; a clock before 1970 is the clock's failure text.
std::expected<std::int64_t, std::string> unix_seconds_checked(base::time::SystemTime t);

}  // namespace taluvo::channel_whatsapp
