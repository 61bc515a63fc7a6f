/*
 * Keeps the messages of a session that were not addressed to the bot until a turn can include
 * them. push() numbers and stores a message, peek() copies the queue together with its last
 * sequence, format_turn_prompt() puts that copy before the addressed text, and clear_through()
 * with the same sequence drops what was used, so messages pushed in between survive.
 */
#include "taluvo/channel_google_chat/workspace_events/pending.hpp"

#include "taluvo/base/text.hpp"

namespace taluvo::channel_google_chat::workspace_events {

std::string resolve_session_thread_key(const FetchedMessage& m) {
  if (m.space_type == SpaceType::DirectMessage || m.space_type == SpaceType::GroupConversation ||
      m.threading_state == SpaceThreadingState::Unthreaded)
    return m.space_name;
  // A name of nothing but whitespace counts as missing, but a usable one is returned untrimmed.
  if (m.thread_name && !base::text::trim_unicode(*m.thread_name).empty()) return *m.thread_name;
  return m.space_name;
}

void PendingContextBuffer::push(const std::string& key, std::string sender_name, std::string text) {
  // Cut at a scalar boundary: the first max_chars_ Unicode scalar values.
  if (text.size() > max_chars_) {
    // The size test counts bytes, so it can let in a text with nothing to cut. With a limit of 4,
    // three 2-byte letters end at 6 and stay whole, while five are cut to 8 bytes.
    std::size_t at = 0;
    for (std::size_t n = 0; n < max_chars_ && at < text.size(); ++n)
      at += base::text::decode_utf8_at(text, at).length;
    text.resize(at);
  }
  std::lock_guard g(mutex_);
  Entry& e = entries_[key];
  // The counter outlives cleared queues, so a key does not see an old sequence again.
  ++e.counter;
  e.queue.push_back({std::move(sender_name), std::move(text), e.counter});
  while (e.queue.size() > max_entries_) e.queue.pop_front();
}

std::pair<std::vector<PendingMessage>, std::uint64_t> PendingContextBuffer::peek(
    const std::string& key) const {
  std::lock_guard g(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.queue.empty()) return {{}, 0};
  return {{it->second.queue.begin(), it->second.queue.end()}, it->second.queue.back().sequence};
}

void PendingContextBuffer::clear_through(const std::string& key, std::uint64_t sequence) {
  std::lock_guard g(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& q = it->second.queue;
  while (!q.empty() && q.front().sequence <= sequence) q.pop_front();
}

std::string format_turn_prompt(const std::vector<PendingMessage>& pending,
                               const std::string& text) {
  if (pending.empty()) return text;
  std::string out = "Messages since your last reply that were not addressed to you:\n";
  for (const auto& p : pending) {
    out += p.sender_name;
    out += ": ";
    out += p.text;
    out += "\n";
  }
  out += "\nMessage addressed to you:\n";
  out += text;
  return out;
}

}  // namespace taluvo::channel_google_chat::workspace_events
