// Owner-only file backend, chosen explicitly with TALUVO_SECRET_STORE=file.
//
// Layout: {"version":1,"items":[{"service":"…","account":"…","secret":"…"},…]}
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/platform/secret_store.hpp"
#include "taluvo/platform/user_dirs.hpp"

namespace taluvo::platform {
namespace {

namespace files = base::files;
using Items = std::map<std::pair<std::string, std::string>, std::string>;

constexpr std::string_view kTarget = "taluvo_platform::secret_store";
// 16 * 1024 * 1024 is 16,777,216 bytes, the limit load() hands to the file reader.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
constexpr auto kLockTimeout = std::chrono::seconds(10);

void warn_unencrypted_once(const std::filesystem::path& file) {
  static std::once_flag once;  // one warning per process, however many stores are made
  std::call_once(once, [&] {
    base::log::warn(kTarget,
                    "TALUVO_SECRET_STORE=file: secrets are stored unencrypted in {} (readable by "
                    "anyone with access to this user account)",
                    file.string());
  });
}

// The caller supplies the kind, so the same I/O failure is reported as Read, Store or Clear
// depending on which operation met it.
SecretStoreError file_error(SecretStoreErrorKind kind, const files::FileError& e) {
  return {kind, "secret file " + e.to_string()};
}

// Reads the items; a missing file is an empty store. A file that cannot be read or parsed is an
// error, never an empty store, so that a later write cannot wipe what it holds.
SecretResult<Items> load(const std::filesystem::path& file, SecretStoreErrorKind kind) {
  auto text = files::read_small_file_if_exists(file, kMaxFileBytes);
  if (!text) return std::unexpected(file_error(kind, text.error()));
  Items items;
  // Two levels are unwrapped here: the outer result says whether reading worked, the inner
  // optional whether the file exists.
  if (!*text) return items;
  auto bad = [&](std::string_view why) {
    return std::unexpected(SecretStoreError{
        kind, "secret file " + file.string() + " is damaged: " + std::string(why)});
  };
  auto parsed = base::json::parse(**text);
  if (!parsed) return bad("not valid JSON");
  const base::json::Value& doc = *parsed;
  // The order of the tests matters: the type and the presence of a key are established before it
  // is indexed, here and for each item below. One malformed item rejects the whole file, so a
  // later save cannot silently drop it.
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array())
    return bad("no \"items\" list");
  for (const auto& item : doc["items"]) {
    if (!item.is_object() || !item.contains("service") || !item.contains("account") ||
        !item.contains("secret") || !item["service"].is_string() || !item["account"].is_string() ||
        !item["secret"].is_string())
      return bad("an item lacks service, account or secret");
    // If the same service and account appear twice, the later item wins.
    items[{item["service"].get<std::string>(), item["account"].get<std::string>()}] =
        item["secret"].get<std::string>();
  }
  return items;
}

// Rewrites the complete store from `items`, so callers must pass everything they loaded and not
// just the changed entry.
SecretResult<void> save(const std::filesystem::path& file, const Items& items,
                        SecretStoreErrorKind kind) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, secret] : items)
    list.push_back({{"service", key.first}, {"account", key.second}, {"secret", secret}});
  nlohmann::json doc = {{"version", 1}, {"items", std::move(list)}};
  std::string text;
  try {
    // dump() throws on strings that are not valid UTF-8. Serialising to memory first means such a
    // value is refused before the file on disk is touched.
    text = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(SecretStoreError{kind, "names and values must be UTF-8 text"});
  }
  auto w = files::write_file_atomic(file, text, files::secret_file_options());
  if (!w) return std::unexpected(file_error(kind, w.error()));
  return {};
}

// Takes the lock that guards a load-change-save sequence between processes. The lock lasts as long
// as the returned object, so the caller must keep it in a variable until save() has returned.
SecretResult<files::FileLock> lock_store(const std::filesystem::path& file,
                                         SecretStoreErrorKind kind) {
  // The lock file sits next to the store, so the folder has to exist first; on a first write this
  // is what creates it, with access for the owner only.
  if (auto d = files::create_dir_all(file.parent_path(), 0700); !d)
    return std::unexpected(file_error(kind, d.error()));
  files::LockOptions o;
  o.mode = 0600;
  std::filesystem::path lock_path = file;
  // += appends to the file name without adding a separator: "secrets.json" becomes
  // "secrets.json.lock".
  lock_path += ".lock";
  auto lock = files::FileLock::lock(lock_path, kLockTimeout, o);
  if (!lock) return std::unexpected(file_error(kind, lock.error()));
  return std::move(*lock);
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {
  warn_unencrypted_once(file_);
}

std::filesystem::path FileSecretStore::default_path() {
  return user_data_dir() / "secrets.json";
}

SecretResult<std::optional<std::string>> FileSecretStore::get(std::string_view service,
                                                              std::string_view account) {
  // The mutex covers threads sharing this object. No file lock is taken for reading; get() relies
  // on save() replacing the contents atomically, and it reloads each time, so changes by other
  // processes are seen.
  std::lock_guard guard(mutex_);
  auto items = load(file_, SecretStoreErrorKind::Read);
  if (!items) return std::unexpected(items.error());
  auto it = items->find({std::string(service), std::string(account)});
  if (it == items->end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

SecretResult<void> FileSecretStore::set(std::string_view service, std::string_view account,
                                        std::string_view secret) {
  std::lock_guard guard(mutex_);
  auto lock = lock_store(file_, SecretStoreErrorKind::Store);
  if (!lock) return std::unexpected(lock.error());
  // Must come after the lock. Loaded earlier, the items could miss what another process saved in
  // between, and save() would then erase that entry.
  auto items = load(file_, SecretStoreErrorKind::Store);
  if (!items) return std::unexpected(items.error());
  (*items)[{std::string(service), std::string(account)}] = std::string(secret);
  return save(file_, *items, SecretStoreErrorKind::Store);
}

SecretResult<void> FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  // A first look without the file lock: removing an item that is not stored returns here and
  // creates neither the folder nor the lock file.
  auto current = load(file_, SecretStoreErrorKind::Clear);
  if (!current) return std::unexpected(current.error());
  if (!current->contains({std::string(service), std::string(account)})) return {};
  auto lock = lock_store(file_, SecretStoreErrorKind::Clear);
  if (!lock) return std::unexpected(lock.error());
  auto items = load(file_, SecretStoreErrorKind::Clear);  // again, under the lock
  if (!items) return std::unexpected(items.error());
  // Another process may have removed the item between the two loads; then there is nothing to
  // write.
  if (items->erase({std::string(service), std::string(account)}) == 0) return {};
  return save(file_, *items, SecretStoreErrorKind::Clear);
}

}  // namespace taluvo::platform
