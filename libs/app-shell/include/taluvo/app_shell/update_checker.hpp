#pragma once
// Background updates: the release feed (`latest.json`), a signed archive of an install tree
// downloaded, verified and unpacked beside the running version, and the tray's
// "Restart to Update (v{})" item.
//
// Feed: {"version", "notes"?, "date"?, "linux-x86_64": {"url", "sha256", "signature"}} with
// `signature` the base64 text of the archive's .minisig. Install root: the nearest folder above
// the running executable holding `.taluvo-install-root`; versions live in
// `<root>/versions/<version>` and `<root>/current` is a symbolic link swapped by rename.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/app_shell/app.hpp"
#include "taluvo/base/channel.hpp"

namespace taluvo::app_shell::update_checker {

inline constexpr std::string_view kInstallRootMarker = ".taluvo-install-root";
inline constexpr std::chrono::seconds kFirstPass{5};
inline constexpr std::chrono::seconds kPause{14400};

// ----- feed configuration --------------------------------------------------------------------

struct UpdateFeed {
  struct Default {};
  struct Custom {
    std::string url;
    // An isolated instance's own update key (tests), in place of the build's.
    std::optional<std::string> public_key;
  };
  struct Off {};
  struct Invalid {
    std::string message;
  };
  std::variant<Default, Custom, Off, Invalid> value;
};

struct FeedEnv {
  std::optional<std::string> isolated;    // TALUVO_ISOLATED
  std::optional<std::string> endpoint;    // TALUVO_UPDATE_ENDPOINT
  std::optional<std::string> public_key;  // TALUVO_UPDATE_PUBLIC_KEY, with the endpoint only
  static FeedEnv from_process();
};
UpdateFeed feed_from_env(const FeedEnv& env);
UpdateFeed feed_from_env();

// True when the offered version is the staged one (one leading "v" ignored on each side).
bool decide_update_action(const std::optional<std::string>& staged, std::string_view offered);

// Semantic-version order, one leading "v" ignored; nothing for a text that is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// ----- the updater ---------------------------------------------------------------------------

using UpdateInfo = core::UpdateInfo;

struct OfferedUpdate {
  UpdateInfo info;
  std::string current_version;
  std::string url;
  std::string sha256;
  std::string signature;  // base64 of the .minisig
};

// Build settings: the feed of the maker and the update key (base64 of a minisign public key
// file, or its bare key line). A build given neither checks no feed and downloads nothing.
struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;
  std::string current_version;
  // The running executable; the install root is looked up above it.
  std::filesystem::path executable = "/proc/self/exe";
  std::chrono::seconds timeout{300};
};
UpdaterConfig default_updater_config(std::string current_version);

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  const UpdaterConfig& config() const { return config_; }

  // Nothing when the feed offers nothing newer than the running version.
  base::Awaitable<std::expected<std::optional<OfferedUpdate>, std::string>> check() const;
  // Streams the archive into a temporary file in the install root, then checks its digest,
  // its signature and the release the signature names (the offered one, newer than this one);
  // the verified file.
  base::Awaitable<std::expected<std::filesystem::path, std::string>> download(
      OfferedUpdate update, ChunkCallback on_chunk, std::function<void()> on_done) const;
  // Unpacks the verified archive into `<root>/versions/<version>` and points `current` at it.
  // An archive with entries outside its tree, links leaving it, devices or a cut-short body
  // installs nothing, and `current` changes only once the new tree is complete. Blocking.
  std::expected<void, std::string> install(const OfferedUpdate& update,
                                           const std::filesystem::path& archive) const;

 private:
  UpdaterConfig config_;
};

// The nearest folder at or above `executable`'s folder holding the marker.
std::optional<std::filesystem::path> find_install_root(const std::filesystem::path& executable);

inline constexpr std::string_view kNotConfigured =
    "updates are off in this build: no release feed or update key is configured";

// The build's settings as the feed adjusts them: "updates are off in this isolated instance"
// for Off and Invalid, kNotConfigured without an endpoint or a key.
std::expected<UpdaterConfig, std::string> effective_config(const UpdaterConfig& build,
                                                           const UpdateFeed& feed);
std::expected<Updater, std::string> build_updater(const UpdaterConfig& base,
                                                  const UpdateFeed& feed);

// The release an archive's signature names: the word "version:{v}" of its trusted comment
// (signed with `minisign -t "version:1.2.3 ..."`). Nothing when it names none, or two.
inline constexpr std::string_view kSignedVersionKey = "version:";
std::optional<std::string> signed_release_version(std::string_view trusted_comment);

// ----- the checker ---------------------------------------------------------------------------

// A lock with one holder: `hold` waits, `try_hold` does not. A hold releases when destroyed.
class StagingLock {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept;
    ~Hold();
    explicit operator bool() const { return lock_ != nullptr; }
    std::optional<std::string>& staged();

   private:
    friend class StagingLock;
    explicit Hold(std::shared_ptr<StagingLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<StagingLock> lock_;
  };

  static std::shared_ptr<StagingLock> create();
  base::Awaitable<Hold> hold();
  Hold try_hold();

 private:
  StagingLock();
  std::optional<base::Sender<int>> tx_;
  std::optional<base::Receiver<int>> rx_;
  std::mutex rx_mutex_;
  std::optional<std::string> staged_;
  std::weak_ptr<StagingLock> self_;
};

struct UpdateState {
  std::shared_ptr<StagingLock> staging = StagingLock::create();
  // The application's one slot, which `/api/status` reads.
  std::shared_ptr<core::UpdateSlot> available;
  std::shared_ptr<std::atomic<bool>> installed = std::make_shared<std::atomic<bool>>(false);
  UpdaterConfig config;
};

struct UpdateCheckOutcome {
  struct UpToDate {
    std::string current_version;
  };
  struct Ready {
    std::string version;
  };
  struct Failed {
    std::string reason;
  };
  struct IsolatedOff {};
  std::variant<UpToDate, Ready, Failed, IsolatedOff> value;
  std::string debug() const;
};

// Registers the state (with `config` as the build's updater settings and the application's
// update slot) and starts the endless task unless the feed is off.
void spawn_update_checker(const AppHandle& app, UpdaterConfig config,
                          std::shared_ptr<core::UpdateSlot> slot);

// One pass; `logged` tells whether the pass reached the updater (its outcome is then logged).
base::Awaitable<UpdateCheckOutcome> check_pass(AppHandle app, bool* logged = nullptr);

// Main thread: creates or relabels the tray's `update` item.
void upsert_update_menu_item_on_main_thread(const AppHandle& app, std::string_view version);

std::string update_label(std::string_view version);

}  // namespace taluvo::app_shell::update_checker
