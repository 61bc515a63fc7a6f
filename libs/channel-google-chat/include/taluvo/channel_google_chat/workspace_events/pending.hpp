#pragma once

// The unaddressed messages of a group conversation since the agent's last answer, kept per
// session thread in memory, and the prompt an addressed message becomes with them.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/channel_google_chat/workspace_events/fetch.hpp"

namespace taluvo::channel_google_chat::workspace_events {

// Names a message's agent session: the space for direct messages, group conversations and
// unthreaded spaces, else the message's thread (the space when it has none).
std::string resolve_session_thread_key(const FetchedMessage& message);

struct PendingMessage {
  std::string sender_name;
  std::string text;
  std::uint64_t sequence = 0;
  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

class PendingContextBuffer {
 public:
  PendingContextBuffer(std::size_t max_entries, std::size_t max_chars)
      : max_entries_(max_entries), max_chars_(max_chars) {}

  void push(const std::string& key, std::string sender_name, std::string text);
  // Oldest first, and the sequence number of the newest (0 when there is none).
  std::pair<std::vector<PendingMessage>, std::uint64_t> peek(const std::string& key) const;
  // Removes the key's messages up to and including `sequence`; newer ones stay.
  void clear_through(const std::string& key, std::uint64_t sequence);

 private:
  struct Entry {
    std::deque<PendingMessage> queue;
    std::uint64_t counter = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::size_t max_entries_;
  std::size_t max_chars_;
};

std::string format_turn_prompt(const std::vector<PendingMessage>& pending, const std::string& text);

}  // namespace taluvo::channel_google_chat::workspace_events
