/*
 * Provides the parts that set up Workspace Events: resource names from the environment or
 * defaults, a subscription state store, an API client and a joinable background task. The store
 * works on a file if given a path and otherwise on a map guarded by a mutex. The API wrapper gets
 * a token and builds a client for each call, so no call relies on a token saved from an earlier
 * one. A WorkerTask shares its state with the running coroutine, which stores its result first and
 * then wakes those who joined.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <exception>
#include <utility>

#include "taluvo/base/text.hpp"

namespace taluvo::silo_lifecycle::workspace_events_setup {
namespace {

using ApiError = we::WorkspaceEventsApiError;
constexpr std::string_view kSubscriptions = "/subscriptions/";

}  // namespace

std::string WorkspaceEventsSetupError::to_string() const {
  switch (kind_) {
    case Kind::CredentialProvider:
      return "failed to initialize credential provider: " + text_;
    case Kind::StateStore:
      return "failed to open subscription state store: " + text_;
    case Kind::LedgerOpen:
      return "failed to open the channel ledger: " + text_;
    case Kind::Bootstrap:
      return "failed to bootstrap subscription: " + text_;
  }
  // Reached only if `kind_` holds a value outside the enumerators above.
  return text_;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 is treated as if the variable were unset, so callers fall
    // back to their defaults.
    if (!value || !base::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

// Each variable overrides its own name independently and is used whole, without `project` being
// added. Setting only the topic leaves the subscription at its default.
PubsubNames pubsub_names(std::string_view project, const EnvLookup& env) {
  PubsubNames names;
  names.subscription = env(kSubscriptionEnv)
                           .value_or("projects/" + std::string(project) +
                                     "/subscriptions/vexa-workspace-events-sub");
  names.topic =
      env(kTopicEnv).value_or("projects/" + std::string(project) + "/topics/vexa-workspace-events");
  return names;
}

// The static access token is not part of this config; spawn_ingress_worker passes it separately.
// It also takes the idle path when the endpoint is unset, so the empty fallback does not reach the
// pull loop from there.
PubsubPullConfig pubsub_pull_config(const WorkspaceEventsSettings& settings) {
  PubsubPullConfig config;
  config.subscription = settings.subscription;
  config.endpoint = settings.pubsub_endpoint.value_or("");
  config.credentials_json = settings.credential_json;
  return config;
}

// Maps "projects/p1/subscriptions/s1" to "projects/p1/topics/s1": the marker is found at 11, past
// the 9 characters of the prefix, and a name follows it. Input with a missing prefix, an empty
// project or an empty name comes back unchanged.
std::string destination_topic_for(std::string_view subscription) {
  const auto at = subscription.find(kSubscriptions);
  constexpr std::string_view kProjects = "projects/";
  if (at != std::string_view::npos && at > kProjects.size() &&
      at + kSubscriptions.size() < subscription.size() && subscription.starts_with(kProjects))
    return std::string(subscription.substr(0, at)) + "/topics/" +
           std::string(subscription.substr(at + kSubscriptions.size()));
  return std::string(subscription);
}

std::expected<std::shared_ptr<SubscriptionStateStore>, WorkspaceEventsSetupError>
SubscriptionStateStore::open(std::optional<std::filesystem::path> path) {
  auto store = std::make_shared<SubscriptionStateStore>();
  if (!path) return store;
  we::FileSubscriptionStore file(std::move(*path));
  // Validated before the store adopts the file, so a bad file is reported at open and not on the
  // first load or save.
  if (auto valid = file.validate(); !valid)
    return std::unexpected(WorkspaceEventsSetupError(WorkspaceEventsSetupError::Kind::StateStore,
                                                     valid.error().to_string()));
  store->file_.emplace(std::move(file));
  return store;
}

// A key that is not found is a success holding an empty optional; the error side is left to the
// file store. The mutex guards only the in-memory map.
std::expected<std::optional<we::SubscriptionRecord>, we::StoreError> SubscriptionStateStore::load(
    const we::SubscriptionKey& key) {
  if (file_) return file_->load(key);
  std::lock_guard lock(mutex_);
  auto it = memory_.find(key);
  if (it == memory_.end()) return std::optional<we::SubscriptionRecord>();
  return std::optional(it->second);
}

std::expected<void, we::StoreError> SubscriptionStateStore::save(
    const we::SubscriptionKey& key, const we::SubscriptionRecord& record) {
  if (file_) return file_->save(key, record);
  std::lock_guard lock(mutex_);
  // An existing record for the key is replaced whole.
  memory_.insert_or_assign(key, record);
  return {};
}

std::expected<std::optional<we::SubscriptionRecord>, we::StoreError>
SubscriptionStateStore::migrate_legacy_if_present(const std::string& account_id,
                                                  const std::string& target_resource) {
  if (file_) return file_->migrate_legacy_if_present(account_id, target_resource);
  // The in-memory store starts empty, so it has no legacy record to migrate.
  return std::optional<we::SubscriptionRecord>();
}

// A provider error, an absent token and an empty token all become a CredentialProvider error, so a
// caller that gets a value has a non-empty token.
base::Awaitable<std::expected<std::string, WorkspaceEventsSetupError>> fetch_workspace_token(
    std::shared_ptr<core::CloudTokenProvider> provider) {
  using E = WorkspaceEventsSetupError;
  auto token = co_await provider->get_token();
  if (!token) co_return std::unexpected(E(E::Kind::CredentialProvider, token.error().to_string()));
  if (!*token || (*token)->empty())
    co_return std::unexpected(E(E::Kind::CredentialProvider,
                                "no Workspace access token available for the configured account"));
  co_return std::move(**token);
}

base::Awaitable<
    std::expected<std::shared_ptr<we::WorkspaceEventsApiClient>, we::WorkspaceEventsApiError>>
TokenRefreshingEventsApi::client() {
  auto fetched = fetch_workspace_token(tokens_);
  auto token = co_await std::move(fetched);
  if (!token) {
    // Callers expect an API error, so a token failure is wrapped in one. The kind is Create
    // whichever call was being made, and the real cause is in the body.
    ApiError error;
    error.kind = ApiError::Kind::Create;
    error.body = token.error().to_string();
    co_return std::unexpected(std::move(error));
  }
  co_return we::WorkspaceEventsApiClient::with_base_url(base_url_, std::move(*token), http_);
}

base::Awaitable<std::expected<we::SubscriptionResource, ApiError>>
TokenRefreshingEventsApi::get_subscription(std::string name) {
  auto made = co_await client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Held in this frame so that the client outlives the request awaited on the next line.
  auto api = std::move(*made);
  co_return co_await api->get_subscription(std::move(name));
}

// Fetches a single page and passes `page_token` on as given; following further pages is up to the
// caller, and each one asks for a token again.
base::Awaitable<std::expected<we::SubscriptionPage, ApiError>>
TokenRefreshingEventsApi::list_subscriptions(std::string target_resource,
                                             std::optional<std::string> page_token) {
  auto made = co_await client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto api = std::move(*made);
  co_return co_await api->list_subscriptions(std::move(target_resource), std::move(page_token));
}

base::Awaitable<std::expected<we::SubscriptionResource, ApiError>>
TokenRefreshingEventsApi::patch_subscription(std::string name,
                                             we::PatchSubscriptionRequest request) {
  auto made = co_await client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto api = std::move(*made);
  co_return co_await api->patch_subscription(std::move(name), std::move(request));
}

base::Awaitable<std::expected<we::SubscriptionResource, ApiError>>
TokenRefreshingEventsApi::create_subscription(we::CreateSubscriptionRequest request) {
  auto made = co_await client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto api = std::move(*made);
  co_return co_await api->create_subscription(std::move(request));
}

struct WorkerTask::State {
  base::CancellationToken done;  // cancelled once `result` holds the end
  std::mutex mutex;
  std::optional<std::expected<TaskResult, std::string>> result;

  void finish(std::expected<TaskResult, std::string> r) {
    {
      std::lock_guard lock(mutex);
      // The first end wins. UnfinishedGuard calls this again whenever the frame is destroyed, and
      // that call must not overwrite a real result.
      if (result) return;
      result = std::move(r);
    }
    // Signalled after the lock is released, so a woken join does not run into a mutex still held
    // here.
    done.cancel();
  }
};

namespace {

// Records "task was cancelled" when the coroutine frame goes without having finished (the
// runtime was torn down under it, even before it first ran): a parameter of the coroutine, it
// lives exactly as long as the frame.
struct UnfinishedGuard {
  std::shared_ptr<WorkerTask::State> state;
  explicit UnfinishedGuard(std::shared_ptr<WorkerTask::State> s) : state(std::move(s)) {}
  // Moving empties the source, so only the guard that ends up in the frame reports. Otherwise the
  // temporary passed at spawn would record a cancellation before the body had run.
  UnfinishedGuard(UnfinishedGuard&& other) noexcept : state(std::move(other.state)) {}
  UnfinishedGuard(const UnfinishedGuard&) = delete;
  UnfinishedGuard& operator=(const UnfinishedGuard&) = delete;
  UnfinishedGuard& operator=(UnfinishedGuard&&) = delete;
  ~UnfinishedGuard() {
    if (state) state->finish(std::unexpected(std::string("task was cancelled")));
  }
};

// Keeps two kinds of failure apart: an error returned by the body stays inside its TaskResult,
// while an exception becomes an error of the outer expected.
base::Awaitable<void> run_task(UnfinishedGuard guard, base::Awaitable<TaskResult> body) {
  std::expected<TaskResult, std::string> end;
  try {
    end = co_await std::move(body);
  } catch (const std::exception& e) {
    end = std::unexpected(std::string("task panicked: ") + e.what());
  } catch (...) {
    end = std::unexpected(std::string("task panicked"));
  }
  guard.state->finish(std::move(end));
}

}  // namespace

WorkerTask WorkerTask::spawn(boost::asio::any_io_executor executor,
                             base::Awaitable<TaskResult> body) {
  // One state is shared by the guard and the returned handle, so the result can still be read
  // after the coroutine frame is gone.
  auto state = std::make_shared<State>();
  boost::asio::co_spawn(executor, run_task(UnfinishedGuard(state), std::move(body)),
                        boost::asio::detached);
  return WorkerTask(std::move(state));
}

base::Awaitable<std::expected<TaskResult, std::string>> WorkerTask::join() const {
  // The local copy keeps the state alive during the wait, even if this WorkerTask is destroyed
  // meanwhile.
  auto state = state_;
  co_await state->done.cancelled();
  std::lock_guard lock(state->mutex);
  // Always set by now, because finish stores the result before it cancels `done`. It is copied,
  // not moved, so several joins can each read it.
  co_return *state->result;
}

bool WorkerTask::finished() const {
  return state_->done.is_cancelled();
}

// Looks only at the outer layer: an exception or a destroyed frame gives an error, while a worker
// that returned by itself gives success, whatever its own TaskResult holds.
base::Awaitable<TaskResult> join_renewal_worker(WorkerTask renewal) {
  auto joined = co_await renewal.join();
  if (!joined)
    co_return std::unexpected("renewal worker did not terminate cleanly: " + joined.error());
  co_return TaskResult();
}

}  // namespace taluvo::silo_lifecycle::workspace_events_setup
