#pragma once

// The Workspace Events path's source adapter for the turn worker: fetches the inbound Chat
// message as the signed-in user, decides whether it was addressed to the user and which
// conversation and session it belongs to, recognises the user's own messages, keeps
// unaddressed group messages as context, and runs the silo turn with that context.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_google_chat/workspace_events/fetch.hpp"
#include "taluvo/channel_google_chat/workspace_events/pending.hpp"

namespace taluvo::channel_google_chat::workspace_events {

inline constexpr std::string_view kDefaultGoogleApisBaseUrl = "https://www.googleapis.com";

// The signed-in user as "users/{id}", asked of the OAuth2 userinfo endpoint once and kept.
class UserinfoSelfIdentity {
 public:
  UserinfoSelfIdentity(std::shared_ptr<core::CloudTokenProvider> tokens,
                       std::optional<std::string> base_url,
                       std::shared_ptr<net::RemoteClient> http);

  // One resolution at a time; a failure is not kept, the next call asks again.
  base::Awaitable<std::expected<std::string, std::string>> resolve();

 private:
  std::shared_ptr<core::CloudTokenProvider> tokens_;
  std::string base_url_;
  std::shared_ptr<net::RemoteClient> http_;
  base::AsyncRwLock flight_;
  std::mutex mutex_;
  std::optional<std::string> resolved_;
};

bool mentions_self(const std::vector<Mention>& mentions, std::string_view self_id);
// "spaces/{id}" of "spaces/{id}/messages/{id}", or none.
std::optional<std::string> space_name_of(std::string_view message_name);
channel_core::FetchError map_fetch_error(const FetchError& e);

class GoogleSource final : public channel_core::SourceAdapter {
 public:
  GoogleSource(std::shared_ptr<WorkspaceMessageFetcher> fetcher,
               std::shared_ptr<UserinfoSelfIdentity> identity,
               std::shared_ptr<PendingContextBuffer> pending);

  GoogleSource& with_commanders(std::vector<std::string> commanders) {
    set_commanders(std::move(commanders));
    return *this;
  }
  void set_commanders(std::vector<std::string> commanders);
  std::shared_ptr<PendingContextBuffer> pending_context() const;

  base::Awaitable<std::expected<channel_core::FetchedMessage, channel_core::FetchError>> fetch(
      std::string message_resource_name) override;
  base::Awaitable<std::expected<bool, channel_core::FetchError>> is_echo(
      const channel_core::FetchedMessage& m) override;
  bool may_command(const std::string& sender) override;
  base::Awaitable<void> on_unaddressed(const channel_core::FetchedMessage& m) override;
  std::optional<channel_core::ReplyTarget> fallback_target(
      const std::string& message_resource_name) override;
  base::Awaitable<std::expected<std::string, channel_core::PromptError>> prompt_silo(
      std::shared_ptr<channel_core::AgentPrompt> prompt, std::string silo,
      channel_core::PromptInput input) override;
  // A cancel the agent cannot do is reported as unsupported.
  bool cancel_keeps_unsupported() const override { return true; }

 private:
  std::shared_ptr<WorkspaceMessageFetcher> fetcher_;
  std::shared_ptr<UserinfoSelfIdentity> identity_;
  mutable std::mutex pending_mutex_;
  std::shared_ptr<PendingContextBuffer> pending_;
  mutable std::mutex commanders_mutex_;
  std::vector<std::string> commanders_;
};

// The reply address of a conversation: {"space": ..., "thread": ... or null}.
std::string reply_address(const std::string& space, const std::optional<std::string>& thread);

}  // namespace taluvo::channel_google_chat::workspace_events
