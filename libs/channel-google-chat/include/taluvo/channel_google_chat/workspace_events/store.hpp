#pragma once

// What the renewal worker remembers between runs: which subscription it manages per account
// and watched resource, until when it lives and with which configuration it was made. One
// JSON document, replaced atomically; the older single-record form of the same file is
// offered as a migration candidate.

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::channel_google_chat::workspace_events {

struct SubscriptionKey {
  std::string account_id;
  std::string target_resource;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
  friend auto operator<=>(const SubscriptionKey&, const SubscriptionKey&) = default;
};

struct DesiredSubscriptionConfig {
  std::string pubsub_topic;
  std::vector<std::string> event_types;
  bool include_resource = false;
  friend bool operator==(const DesiredSubscriptionConfig&,
                         const DesiredSubscriptionConfig&) = default;
};

struct SubscriptionRecord {
  std::string subscription_name;
  base::time::SystemTime expire_time;
  std::optional<std::string> etag;
  DesiredSubscriptionConfig config;
  friend bool operator==(const SubscriptionRecord&, const SubscriptionRecord&) = default;
};

using SubscriptionMap = std::map<SubscriptionKey, SubscriptionRecord>;

struct StoreError {
  enum class Kind { Io, Serialization };
  Kind kind = Kind::Io;
  std::string detail;  // the OS error's text, or the JSON reader's or writer's message
  std::string to_string() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  virtual std::expected<std::optional<SubscriptionRecord>, StoreError> load(
      const SubscriptionKey& key) = 0;
  virtual std::expected<void, StoreError> save(const SubscriptionKey& key,
                                               const SubscriptionRecord& record) = 0;
  // A store without a legacy format answers none.
  virtual std::expected<std::optional<SubscriptionRecord>, StoreError> migrate_legacy_if_present(
      const std::string& account_id, const std::string& target_resource) = 0;
};

// The document as written: sorted entries, two-space indentation, no final newline.
std::string write_document(const SubscriptionMap& map);

// Synchronous: every call reads (and save rewrites) the file; nothing is kept in memory.
class FileSubscriptionStore final : public SubscriptionStore {
 public:
  explicit FileSubscriptionStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::expected<std::optional<SubscriptionRecord>, StoreError> load(
      const SubscriptionKey& key) override;
  std::expected<void, StoreError> save(const SubscriptionKey& key,
                                       const SubscriptionRecord& record) override;
  std::expected<std::optional<SubscriptionRecord>, StoreError> migrate_legacy_if_present(
      const std::string& account_id, const std::string& target_resource) override;
  // Fails only when the file cannot be read or parses as neither format.
  std::expected<void, StoreError> validate();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Legacy {
    std::string subscription_name;
    base::time::SystemTime expire_time;
  };
  struct Absent {};
  using Contents = std::variant<Absent, SubscriptionMap, Legacy>;
  std::expected<Contents, StoreError> read() const;
  std::expected<SubscriptionMap, StoreError> read_map() const;

  std::filesystem::path path_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
