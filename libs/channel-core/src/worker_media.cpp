// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The same compiler flags the strand implementation pointer of Asio as possibly null.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "background.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/media.hpp"
#include "taluvo/channel_core/worker.hpp"

namespace taluvo::channel_core {

namespace {
constexpr std::string_view kTurn = "channel_core::worker::turn";
}  // namespace

// Sets the ports that attachment_parts hands to media::describe_media and turns media handling on.
// With media_enabled_ set, process_message renders attachments into the prompt text and then
// clears them from the fetched message.
TurnWorker& TurnWorker::with_media_ports(std::shared_ptr<Transcriber> transcriber,
                                         std::shared_ptr<ImageDescriber> describer) {
  transcriber_ = std::move(transcriber);
  describer_ = std::move(describer);
  media_enabled_ = true;
  return *this;
}

// A store alone also turns media handling on. Without one, voice_part and document_part are not
// reached: voice goes to media::describe_media and a document gets an unreadable label.
TurnWorker& TurnWorker::with_attachment_store(std::shared_ptr<AttachmentStore> store) {
  store_ = std::move(store);
  media_enabled_ = true;
  return *this;
}

// Leaves media_enabled_ as it is. The roots matter once document_part has saved a file and needs
// the silo's root to build a resource link.
TurnWorker& TurnWorker::with_workspace_roots(WorkspaceRoots roots) {
  roots_ = std::move(roots);
  return *this;
}

// Builds the text parts in attachment order and adds prompt resources to the caller's list. A
// stopped turn ends the loop with a short list and no error, so process_message checks the turn
// again before it uses the parts. A cancelled worker comes back as an error instead.
base::Awaitable<std::expected<std::vector<std::string>, TurnWorkerError>>
TurnWorker::attachment_parts(const std::string& message, const FetchedMessage& fetched,
                             const std::string& silo, const base::CancellationToken& turn,
                             std::vector<PromptResource>& resources) {
  std::vector<std::string> parts;
  // Counts the images before the current attachment. For image, document, image, the two
  // describe_media calls get 0 and 1.
  std::uint32_t images = 0;
  for (std::size_t index = 0; index < fetched.attachments.size(); ++index) {
    const auto& a = fetched.attachments[index];
    // The turn is checked before the worker, so when both are cancelled this ends as a stopped
    // turn and not as an error.
    if (turn.is_cancelled()) break;
    if (auto ok = ensure_not_cancelled(message); !ok) co_return std::unexpected(ok.error());
    std::string part;
    // An earlier attempt at this message may have saved this attachment already; its part is then
    // reused without a second reservation or download. The key includes the position in the list,
    // so the index must mean the same attachment on each attempt.
    if (auto saved = store_ ? saved_part(message, index) : std::nullopt) {
      // The prompt carries at most four resources. A fifth saved document still gets its text
      // part, just no resource.
      if (saved->resource && resources.size() < 4) resources.push_back(*saved->resource);
      part = std::move(saved->part);
    } else if (a.kind == Attachment::Kind::Voice && store_) {
      auto op = voice_part(message, fetched, a, index, silo, turn);
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(std::move(r.error()));
      part = std::move(*r);
    } else if (a.kind == Attachment::Kind::Document) {
      if (!store_) {
        part = media::unreadable_document_label(
            a.file_name ? std::optional<std::string_view>(*a.file_name) : std::nullopt);
      } else {
        auto op = document_part(message, fetched, a, index, silo, turn, resources);
        auto r = co_await std::move(op);
        if (!r) co_return std::unexpected(std::move(r.error()));
        part = std::move(*r);
      }
    } else {
      // Reached by images and by voice when no store is set.
      auto op = media::describe_media(a, images, transcriber_, describer_);
      part = co_await std::move(op);
    }
    if (a.kind == Attachment::Kind::Image) ++images;
    parts.push_back(std::move(part));
  }
  co_return parts;
}

namespace {

enum class Interrupted { None, Turn, Worker };

// A race does not say which token ended it, so the tokens are read afterwards. The turn comes
// first: with both cancelled the answer is Turn, and the callers return an empty part instead of
// an error.
Interrupted interrupted(const base::CancellationToken& turn,
                        const base::CancellationToken& worker) {
  if (turn.is_cancelled()) return Interrupted::Turn;
  if (worker.is_cancelled()) return Interrupted::Worker;
  return Interrupted::None;
}

}  // namespace

// Asks the source to handle the voice message first; if that gives text, the text is the part.
// Otherwise, when saving is offered, the file goes through reserve, download and commit, and the
// part is a label with its location. Failures become label text, so one bad attachment does not
// fail the message; a cancelled worker is the one error returned.
base::Awaitable<std::expected<std::string, TurnWorkerError>> TurnWorker::voice_part(
    const std::string& message, const FetchedMessage& fetched, const Attachment& a,
    std::size_t index, const std::string& silo, const base::CancellationToken& turn) {
  // Callers read error() on the result without testing it, so this may be used only once cancel_
  // is known to be cancelled.
  auto cancelled = [&] { return ensure_not_cancelled(message); };
  auto handling_op = source_->voice_handling(fetched, a, transcriber_);
  auto stop = detail::either(turn.cancelled(), cancel_.cancelled());
  auto handled = co_await base::detail::race(std::move(handling_op), std::move(stop));
  // Checked even when the handling won the race, so a result that arrives together with a stop is
  // discarded.
  switch (interrupted(turn, cancel_)) {
    case Interrupted::Turn:
      co_return std::string();
    case Interrupted::Worker:
      co_return std::unexpected(cancelled().error());
    case Interrupted::None:
      break;
  }
  if (!handled) co_return std::string(media::kVoiceFailed);
  if (handled->text) co_return std::move(*handled->text);
  if (!handled->offer_save) co_return std::string(media::kVoiceFailed);

  // With no declared size the whole save limit is reserved. That value equals the limit and so
  // passes the check below.
  const std::uint64_t size = handled->declared_size.value_or(media::kSaveLimit);
  if (size > media::kSaveLimit) co_return media::too_large_label(size);
  auto reserve_op = store_->reserve(silo, media::voice_filename(a), size);
  auto reservation = co_await std::move(reserve_op);
  if (!reservation) {
    // Nothing was reserved here, so there is nothing to abort.
    switch (reservation.error().kind) {
      case StoreError::Kind::TooLarge:
        co_return media::too_large_label(reservation.error().size);
      case StoreError::Kind::InsufficientSpace:
        co_return std::string(media::kVoiceLowDisk);
      case StoreError::Kind::Failed:
        break;
    }
    co_return std::string(media::kVoiceFailed);
  }
  const auto id = (*reservation)->id();
  // The captures live in the lambda object and not in the coroutine frame, so abort has to outlive
  // each call; awaiting the call on the spot ensures that.
  auto abort = [this, id]() -> base::Awaitable<void> {
    auto op = store_->abort(id);
    co_await std::move(op);
  };
  // At most what was reserved: a sender's declared size may be a lie.
  auto download_op = source_->download_document(fetched, a, *reservation, size);
  auto stop_download = detail::either(turn.cancelled(), cancel_.cancelled());
  auto downloaded = co_await base::detail::race(std::move(download_op), std::move(stop_download));
  // Read once, so the choice between the two exits below rests on the same state that led to the
  // abort.
  auto after = interrupted(turn, cancel_);
  if (after != Interrupted::None) {
    co_await abort();
    if (after == Interrupted::Turn) co_return std::string();
    co_return std::unexpected(cancelled().error());
  }
  if (!downloaded || !*downloaded) {
    co_await abort();
    // The label gets one more than the limit that was passed: a beyond_limit of 1000 is reported
    // as 1001.
    if (downloaded && downloaded->error().beyond_limit)
      co_return media::too_large_label(*downloaded->error().beyond_limit + 1);
    co_return std::string(media::kVoiceFailed);
  }
  // The commit is not raced against the tokens, so a stop that arrives now does not interrupt it.
  auto commit_op = store_->commit(id);
  auto location = co_await std::move(commit_op);
  if (!location) {
    co_await abort();
    co_return std::string(media::kVoiceFailed);
  }
  auto label = media::voice_saved_label(*location, size);
  // Remembered after the commit succeeded, so a failed attachment is tried again on the next
  // attempt. Voice has no prompt resource, hence the nullopt.
  remember_saved(message, index, {label, std::nullopt});
  co_return label;
}

// Follows the same reserve, download and commit steps as voice_part, but takes the size from
// document_info and may add a resource link. Failures are logged by stage and returned as label
// text; a stopped turn gives an empty string and a cancelled worker an error.
base::Awaitable<std::expected<std::string, TurnWorkerError>> TurnWorker::document_part(
    const std::string& message, const FetchedMessage& fetched, const Attachment& a,
    std::size_t index, const std::string& silo, const base::CancellationToken& turn,
    std::vector<PromptResource>& resources) {
  const std::string name = a.file_name.value_or("document");
  auto stage_failed = [&](std::string_view stage, const std::string& error) {
    base::log::warn(kTurn,
                    "turn worker: document attachment stage '{}' failed for '{}' in silo '{}': {}",
                    stage, message, silo, error);
  };
  auto info_op = source_->document_info(fetched, a);
  auto info = co_await std::move(info_op);
  if (!info) {
    stage_failed("size", info.error().to_string());
    co_return media::unreadable_document_label(name);
  }
  // An unknown size is not a failure: the full save limit is reserved in its place.
  const std::uint64_t size = info->value_or(media::kSaveLimit);
  if (size > media::kSaveLimit) co_return media::too_large_document_label(name, size);

  auto reserve_op = store_->reserve(silo, name, size);
  auto reservation = co_await std::move(reserve_op);
  if (!reservation) {
    stage_failed("reserve", reservation.error().to_string());
    switch (reservation.error().kind) {
      case StoreError::Kind::TooLarge:
        co_return media::too_large_document_label(name, reservation.error().size);
      case StoreError::Kind::InsufficientSpace:
        co_return media::low_disk_document_label(name);
      case StoreError::Kind::Failed:
        break;
    }
    co_return media::unreadable_document_label(name);
  }
  const auto id = (*reservation)->id();
  auto abort = [this, id]() -> base::Awaitable<void> {
    auto op = store_->abort(id);
    co_await std::move(op);
  };
  // At most what was reserved: a sender's declared size may be a lie.
  auto download_op = source_->download_document(fetched, a, *reservation, size);
  auto stop = detail::either(turn.cancelled(), cancel_.cancelled());
  auto downloaded = co_await base::detail::race(std::move(download_op), std::move(stop));
  // Cancellation is examined before the download result, so even a finished download is aborted
  // when the turn or the worker has been cancelled.
  switch (interrupted(turn, cancel_)) {
    case Interrupted::Turn:
      co_await abort();
      co_return std::string();
    case Interrupted::Worker:
      co_await abort();
      co_return std::unexpected(ensure_not_cancelled(message).error());
    case Interrupted::None:
      break;
  }
  if (!downloaded || !*downloaded) {
    stage_failed("download", downloaded ? downloaded->error().to_string() : "interrupted");
    co_await abort();
    if (downloaded && downloaded->error().beyond_limit)
      co_return media::too_large_document_label(name, *downloaded->error().beyond_limit + 1);
    co_return media::unreadable_document_label(name);
  }
  auto commit_op = store_->commit(id);
  auto location = co_await std::move(commit_op);
  if (!location) {
    stage_failed("commit", location.error().to_string());
    co_await abort();
    co_return media::unreadable_document_label(name);
  }
  std::optional<PromptResource> resource;
  // The link is optional. With no roots set, or no root for this silo, the label alone tells the
  // agent where the file is.
  if (roots_) {
    if (auto root = roots_(silo)) {
      auto link_op = media::resource_link_for(*root, *location, name);
      resource = co_await std::move(link_op);
    }
  }
  // Pushed as a copy, because the original is moved into the saved record below. The record keeps
  // the resource even when the limit of four left it out here.
  if (resource && resources.size() < 4) resources.push_back(*resource);
  auto label = media::saved_document_label(name, *location);
  remember_saved(message, index, {label, std::move(resource)});
  co_return label;
}

// Returns a copy taken under the lock, so the caller can go on to suspend without holding the
// mutex or a reference into the map.
std::optional<TurnWorker::SavedPart> TurnWorker::saved_part(const std::string& message,
                                                            std::size_t index) {
  std::lock_guard g(saved_mutex_);
  auto it = saved_.find({message, index});
  if (it == saved_.end()) return std::nullopt;
  return it->second;
}

void TurnWorker::remember_saved(const std::string& message, std::size_t index, SavedPart part) {
  std::lock_guard g(saved_mutex_);
  saved_.insert_or_assign({message, index}, std::move(part));
}

// The map is ordered by message and then index, so one message's entries lie side by side. With
// keys (a,1), (b,0), (b,2), (c,0), forgetting b starts at (b,0), erases two entries and stops at
// c.
void TurnWorker::forget_saved(const std::string& message) {
  std::lock_guard g(saved_mutex_);
  auto it = saved_.lower_bound({message, 0});
  while (it != saved_.end() && it->first.first == message) it = saved_.erase(it);
}

}  // namespace taluvo::channel_core
