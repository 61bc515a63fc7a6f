#pragma once

// The WhatsApp source adapter of the turn worker. Messages are answered from the payloads the
// webhook and the reconciler stored in the ledger; only media content is fetched, through
// wacli: voice notes and images into a per-message cache, documents into the turn's staging
// file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_whatsapp/message.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/channel_whatsapp/wacli.hpp"

namespace taluvo::channel_whatsapp {

inline constexpr std::uint64_t kVoiceBound = 26'214'400;
inline constexpr std::uint64_t kImageBound = 10'485'760;
inline constexpr std::uint64_t kDocumentLimit = 2'000'000'000;
inline constexpr std::int64_t kCacheMaxAgeSecs = 3'600;

// What a fetched record carries of the channel's own message.
struct StoredMessage {
  std::string name;  // the inbox row key
  WacliMessage message;
  std::string payload;  // the raw stored payload
};

struct DocumentRecord {
  std::shared_ptr<const StoredMessage> stored;
  std::optional<std::uint64_t> declared_size;
};

// The result of a document download: its size, or that the message has no such document.
struct NoDocument {};
// The download ran past its limit and was stopped.
struct OversizedDocument {
  std::uint64_t limit = 0;
};
using DocumentDownload = std::variant<NoDocument, std::uint64_t, OversizedDocument>;

channel_core::Attachment::Kind media_kind(std::string_view type);
// "[Audio]" and "[Album]" are wacli's stand-ins for media without a caption.
std::string prompt_text(std::string_view text, bool has_media);
channel_core::PromptError prompt_error(const channel_core::AgentPromptError& e);

namespace cache {
// The message's directory below the root, created when missing and checked to stay inside it.
std::expected<std::filesystem::path, std::string> cache_directory(const std::filesystem::path& root,
                                                                  std::string_view id);
enum class Presence { Present, Absent };
std::expected<Presence, std::string> regular_file(const std::filesystem::path& path);
std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path,
                                                     std::uint64_t bound);
std::expected<void, std::string> remove_if_present(const std::filesystem::path& path);
}  // namespace cache

struct WhatsAppSourceConfig {
  std::filesystem::path media_cache_root;
  base::time::Duration media_download_timeout = std::chrono::seconds(60);
  std::optional<base::time::Duration> document_download_timeout;
};

class WhatsAppSource final : public channel_core::SourceAdapter {
 public:
  WhatsAppSource(WacliRunner runner, std::string owner_jid, std::string reply_marker,
                 WhatsAppSourceConfig config, channel_core::ChannelLedger ledger,
                 WhatsAppStore store);

  base::Awaitable<std::expected<channel_core::FetchedMessage, channel_core::FetchError>> fetch(
      std::string message_resource_name) override;
  base::Awaitable<std::expected<bool, channel_core::FetchError>> is_echo(
      const channel_core::FetchedMessage& m) override;
  bool may_command(const std::string& sender) override { return sender == owner_jid_; }
  base::Awaitable<void> on_unaddressed(const channel_core::FetchedMessage&) override { co_return; }
  base::Awaitable<std::expected<std::optional<std::uint64_t>, channel_core::MediaError>>
  document_info(const channel_core::FetchedMessage& m, const channel_core::Attachment& a) override;
  base::Awaitable<std::expected<void, channel_core::MediaError>> download_document(
      const channel_core::FetchedMessage& m, const channel_core::Attachment& a,
      std::shared_ptr<channel_core::Reservation> reservation, std::uint64_t limit) override;
  base::Awaitable<channel_core::VoiceHandling> voice_handling(
      const channel_core::FetchedMessage& m, const channel_core::Attachment& a,
      std::shared_ptr<channel_core::Transcriber> transcriber) override;
  base::Awaitable<std::expected<std::string, channel_core::PromptError>> prompt_silo(
      std::shared_ptr<channel_core::AgentPrompt> prompt, std::string silo,
      channel_core::PromptInput input) override;
  // A cancel the agent cannot do is reported as unsupported.
  bool cancel_keeps_unsupported() const override { return true; }

  base::Awaitable<std::expected<StoredMessage, channel_core::FetchError>> stored_message(
      std::string name);
  base::Awaitable<std::expected<bool, channel_core::FetchError>> echo(WacliMessage message);
  base::Awaitable<std::expected<std::optional<DocumentRecord>, std::string>> document(
      std::string name, std::uint64_t index);
  base::Awaitable<std::expected<DocumentDownload, std::string>> download_document_to(
      std::string name, std::uint64_t index, std::filesystem::path staging, std::uint64_t limit);

  // Removes cache directories unchanged for more than an hour; blocking.
  std::expected<std::uint64_t, std::string> sweep_media_cache(base::time::SystemTime now) const;

  // The message's media through the cache, downloading it when no valid entry exists; the
  // failure says why the download gave up. One download runs at a time.
  base::Awaitable<std::expected<std::vector<std::uint8_t>, std::string>> download_media(
      WacliMessage message, std::uint64_t bound);

 private:
  WacliRunner runner_;
  std::string owner_jid_;
  std::string reply_marker_;
  WhatsAppSourceConfig config_;
  channel_core::ChannelLedger ledger_;
  WhatsAppStore store_;
  std::shared_ptr<base::AsyncRwLock> download_lock_ = std::make_shared<base::AsyncRwLock>();
};

inline constexpr base::time::Duration kMediaSweepInterval = std::chrono::seconds(60);

// Sweeps the media cache once a minute, the first time a minute after the start, until `cancel`
// fires; a failed sweep is logged and the next one runs as planned.
base::Awaitable<void> run_media_sweeper(std::shared_ptr<const WhatsAppSource> source,
                                        std::shared_ptr<base::time::Clock> clock,
                                        base::CancellationToken cancel);

}  // namespace taluvo::channel_whatsapp
