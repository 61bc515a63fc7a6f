/*
 * Brings a Chat message from the API's loose shape into a strict one. The Wire records hold what
 * the response carries, mostly as optionals, and FetchedMessage::from flattens them into plain
 * strings and enums that have an Unknown value. WorkspaceMessageFetcher owns the token source and
 * works through one ChatMessageFetcher, which is handed an access token with each call. Failures
 * travel back as FetchError in the result.
 */
#pragma once

// Reads an inbound Chat message as the signed-in user and condenses it: text, sender, space,
// thread, mentions, and the space's kind and threading mode (asked of the Chat API once per
// space when the message does not say, and remembered for the life of the fetcher).

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::core {
class CloudTokenProvider;
}
namespace taluvo::net {
class RemoteClient;
}

namespace taluvo::channel_google_chat::workspace_events {

inline constexpr std::string_view kDefaultChatBaseUrl = "https://chat.googleapis.com";

enum class SenderKind { Human, Bot, Unknown };

enum class SpaceType { DirectMessage, GroupConversation, Unknown };
// Takes the wire field as it is, absent included, so callers need no check before converting.
SpaceType space_type_from_wire(const std::optional<std::string>& v);

enum class SpaceThreadingState { Threaded, Grouped, Unthreaded, Unknown };
SpaceThreadingState threading_state_from_wire(const std::optional<std::string>& v);

// Wire records of the Chat API.
struct WireSpace {
  std::optional<std::string> name;
  std::optional<std::string> space_type;
  std::optional<std::string> space_threading_state;
  std::optional<std::string> type;
};
struct WireSender {
  std::optional<std::string> name;
  std::optional<std::string> type;
};
struct WireThread {
  std::optional<std::string> name;
};
struct WireMentionedUser {
  std::optional<std::string> name;
  std::optional<std::string> display_name;
};
struct WireUserMention {
  std::optional<WireMentionedUser> user;
};
struct WireAnnotation {
  std::optional<std::string> type;
  // A mentioned user's name sits behind three optionals (user_mention, user, name), each to be
  // checked before it is read.
  std::optional<WireUserMention> user_mention;
};
struct WireMessage {
  std::string name;
  std::optional<WireSpace> space;
  std::optional<WireSender> sender;
  std::optional<std::string> text;
  std::optional<std::string> formatted_text;
  std::optional<WireThread> thread;
  // Not optional, so an absent list and an empty one look the same after decoding.
  std::vector<WireAnnotation> annotations;
  std::optional<std::string> create_time;
};

struct Mention {
  std::string user_name;
  std::string user_id;
  std::optional<std::string> display_name;
  // Compares the display name too: the same user with and without one gives two unequal mentions.
  friend bool operator==(const Mention&, const Mention&) = default;
};

struct FetchedMessage {
  std::string message_name;
  std::string text;
  std::string sender_name;
  SenderKind sender_kind = SenderKind::Unknown;
  std::string space_name;
  std::vector<Mention> mentions;
  std::optional<std::string> thread_name;
  std::optional<std::string> create_time;
  SpaceType space_type = SpaceType::Unknown;
  SpaceThreadingState threading_state = SpaceThreadingState::Unknown;

  // Sees only the wire record, so it cannot ask the API for space details the message leaves out.
  static FetchedMessage from(const WireMessage& wire);
  friend bool operator==(const FetchedMessage&, const FetchedMessage&) = default;
};

struct FetchError {
  enum class Kind { NotFound, PermissionDenied, Transport, Decode };
  Kind kind = Kind::Transport;
  std::string text;          // the parser's error for Decode
  std::string message_name;  // Decode
  std::string to_string() const;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

struct ChatFetchConfig {
  std::string base_url = std::string(kDefaultChatBaseUrl);
};

class ChatMessageFetcher {
 public:
  ChatMessageFetcher(ChatFetchConfig config, std::shared_ptr<net::RemoteClient> http);

  // Both strings are taken by value so they can outlive the caller's copies while the call is
  // suspended.
  base::Awaitable<std::expected<FetchedMessage, FetchError>> fetch(std::string access_token,
                                                                   std::string message_name);

 private:
  using SpaceInfo = std::pair<SpaceType, SpaceThreadingState>;
  // The result type has no place for a FetchError; Unknown is the value left for details that
  // could not be learned.
  base::Awaitable<SpaceInfo> space_info(std::string access_token, std::string space);

  std::string base_url_;
  std::shared_ptr<net::RemoteClient> http_;
  struct Cache {
    // Guards spaces. Do not hold it across a co_await: the coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::mutex mutex;
    std::map<std::string, SpaceInfo> spaces;
  };
  // Held by pointer, so copies of a fetcher share one cache and the mutex does not make the class
  // uncopyable.
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

// The fetcher the source adapter holds: the signed-in user's token at every fetch.
class WorkspaceMessageFetcher {
 public:
  WorkspaceMessageFetcher(std::shared_ptr<core::CloudTokenProvider> tokens,
                          std::optional<ChatFetchConfig> config,
                          std::shared_ptr<net::RemoteClient> http);

  base::Awaitable<std::expected<FetchedMessage, FetchError>> fetch(std::string message_name);

 private:
  std::shared_ptr<core::CloudTokenProvider> tokens_;
  // Kept across fetches because it carries the space cache; a new one would start empty.
  std::shared_ptr<ChatMessageFetcher> fetcher_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
