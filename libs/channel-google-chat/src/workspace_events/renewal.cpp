/*
 * Keeps a Workspace Events subscription alive for one account. run() repeats renewal_step(), which
 * loads the stored record, or checks a legacy one against the API, and from the time left does
 * nothing, calls renew() or calls reconcile(). reconcile() lists what exists remotely, lets
 * adopt_from() take over a matching subscription, and creates one if the list is empty or could
 * not be read. Progress lives in the store and the remote service, so a failed step is tried again
 * later from what they hold.
 */
#include "taluvo/channel_google_chat/workspace_events/renewal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "taluvo/base/log.hpp"

namespace taluvo::channel_google_chat::workspace_events {

namespace {

constexpr std::string_view kLog = "channel_google_chat::workspace_events::renewal";

std::string log_time(base::time::SystemTime t) {
  return base::time::format_rfc3339(t, {base::time::Fraction::shortest_nonzero, false});
}

std::string_view kind_name(RenewalOutcome::Kind k) {
  switch (k) {
    case RenewalOutcome::Kind::Recreated:
      return "Recreated";
    case RenewalOutcome::Kind::Adopted:
      return "Adopted";
    case RenewalOutcome::Kind::Renewed:
      return "Renewed";
    case RenewalOutcome::Kind::NoOp:
      return "NoOp";
  }
  return "NoOp";
}

}  // namespace

std::string RenewalOutcome::debug() const {
  return fmt::format(
      "{} {{ subscription_id: \"{}\", expires_at: {} }}", kind_name(kind), subscription_id,
      base::time::format_rfc3339(expires_at, {base::time::Fraction::shortest_nonzero}));
}

std::string RenewalError::to_string() const {
  // Either error may be absent, in which case it renders as empty text and the cases below can
  // format without testing for it.
  const std::string s = store ? store->to_string() : std::string();
  const std::string a = api ? api->to_string() : std::string();
  switch (kind) {
    case Kind::StoreRead:
      return fmt::format("Failed to read subscription state from store for account {}: {}", account,
                         s);
    case Kind::StoreWrite:
      return fmt::format("Failed to persist subscription state to store for account {}: {}",
                         account, s);
    case Kind::Create:
      return fmt::format("Workspace Events API subscription creation failed for account {}: {}",
                         account, a);
    case Kind::List:
      return fmt::format("Workspace Events API subscription list failed for account {}: {}",
                         account, a);
    case Kind::Patch:
      return fmt::format(
          "Workspace Events API subscription patch/renew failed for account {}, subscription {}: "
          "{}",
          account, subscription, a);
    case Kind::RefuseAdopt:
      return fmt::format(
          "Refusing to adopt subscription {} for account {}: its configuration does not match this "
          "deployment's desired config; it will not be modified or deleted",
          subscription, account);
  }
  return {};
}

// The single definition of what a subscription should look like: matching, creating and the stored
// record all use it. After a change here, existing subscriptions with the old settings fail
// matches_desired() and adopt_from() refuses them.
DesiredSubscriptionConfig SubscriptionRenewalWorker::desired_config() const {
  return {config_.pubsub_topic, {std::string(kMessageCreatedEvent)}, false};
}

bool SubscriptionRenewalWorker::matches_desired(const SubscriptionResource& r) const {
  const auto desired = desired_config();
  if (r.target_resource != config_.target_resource) return false;
  if (!r.pubsub_topic || *r.pubsub_topic != desired.pubsub_topic) return false;
  // Sorted copies make the order of event types irrelevant, but repeats still count: A,B equals
  // B,A, while A,A does not equal A.
  auto have = r.event_types;
  auto want = desired.event_types;
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  return have == want && r.include_resource == desired.include_resource;
}

// Stores the desired configuration, not one read from r. This is accurate because callers pass a
// resource that has passed matches_desired() or was just created from that same configuration.
SubscriptionRecord SubscriptionRenewalWorker::record_from(const SubscriptionResource& r) const {
  return {r.name, r.expire_time, r.etag, desired_config()};
}

// Either sign is enough, so a conflict reported under another status is still recognised by its
// body. The kind test keeps the same text from a different API call from counting.
bool SubscriptionRenewalWorker::is_create_conflict(const WorkspaceEventsApiError& e) {
  return e.kind == WorkspaceEventsApiError::Kind::Create &&
         (e.status == 409 || e.body.find("ALREADY_EXISTS") != std::string::npos);
}

RenewalError SubscriptionRenewalWorker::store_read_error(StoreError e) const {
  return {RenewalError::Kind::StoreRead, config_.account_id, {}, std::move(e), {}};
}
RenewalError SubscriptionRenewalWorker::store_write_error(StoreError e) const {
  return {RenewalError::Kind::StoreWrite, config_.account_id, {}, std::move(e), {}};
}

base::Awaitable<std::expected<void, StoreError>> SubscriptionRenewalWorker::save(
    SubscriptionRecord record) {
  // The job holds its own copies of the store handle and key, and takes over the record, so it
  // does not reach through this while it runs.
  auto store = store_;
  auto job = [store, key = key(), record = std::move(record)] { return store->save(key, record); };
  co_return co_await base::blocking(std::move(job));
}

base::Awaitable<std::expected<RenewalOutcome, RenewalError>>
SubscriptionRenewalWorker::renewal_step() {
  // Read once, so that the decisions of this step, including those made in reconcile(), refer to
  // the same moment.
  const auto now = clock_->now();
  const std::string& account = config_.account_id;
  auto store = store_;
  auto load_job = [store, key = key()] { return store->load(key); };
  auto loaded = co_await base::blocking(std::move(load_job));
  if (!loaded) co_return std::unexpected(store_read_error(loaded.error()));
  std::optional<SubscriptionRecord> record = std::move(*loaded);
  if (!record) {
    auto legacy_job = [store, account, target = config_.target_resource] {
      return store->migrate_legacy_if_present(account, target);
    };
    auto candidate = co_await base::blocking(std::move(legacy_job));
    if (!candidate) co_return std::unexpected(store_read_error(candidate.error()));
    if (!*candidate) co_return co_await reconcile(now);
    const std::string name = (*candidate)->subscription_name;
    // A legacy record is no more than a hint. It is kept after the remote subscription has been
    // fetched and found to match; a failed fetch or a mismatch leads to reconcile() instead of an
    // error. What gets saved is built from the remote answer, not from the legacy content.
    auto remote_op = api_->get_subscription(name);
    auto remote = co_await std::move(remote_op);
    if (!remote) {
      base::log::warn(kLog,
                      "workspace events: legacy subscription record {} for {} could not be "
                      "validated remotely ({}); reconciling from the API",
                      name, account, remote.error().to_string());
      co_return co_await reconcile(now);
    }
    if (!matches_desired(*remote)) {
      base::log::warn(kLog,
                      "workspace events: legacy subscription record {} for {} does not match the "
                      "desired configuration remotely; discarding it and reconciling from the API",
                      name, account);
      co_return co_await reconcile(now);
    }
    auto migrated = record_from(*remote);
    auto saved = co_await save(migrated);
    if (!saved) co_return std::unexpected(store_write_error(saved.error()));
    base::log::info(kLog,
                    "workspace events: migrated legacy subscription record {} for {} after "
                    "remote validation",
                    name, account);
    // The migrated record goes through the same expiry checks as a loaded one, so it may be
    // renewed in this very step.
    record = std::move(migrated);
  }
  // Expiry is tested before the margin, because an expired subscription is reconciled and not
  // patched. With renew_before at 2 hours and expiry at 12:00, a step at 09:00 gives NoOp, one at
  // 10:00 renews because exactly 2 hours is not more than the margin, and one at 12:00 reconciles.
  if (now >= record->expire_time) {
    base::log::warn(kLog, "workspace events: subscription {} for {} expired at {}; reconciling",
                    record->subscription_name, account, log_time(record->expire_time));
    co_return co_await reconcile(now);
  }
  if (record->expire_time - now > config_.renew_before)
    co_return RenewalOutcome{RenewalOutcome::Kind::NoOp, record->subscription_name,
                             record->expire_time};
  base::log::info(kLog, "workspace events: subscription {} for {} expires at {}; renewing",
                  record->subscription_name, account, log_time(record->expire_time));
  co_return co_await renew(record->subscription_name);
}

base::Awaitable<SubscriptionRenewalWorker::Result> SubscriptionRenewalWorker::renew(
    std::string name) {
  auto patched_op =
      api_->patch_subscription(name, PatchSubscriptionRequest{std::string(kSubscriptionTtl)});
  auto patched = co_await std::move(patched_op);
  // A failed patch does not lead to reconcile() here. Nothing is saved, so a later step decides
  // again from the old record: it patches once more, or reconciles when the expiry has passed.
  if (!patched)
    co_return std::unexpected(
        RenewalError{RenewalError::Kind::Patch, config_.account_id, name, {}, patched.error()});
  // The service may answer without a name; the patched one is still the one we manage.
  const std::string kept = patched->name.empty() ? name : patched->name;
  SubscriptionRecord record{kept, patched->expire_time, patched->etag, desired_config()};
  // The remote subscription is already extended at this point, so a StoreWrite error from here
  // does not mean that the renewal itself failed.
  auto saved = co_await save(record);
  if (!saved) co_return std::unexpected(store_write_error(saved.error()));
  co_return RenewalOutcome{RenewalOutcome::Kind::Renewed, kept, patched->expire_time};
}

base::Awaitable<std::expected<std::vector<SubscriptionResource>, WorkspaceEventsApiError>>
SubscriptionRenewalWorker::list_all() {
  std::vector<SubscriptionResource> all;
  std::optional<std::string> token;
  // The limit stops a service that keeps handing out page tokens. Reaching it returns the partial
  // list as a success, so adopt_from() can miss a match on a later page, whereas a failed page
  // discards those collected before it.
  for (std::size_t page = 0; page < kMaxListPages; ++page) {
    auto r_op = api_->list_subscriptions(config_.target_resource, token);
    auto r = co_await std::move(r_op);
    if (!r) co_return std::unexpected(r.error());
    for (auto& s : r->subscriptions) all.push_back(std::move(s));
    // An empty token ends the listing just as a missing one does.
    if (!r->next_page_token || r->next_page_token->empty()) co_return all;
    token = std::move(r->next_page_token);
  }
  base::log::warn(kLog,
                  "workspace events: subscription list for {} exceeded {} pages; continuing with "
                  "what was collected",
                  config_.account_id, kMaxListPages);
  co_return all;
}

// Gives a three-way answer. nullopt means the list was empty and the caller may create;
// RefuseAdopt means subscriptions exist but none matches, which stops creation; otherwise it is
// the result of taking over the first match. The whole list is searched before refusing, so a
// foreign subscription beside a matching one does no harm.
base::Awaitable<std::optional<SubscriptionRenewalWorker::Result>>
SubscriptionRenewalWorker::adopt_from(std::vector<SubscriptionResource> list,
                                      base::time::SystemTime now) {
  auto it = std::find_if(list.begin(), list.end(),
                         [this](const SubscriptionResource& r) { return matches_desired(r); });
  if (it == list.end()) {
    if (list.empty()) co_return std::nullopt;
    co_return Result(std::unexpected(RenewalError{
        RenewalError::Kind::RefuseAdopt, config_.account_id, list.front().name, {}, {}}));
  }
  base::log::info(kLog, "workspace events: adopting existing subscription {} for {} (expires {})",
                  it->name, config_.account_id, log_time(it->expire_time));
  // A match with little time left, or one already expired, is patched instead. The outcome is then
  // Renewed rather than Adopted, and renew() does the saving.
  if (it->expire_time - now > config_.renew_before) {
    auto saved = co_await save(record_from(*it));
    if (!saved) co_return Result(std::unexpected(store_write_error(saved.error())));
    co_return Result(RenewalOutcome{RenewalOutcome::Kind::Adopted, it->name, it->expire_time});
  }
  co_return co_await renew(it->name);
}

// The two listings are treated differently. A failure of the first is logged and creation is still
// tried, since it can succeed or reveal a conflict. After a conflict the listing is the way to
// find the existing subscription, so a failure of the second is returned.
base::Awaitable<SubscriptionRenewalWorker::Result> SubscriptionRenewalWorker::reconcile(
    base::time::SystemTime now) {
  const std::string& account = config_.account_id;
  auto listed = co_await list_all();
  if (!listed) {
    base::log::warn(kLog,
                    "workspace events: could not list subscriptions for {} before creating ({}); "
                    "proceeding to create",
                    account, listed.error().to_string());
  } else {
    auto adopted = co_await adopt_from(std::move(*listed), now);
    if (adopted) co_return std::move(*adopted);
  }
  const auto desired = desired_config();
  CreateSubscriptionRequest request{config_.target_resource, desired.event_types,
                                    desired.pubsub_topic, desired.include_resource,
                                    std::string(kSubscriptionTtl)};
  auto created_op = api_->create_subscription(std::move(request));
  auto created = co_await std::move(created_op);
  if (created) {
    // If this save fails, the subscription still exists remotely, and a later reconcile() can find
    // it in the listing and adopt it.
    auto saved = co_await save(record_from(*created));
    if (!saved) co_return std::unexpected(store_write_error(saved.error()));
    co_return RenewalOutcome{RenewalOutcome::Kind::Recreated, created->name, created->expire_time};
  }
  const auto conflict = created.error();
  if (!is_create_conflict(conflict))
    co_return std::unexpected(RenewalError{RenewalError::Kind::Create, account, {}, {}, conflict});
  base::log::info(kLog,
                  "workspace events: create for {} conflicted ({}); re-listing to adopt the winner",
                  account, conflict.to_string());
  auto relisted = co_await list_all();
  if (!relisted)
    co_return std::unexpected(
        RenewalError{RenewalError::Kind::List, account, {}, {}, relisted.error()});
  // If the second listing is empty, there is nothing to adopt and the original conflict is
  // returned as a Create error.
  auto adopted = co_await adopt_from(std::move(*relisted), now);
  if (adopted) co_return std::move(*adopted);
  co_return std::unexpected(RenewalError{RenewalError::Kind::Create, account, {}, {}, conflict});
}

base::Awaitable<void> SubscriptionRenewalWorker::run(base::CancellationToken token) {
  // Keeps the worker alive while the coroutine is suspended. The object must already be owned by a
  // shared_ptr, or this call throws.
  auto self = shared_from_this();
  // The first step runs without a wait. Cancellation is looked at between steps, so a step under
  // way is finished first.
  while (!token.is_cancelled()) {
    auto step = co_await renewal_step();
    if (step) {
      base::log::debug(kLog, "workspace events: renewal step for {}: {}", config_.account_id,
                       step->debug());
    } else {
      base::log::error(kLog, "workspace events: renewal step failed; will retry in {}s: {}",
                       config_.check_interval.count(), step.error().to_string());
    }
    auto cancelled = token.cancelled();
    // Racing the sleep against cancellation means a stop need not wait out the interval. Keep
    // check_interval shorter than renew_before: with a 2-hour interval and a 1-hour margin, a
    // check with 70 minutes left does nothing and the next one finds the subscription expired.
    auto wait = clock_->sleep_for(config_.check_interval);
    auto r = co_await base::detail::race(std::move(cancelled), std::move(wait));
    if (r) break;
  }
  base::log::info(kLog, "workspace events: renewal worker for {} stopped", config_.account_id);
}

}  // namespace taluvo::channel_google_chat::workspace_events
