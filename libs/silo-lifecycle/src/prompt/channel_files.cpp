/*
 * Connects channel file transfer to silo workspaces through one runtime per process, started on
 * first use and shared by later callers. Incoming files are reserved in a staging folder, written
 * there by the caller, then committed or aborted by id; outgoing files go through a grant tied to
 * a silo and thread. Each transfer resolves the silo's folder anew, and file system work runs in
 * blocking calls outside the locks that guard shared state, except for a quick existence check on
 * pending reservations.
 */
#include "taluvo/silo_lifecycle/prompt/channel_files.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace fs = std::filesystem;

namespace {

// Two locks with separate jobs: init lets one coroutine at a time start the runtime and may be
// held across a suspension, while mutex guards only the pointer and is held briefly, never across
// a co_await.
struct Slot {
  base::AsyncRwLock init;
  std::mutex mutex;
  std::shared_ptr<ChannelFileRuntime> runtime;
};

Slot& slot() {
  static Slot* s = new Slot();  // lives for the process, with the runtime's server
  return *s;
}

// Compares whole path components, so "/a/bc" is not under "/a/b" as a plain string test would
// claim. A path counts as its own prefix. The end test must come first, before p is read.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return false;
  return true;
}

std::string io_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Stands for any failure that has no more precise kind to report.
channel_core::StoreError failed_store() {
  return channel_core::StoreError{};
}

channel_core::StoreError map_store_error(const channel_files::StoreError& e) {
  using K = channel_files::StoreError::Kind;
  // Only this kind carries a size; for lack of space the field is set to 0.
  if (e.kind == K::TooLarge)
    return channel_core::StoreError{channel_core::StoreError::Kind::TooLarge, e.size};
  if (e.kind == K::InsufficientSpace)
    return channel_core::StoreError{channel_core::StoreError::Kind::InsufficientSpace, 0};
  return failed_store();
}

struct Roots {
  fs::path staging;
  fs::path workspace;
};

// Creates the staging folder and reads both roots canonically. Blocking.
std::expected<Roots, std::string> canonical_roots(const fs::path& data_dir,
                                                  const fs::path& workspace_dir, bool create) {
  std::error_code ec;
  auto staging = data_dir / "channel-files" / "staging";
  // Later checks pass false, so a staging folder that has vanished shows up as an error instead of
  // being quietly created again.
  if (create) {
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(io_text(ec));
  }
  Roots roots;
  roots.staging = fs::canonical(staging, ec);
  if (ec) return std::unexpected(io_text(ec));
  // The silos folder is not created here; if it is missing, the call fails.
  roots.workspace = fs::canonical(workspace_dir / "silos", ec);
  if (ec) return std::unexpected(io_text(ec));
  return roots;
}

// Resolves the roots, rejects unsuitable ones, sweeps the staging folder and builds the grant
// registry. The url and service are still unset on return; shared_runtime fills them in.
std::expected<std::shared_ptr<ChannelFileRuntime>, std::string> prepare_runtime(
    const fs::path& data_dir, const fs::path& workspace_dir) {
  auto roots = canonical_roots(data_dir, workspace_dir, true);
  if (!roots) return std::unexpected(roots.error());
  // Tested in both directions, which also rejects equal roots. With staging at "/d/silos/x" and
  // the workspace at "/d/silos", the first test already fails the setup.
  if (starts_with(roots->staging, roots->workspace) ||
      starts_with(roots->workspace, roots->staging))
    return std::unexpected(std::string("channel file roots must be disjoint"));
  struct stat a {
  }, b{};
  if (::stat(roots->staging.c_str(), &a) != 0 || ::stat(roots->workspace.c_str(), &b) != 0)
    return std::unexpected(io_text(std::error_code(errno, std::generic_category())));
  // Different devices are allowed and only logged.
  if (a.st_dev != b.st_dev)
    base::log::warn(CHANNEL_FILES_TARGET,
                    "channel files: staging device {} differs from workspace device {}",
                    static_cast<std::uint64_t>(a.st_dev), static_cast<std::uint64_t>(b.st_dev));
  auto runtime = std::make_shared<ChannelFileRuntime>();
  runtime->staging = roots->staging;
  runtime->workspace_root = roots->workspace;
  runtime->clock = std::make_shared<channel_files::HostLocalDate>();
  runtime->probe = std::make_shared<channel_files::StatvfsProbe>();
  channel_files::WorkspaceStore store(runtime->workspace_root, runtime->staging, runtime->clock,
                                      runtime->probe);
  // Swept before the runtime is handed out, while no reservation made through it can exist yet. A
  // failed sweep stops the start.
  if (auto swept = store.sweep_staging(); !swept) return std::unexpected(io_text(swept.error()));
  runtime->grants = std::make_shared<channel_files::GrantRegistry>(runtime->staging, runtime->clock,
                                                                   runtime->probe);
  return runtime;
}

// An open grant whose release closes it.
class HeldGrant final : public channel_core::OpenGrant {
 public:
  explicit HeldGrant(channel_files::Grant grant) : grant_(std::move(grant)) {}
  void close() override { grant_.close(); }

 private:
  channel_files::Grant grant_;
};

// The registry's sender over the turn's channel sender; its own failure text stays inside.
class Sender final : public channel_files::FileSender {
 public:
  explicit Sender(std::shared_ptr<channel_core::FileSender> inner) : inner_(std::move(inner)) {}
  // Translates the outcome kinds one to one. The retry time is copied only when the budget is
  // exhausted, and a failure gets a fixed text in place of the inner detail.
  base::Awaitable<channel_files::SendOutcome> send(fs::path path,
                                                   std::string display_name) override {
    auto op = inner_->send(std::move(path), std::move(display_name));
    auto sent = co_await std::move(op);
    channel_files::SendOutcome out;
    switch (sent.kind) {
      case channel_core::FileSendOutcome::Kind::Sent:
        out.kind = channel_files::SendOutcome::Kind::Sent;
        break;
      case channel_core::FileSendOutcome::Kind::BudgetExhausted:
        out.kind = channel_files::SendOutcome::Kind::BudgetExhausted;
        out.retry_at_unix_secs = sent.retry_at_unix_secs;
        break;
      case channel_core::FileSendOutcome::Kind::Failed:
        out.kind = channel_files::SendOutcome::Kind::Failed;
        out.text = "channel file send failed";
        break;
    }
    co_return out;
  }

 private:
  std::shared_ptr<channel_core::FileSender> inner_;
};

}  // namespace

// Gives a hex key of fixed length for text of any length; equal text gives an equal key, which
// lets it serve as a stable id.
std::string channel_key_digest(std::string_view text) {
  return base::crypto::to_hex(base::crypto::blake3(text));
}

// Returns the process-wide runtime, starting it if needed. The pointer is read under the mutex
// first, so once started, callers skip the init lock.
base::Awaitable<std::expected<std::shared_ptr<ChannelFileRuntime>, std::string>> shared_runtime(
    fs::path data_dir, fs::path workspace_dir) {
  auto& s = slot();
  std::shared_ptr<ChannelFileRuntime> runtime;
  {
    std::lock_guard lock(s.mutex);
    runtime = s.runtime;
  }
  if (!runtime) {
    auto guard = co_await s.init.write();
    {
      // Looked up again after the wait: a caller queued behind the one that started the runtime
      // finds it here and does not start a second server.
      std::lock_guard lock(s.mutex);
      runtime = s.runtime;
    }
    if (!runtime) {
      auto prepare = [&] { return prepare_runtime(data_dir, workspace_dir); };
      auto prepared = co_await base::blocking(std::move(prepare));
      // A failed start leaves the slot empty, so the next caller tries again.
      if (!prepared) co_return std::unexpected(prepared.error());
      auto executor = co_await boost::asio::this_coro::executor;
      // The service runs on the executor of whichever caller starts it, so that executor must
      // outlive the request that happened to come first.
      auto service = channel_files::ChannelFilesService::start(executor, (*prepared)->grants);
      if (!service) co_return std::unexpected(service.error().to_string());
      (*prepared)->url = (*service)->url();
      (*prepared)->service = std::move(*service);
      std::lock_guard lock(s.mutex);
      // Published only once url and service are set, so no other caller sees a half-built runtime.
      s.runtime = *prepared;
      co_return *prepared;
    }
  }
  // The slot ignores its arguments once filled, so the roots are compared on each later call. A
  // caller with other directories, or a root that now leads elsewhere, gets an error and not a
  // runtime for the wrong folders.
  auto check = [&] { return canonical_roots(data_dir, workspace_dir, false); };
  auto roots = co_await base::blocking(std::move(check));
  if (!roots) co_return std::unexpected(roots.error());
  if (roots->staging != runtime->staging || roots->workspace != runtime->workspace_root)
    co_return std::unexpected(std::string("channel file runtime roots differ from startup"));
  co_return runtime;
}

// Maps a silo name to its folder, or nullopt when the name is invalid, matches no existing folder,
// or the folder is not a real directory directly under the workspace root.
std::optional<fs::path> resolve_silo_root(const ChannelFileRuntime& runtime,
                                          std::string_view silo) {
  if (!core::is_valid_silo_name(silo)) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime.workspace_root, ec))
    if (auto name = core::silo_name_from_entry(entry.path())) names.push_back(std::move(*name));
  if (ec) return std::nullopt;
  auto resolved = core::resolve_silo_from_names(names, silo);
  if (!resolved) return std::nullopt;
  // The workspace root is already canonical, so the joined path can differ from its canonical form
  // only through the silo entry itself. That is what lets the comparison below detect a link.
  auto joined = runtime.workspace_root / *resolved;
  auto canonical = fs::canonical(joined, ec);
  // A silo folder that is a symbolic link (or leads elsewhere) is not a workspace root.
  if (ec || canonical != joined || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

std::function<fs::path(const std::string&)> ChannelFilePorts::workspace_roots() const {
  // Holds its own reference to the runtime, so the function stays usable after this object is
  // gone. An empty path means the silo has no usable root.
  return [runtime = runtime_](const std::string& silo) {
    return resolve_silo_root(*runtime, silo).value_or(fs::path());
  };
}

base::Awaitable<std::expected<std::shared_ptr<channel_core::Reservation>, channel_core::StoreError>>
ChannelFilePorts::reserve(std::string silo, std::string file_name, std::uint64_t size) {
  auto runtime = runtime_;
  auto work = [runtime, silo, file_name, size]()
      -> std::expected<std::shared_ptr<channel_files::Reservation>, channel_core::StoreError> {
    auto root = resolve_silo_root(*runtime, silo);
    if (!root) return std::unexpected(failed_store());
    channel_files::WorkspaceStore store(*root, runtime->staging, runtime->clock, runtime->probe);
    auto reserved = store.reserve(false, file_name, size);
    if (!reserved) return std::unexpected(map_store_error(reserved.error()));
    // Shared ownership lets the pending map hold the reservation now and a blocking commit or
    // abort hold it later.
    return std::make_shared<channel_files::Reservation>(std::move(*reserved));
  };
  auto reserved = co_await base::blocking(std::move(work));
  if (!reserved) co_return std::unexpected(reserved.error());
  // Taken only after the blocking work, since a mutex must not be held across a suspension that
  // may resume on another thread.
  std::lock_guard lock(mutex_);
  // Reservations whose staging file is gone (their writer gave up) are released.
  std::error_code ec;
  std::erase_if(pending_,
                [&](const auto& entry) { return !fs::exists(entry.second->staging_path(), ec); });
  auto id = next_id_++;
  // The path is read before the reservation is moved into the map. The caller gets only path and
  // id, and ends the transfer by passing that id to commit or abort.
  auto path = (*reserved)->staging_path();
  pending_.emplace(id, std::move(*reserved));
  co_return std::make_shared<channel_core::Reservation>(std::move(path), id);
}

base::Awaitable<std::expected<std::string, channel_core::StoreError>> ChannelFilePorts::commit(
    std::uint64_t id) {
  std::shared_ptr<channel_files::Reservation> reservation;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) co_return std::unexpected(failed_store());
    // Taken out of the map before the work starts, so of two calls with the same id only one gets
    // the reservation. A failed commit cannot be repeated by id either; the file must be reserved
    // again.
    reservation = std::move(it->second);
    pending_.erase(it);
  }
  auto work = [reservation]() { return reservation->commit(); };
  auto committed = co_await base::blocking(std::move(work));
  if (!committed) co_return std::unexpected(map_store_error(committed.error()));
  co_return std::move(*committed);
}

base::Awaitable<void> ChannelFilePorts::abort(std::uint64_t id) {
  std::shared_ptr<channel_files::Reservation> reservation;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    // An unknown id is ignored, so aborting after a commit, or twice, does nothing.
    if (it == pending_.end()) co_return;
    reservation = std::move(it->second);
    pending_.erase(it);
  }
  auto work = [reservation]() { (void)reservation->abort(); };
  co_await base::blocking(std::move(work));
}

base::Awaitable<std::expected<std::unique_ptr<channel_core::OpenGrant>, std::string>>
ChannelFilePorts::open(std::shared_ptr<channel_core::FileSender> sender, std::string silo,
                       std::string thread_key) {
  auto runtime = runtime_;
  // Resolved before the grant is opened, so a silo without a usable folder never gets one.
  auto resolve = [runtime, silo] { return resolve_silo_root(*runtime, silo); };
  auto root = co_await base::blocking(std::move(resolve));
  if (!root) co_return std::unexpected(std::string("channel file workspace unavailable"));
  auto grant =
      runtime_->grants->open(silo, thread_key, *root, std::make_shared<Sender>(std::move(sender)));
  // The caller owns the grant through this wrapper and ends it with close().
  co_return std::make_unique<HeldGrant>(std::move(grant));
}

std::optional<std::string> ChannelFilePorts::token_for(const std::string& silo,
                                                       const std::string& thread_key) {
  return runtime_->grants->token_for(silo, thread_key);
}

// Thread and caller are replaced by their digests, so the request carries no raw channel ids and
// the same pair maps to the same thread each time. Host tools are off, and the turn may be
// inactive for 300 seconds, or five minutes.
core::SiloPromptRequest channel_prompt_request(std::string_view caller, std::string_view thread,
                                               std::string prompt) {
  core::SiloPromptRequest request;
  request.prompt = std::move(prompt);
  request.thread_id = channel_key_digest(thread);
  request.caller = channel_key_digest(caller);
  request.host_tools = false;
  request.inactivity_timeout_seconds = 300;
  return request;
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
