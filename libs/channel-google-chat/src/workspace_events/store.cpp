/*
 * Keeps subscription records in one JSON file, keyed by account and target resource. read sorts
 * the file into absent, current document or legacy single record, and anything else is an error.
 * Loading goes through the full map; saving reads that map, changes one entry and writes the whole
 * document back. A legacy file counts as an empty map for load and save, so
 * migrate_legacy_if_present has to run before the first save, which replaces the old record. The
 * Wire types mirror the JSON, and to_map turns them into the public types.
 */
#include "taluvo/channel_google_chat/workspace_events/store.hpp"

#include <unistd.h>

#include <atomic>

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
namespace json = taluvo::base::json;

namespace {
struct WireConfig {
  std::string pubsub_topic;
  std::vector<std::string> event_types;
  bool include_resource = false;
};
// The time stays text at this stage, so a malformed one is found by to_map and not by the JSON
// reader.
struct WireRecord {
  std::string subscription_name;
  std::string expire_time;
  std::optional<std::string> etag;
  WireConfig config;
};
struct WireKey {
  std::string account_id;
  std::string target_resource;
};
struct WireEntry {
  WireKey key;
  WireRecord record;
};
struct WireDocument {
  std::vector<WireEntry> subscriptions;
};
// The older layout: one record at the top level, with no account, target or config to say what it
// belongs to.
struct WireLegacy {
  std::string subscription_name;
  std::string expire_time;
};
}  // namespace

template <>
struct json::Record<WireConfig> {
  static constexpr std::string_view expecting = "struct DesiredSubscriptionConfig";
  static constexpr auto fields =
      std::tuple{field("pubsub_topic", &WireConfig::pubsub_topic),
                 field("event_types", &WireConfig::event_types),
                 field("include_resource", &WireConfig::include_resource)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<WireRecord> {
  static constexpr std::string_view expecting = "struct SubscriptionRecord";
  static constexpr auto fields =
      std::tuple{field("subscription_name", &WireRecord::subscription_name),
                 field("expire_time", &WireRecord::expire_time), field("etag", &WireRecord::etag),
                 field("config", &WireRecord::config)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<WireKey> {
  static constexpr std::string_view expecting = "struct SubscriptionKey";
  static constexpr auto fields = std::tuple{field("account_id", &WireKey::account_id),
                                            field("target_resource", &WireKey::target_resource)};
  static constexpr auto unknown = Unknown::ignore;
};
// Each entry is a two-element array [key, record].
template <>
struct json::Record<WireEntry> {
  static constexpr std::string_view expecting = "a tuple of size 2";
  static constexpr auto fields =
      std::tuple{field("key", &WireEntry::key), field("record", &WireEntry::record)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<WireDocument> {
  static constexpr std::string_view expecting = "struct SubscriptionStoreData";
  static constexpr auto fields = std::tuple{field("subscriptions", &WireDocument::subscriptions)};
  // Fields not listed are skipped on reading and, because save writes the document anew from the
  // known fields, are gone after the next save.
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<WireLegacy> {
  static constexpr std::string_view expecting = "struct LegacyRecord";
  static constexpr auto fields =
      std::tuple{field("subscription_name", &WireLegacy::subscription_name),
                 field("expire_time", &WireLegacy::expire_time)};
  // With extra fields ignored, any object holding these two at the top level fits this shape. read
  // therefore tries it only after the current layout has failed.
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

namespace {

constexpr std::string_view kLog = "channel_google_chat::workspace_events::store";

// Shared by all stores in the process, so two saves never get the same number, even for the same
// file.
std::atomic<std::uint64_t> save_counter{0};

StoreError io_error(const base::files::FileError& e) {
  return {StoreError::Kind::Io, e.message()};
}
StoreError serialization(std::string message) {
  return {StoreError::Kind::Serialization, std::move(message)};
}

std::expected<base::time::SystemTime, std::string> parse_time(const std::string& text) {
  auto t = base::time::parse_rfc3339(text);
  if (!t) return std::unexpected("input is not an RFC 3339 date-time: \"" + text + "\"");
  return *t;
}

std::string format_time(base::time::SystemTime t) {
  return base::time::format_rfc3339(t, {base::time::Fraction::shortest_nonzero});
}

// One unreadable time rejects the whole document instead of skipping the entry. Skipping it would
// make the next save delete that subscription from the file.
std::expected<SubscriptionMap, std::string> to_map(const WireDocument& doc) {
  SubscriptionMap map;
  for (const auto& e : doc.subscriptions) {
    auto at = parse_time(e.record.expire_time);
    if (!at) return std::unexpected(at.error());
    // A later entry with the same key wins.
    map.insert_or_assign(
        SubscriptionKey{e.key.account_id, e.key.target_resource},
        SubscriptionRecord{e.record.subscription_name,
                           *at,
                           e.record.etag,
                           {e.record.config.pubsub_topic, e.record.config.event_types,
                            e.record.config.include_resource}});
  }
  return map;
}

}  // namespace

std::string StoreError::to_string() const {
  return kind == Kind::Io ? "I/O error accessing subscription store: " + detail
                          : "Serialization / parsing error: " + detail;
}

// The key names are written by hand and must match the field names in the Record specialisations
// above, or saved data cannot be read back. Each entry is a pair in the order key, then record:
// [{"account_id":…,"target_resource":…},{"subscription_name":…}].
std::string write_document(const SubscriptionMap& map) {
  json::Writer w(true);
  w.begin_object();
  w.key("subscriptions");
  w.begin_array();
  for (const auto& [key, record] : map) {
    w.element();
    w.begin_array();
    w.element();
    w.begin_object();
    w.key("account_id");
    w.string(key.account_id);
    w.key("target_resource");
    w.string(key.target_resource);
    w.end_object();
    w.element();
    w.begin_object();
    w.key("subscription_name");
    w.string(record.subscription_name);
    w.key("expire_time");
    w.string(format_time(record.expire_time));
    w.key("etag");
    // An absent etag is written as null, so the key is present in each record.
    if (record.etag) {
      w.string(*record.etag);
    } else {
      w.null();
    }
    w.key("config");
    w.begin_object();
    w.key("pubsub_topic");
    w.string(record.config.pubsub_topic);
    w.key("event_types");
    w.begin_array();
    for (const auto& t : record.config.event_types) {
      w.element();
      w.string(t);
    }
    w.end_array();
    w.key("include_resource");
    w.boolean(record.config.include_resource);
    w.end_object();
    w.end_object();
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Tries the layouts in order: current document first, then legacy record. A missing file is a
// valid state and not an error, while other read failures are returned as Io.
std::expected<FileSubscriptionStore::Contents, StoreError> FileSubscriptionStore::read() const {
  auto bytes = base::files::read_file(path_);
  if (!bytes) {
    if (bytes.error().is_not_found()) return Contents{Absent{}};
    return std::unexpected(io_error(bytes.error()));
  }
  // Holds the reason the current layout failed. If the legacy attempt fails too, this first reason
  // is reported, since the legacy one would mislead about a damaged current file.
  std::string current_error;
  if (auto doc = json::read<WireDocument>(*bytes)) {
    auto map = to_map(*doc);
    if (map) return Contents{std::move(*map)};
    current_error = map.error();
  } else {
    current_error = doc.error().to_string();
  }
  if (auto legacy = json::read<WireLegacy>(*bytes)) {
    // A legacy record with a bad time falls through to the error below and is not offered for
    // migration.
    if (auto at = parse_time(legacy->expire_time))
      return Contents{Legacy{legacy->subscription_name, *at}};
  }
  return std::unexpected(serialization(std::move(current_error)));
}

// Absent and legacy files both give an empty map, so load finds nothing in them and save starts
// from nothing. Callers that must tell the two apart use read.
std::expected<SubscriptionMap, StoreError> FileSubscriptionStore::read_map() const {
  auto contents = read();
  if (!contents) return std::unexpected(contents.error());
  if (auto* map = std::get_if<SubscriptionMap>(&*contents)) return std::move(*map);
  return SubscriptionMap{};
}

std::expected<std::optional<SubscriptionRecord>, StoreError> FileSubscriptionStore::load(
    const SubscriptionKey& key) {
  auto map = read_map();
  if (!map) return std::unexpected(map.error());
  auto it = map->find(key);
  // A missing key is a success with an empty optional; the error side is kept for a file that
  // cannot be read or parsed.
  if (it == map->end()) return std::optional<SubscriptionRecord>();
  return std::optional<SubscriptionRecord>(it->second);
}

std::expected<void, StoreError> FileSubscriptionStore::save(const SubscriptionKey& key,
                                                            const SubscriptionRecord& record) {
  auto map = read_map();
  // Stopping here keeps a damaged file as it is. Going on with an empty map would replace all its
  // entries with the one being saved.
  if (!map) return std::unexpected(map.error());
  // An existing record for the key is replaced whole, including its etag and config, so the caller
  // must pass the complete record.
  map->insert_or_assign(key, record);
  const auto parent = path_.parent_path();
  // A bare file name has an empty parent, and then there is no directory to create.
  if (!parent.empty()) {
    if (auto made = base::files::create_dir_all(parent, 0777); !made)
      return std::unexpected(io_error(made.error()));
  }
  const std::string text = write_document(*map);
  const std::string base_name =
      path_.has_filename() ? path_.filename().string() : std::string("subscription");
  base::files::AtomicWriteOptions options;
  options.mode = 0666;
  // For a file "subs.json" in process 4242 the first name is "subs.json.tmp.4242.0" and the next
  // ends in ".1". The process id keeps processes apart and the counter keeps saves within one
  // apart. The lambda owns its copy of base_name.
  options.make_temp_name = [base_name] {
    return base_name + ".tmp." + std::to_string(::getpid()) + "." +
           std::to_string(save_counter.fetch_add(1));
  };
  if (auto written = base::files::write_file_atomic(path_, text, options); !written)
    return std::unexpected(io_error(written.error()));
  return {};
}

// Only offers the old record and leaves the file unchanged; the caller has to save it under a key.
// account_id and target_resource are used for the log line alone, because the legacy layout cannot
// confirm that they match. Absent and current files give an empty optional.
std::expected<std::optional<SubscriptionRecord>, StoreError>
FileSubscriptionStore::migrate_legacy_if_present(const std::string& account_id,
                                                 const std::string& target_resource) {
  auto contents = read();
  if (!contents) return std::unexpected(contents.error());
  auto* legacy = std::get_if<Legacy>(&*contents);
  if (!legacy) return std::optional<SubscriptionRecord>();
  base::log::info(kLog,
                  "workspace events store: legacy subscription record {} found at {}; offering it "
                  "as a migration candidate for ({}, {})",
                  legacy->subscription_name, path_.string(), account_id, target_resource);
  // The old layout has no etag or config, so these are left empty. A caller comparing the config
  // with the wanted one must expect a difference.
  return std::optional<SubscriptionRecord>(
      SubscriptionRecord{legacy->subscription_name, legacy->expire_time, std::nullopt, {}});
}

// Passes for each state that read accepts, so a missing file and a legacy record are both valid.
// It fails when the file cannot be read or fits neither layout.
std::expected<void, StoreError> FileSubscriptionStore::validate() {
  auto contents = read();
  if (!contents) return std::unexpected(contents.error());
  return {};
}

}  // namespace taluvo::channel_google_chat::workspace_events
