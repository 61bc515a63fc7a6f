/*
 * Sends replies to Chat and turns each outcome into a delivery result. split_reply cuts text into
 * chunks, and the id functions hash the incoming message name with a chunk number or a fixed
 * suffix, so the same input gives the same id on every attempt. GoogleOutboundOwned::post reads
 * the space and thread from the target's JSON address, checks the names used in the request path
 * and calls UserReplyPoster::post. That one gets a token, records the expected message name, sends
 * the request and sorts the answer into a ReplyError kind, which the outer post narrows to the
 * channel_core kinds.
 */
#include "taluvo/channel_google_chat/workspace_events/reply.hpp"

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <array>
#include <memory>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_core/lanes.hpp"
#include "taluvo/channel_google_chat/workspace_events/source.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/net/remote_client.hpp"
#include "workspace_events/resource_name.hpp"

namespace json = taluvo::base::json;

namespace {
struct ThreadName {
  std::optional<std::string> name;
};
struct CreateMessageResponse {
  std::optional<std::string> name;
  std::optional<ThreadName> thread;
};
}  // namespace

template <>
struct json::Record<ThreadName> {
  static constexpr std::string_view expecting = "struct ThreadRef";
  static constexpr auto fields = std::tuple{field("name", &ThreadName::name)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<CreateMessageResponse> {
  static constexpr std::string_view expecting = "struct CreateMessageResponse";
  static constexpr auto fields = std::tuple{field("name", &CreateMessageResponse::name),
                                            field("thread", &CreateMessageResponse::thread)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

namespace {
constexpr std::string_view kLog = "channel_google_chat::workspace_events::worker::production";

// 28 digest bytes become 56 hex characters, and with the 7 of "client-" the id has 63, the longest
// message id Chat accepts. Taking more bytes would make Chat refuse the id.
std::string id_from(base::crypto::Sha256& h) {
  const auto digest = h.finish();
  return "client-" + base::crypto::to_hex(std::span(digest).first(28));
}

// Counts Unicode scalar values, not bytes: "é" as one code point is two bytes but counts as one.
// The loop advances by the decoded length, so it relies on that length being at least one.
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); ++n) at += base::text::decode_utf8_at(s, at).length;
  return n;
}
}  // namespace

std::string client_message_id_for(std::string_view message_name, std::uint64_t chunk) {
  base::crypto::Sha256 h;
  h.update(message_name);
  std::array<char, 8> be{};
  // Writes the number as eight bytes, highest first, whatever the byte order of the host: chunk
  // 258 ends in the bytes 1 and 2. Changing this layout changes the ids, so a repeated post would
  // no longer meet its earlier message.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((chunk >> (56 - 8 * i)) & 0xFF);
  h.update(std::string_view(be.data(), be.size()));
  return id_from(h);
}

std::string dead_letter_notice_id_for(std::string_view message_name) {
  base::crypto::Sha256 h;
  h.update(message_name);
  // The suffix is 18 bytes where a chunk number is 8, so for one message name the notice never
  // hashes the same input as a chunk.
  h.update("dead-letter-notice");
  return id_from(h);
}

// Packs whole grapheme clusters greedily into chunks of at most max_chars scalar values. With a
// limit of 5, "abcdefg" gives "abcde" and "fg". A single cluster longer than the limit is not cut:
// a family emoji of 5 scalars under a limit of 3 becomes a chunk of its own with 5. Joining the
// chunks gives the input back.
std::vector<std::string> split_reply(std::string_view text, std::size_t max_chars) {
  const std::size_t limit = max_chars == 0 ? 1 : max_chars;
  std::vector<std::string> chunks;
  std::string current;
  std::size_t count = 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // ICU calls do nothing when status already holds a failure, so one check after both opens is
  // enough, and bi may be null here.
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
  auto add = [&](std::string_view cluster) {
    const std::size_t n = scalars(cluster);
    // The check for an empty current stops an oversized first cluster from pushing an empty chunk
    // ahead of itself.
    if (!current.empty() && count + n > limit) {
      chunks.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before it is filled again.
      current.clear();
      count = 0;
    }
    current += cluster;
    count += n;
  };
  if (U_SUCCESS(status)) {
    // Over a UTF-8 UText the boundaries are byte offsets, so they can index text directly.
    int32_t start = ubrk_first(bi);
    for (int32_t end = ubrk_next(bi); end != UBRK_DONE; start = end, end = ubrk_next(bi))
      add(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  } else {
    // Without a segmenter, scalar values are the clusters.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t len = base::text::decode_utf8_at(text, at).length;
      add(text.substr(at, len));
      at += len;
    }
  }
  if (bi) ubrk_close(bi);
  if (ut) utext_close(ut);
  // Runs even when nothing was added, so empty text yields one empty chunk and the result is never
  // an empty vector.
  chunks.push_back(std::move(current));
  return chunks;
}

// A 409 counts as a duplicate if its body holds either the status word or the id that was sent. An
// empty client_id would match any body; GoogleOutboundOwned::post rejects one before it sends.
bool conflict_proves_already_exists(std::string_view body, std::string_view client_id) {
  return body.find("ALREADY_EXISTS") != std::string_view::npos ||
         body.find(client_id) != std::string_view::npos;
}

std::string ReplyError::to_string() const {
  switch (kind) {
    case Kind::RateLimited:
      return fmt::format(
          "Chat API rate limited space '{}' (Retry-After: {}): {}", space,
          retry_after ? "Some(" + base::text::debug_quote(*retry_after) + ")" : std::string("None"),
          body);
    case Kind::Token:
      return fmt::format("failed to obtain access token for account '{}': {}", account, error);
    case Kind::PreRecord:
      return fmt::format("failed to pre-record sent message '{}': {}", name, error);
    case Kind::Http:
      return fmt::format("HTTP request error sending reply to space '{}': {}", space, error);
    case Kind::Status:
      return fmt::format("Chat API returned status {} for space '{}': {}", status, space, body);
    case Kind::Json:
      return "JSON serialization/deserialization failed: " + error;
  }
  return error;
}

UserReplyPoster::UserReplyPoster(std::string account_id, std::optional<std::string> base_url,
                                 std::shared_ptr<core::CloudTokenProvider> tokens,
                                 std::shared_ptr<net::RemoteClient> http)
    : config_{base_url.value_or(std::string(kDefaultChatBaseUrl)), std::move(account_id)},
      tokens_(std::move(tokens)),
      http_(std::move(http)) {
  while (!config_.base_url.empty() && config_.base_url.back() == '/') config_.base_url.pop_back();
  // Only the HTTP client has a fallback. tokens_ and pre_recorder_ are used by post without a null
  // check, so both must be set by then.
  if (!http_) http_ = std::make_shared<net::RemoteClient>();
}

base::Awaitable<std::expected<PostedMessage, ReplyError>> UserReplyPoster::post(
    std::string space, std::optional<std::string> thread, std::string client_id, std::string text) {
  ReplyError fail;
  fail.space = space;
  auto token_op = tokens_->get_token();
  auto token = co_await std::move(token_op);
  // Two failures are told apart here: the provider reported an error, or it succeeded but had no
  // token to give.
  if (!token || !*token) {
    fail.kind = ReplyError::Kind::Token;
    fail.account = config_.account_id;
    fail.error = token ? "token provider returned no access token" : token.error().to_string();
    co_return std::unexpected(fail);
  }
  const std::string expected_name = space + "/messages/" + client_id;
  // Recorded before the request leaves, so the name is already known if the answer is lost or the
  // new message is seen before the answer arrives. If recording fails nothing is sent; if the
  // request fails later, the record is not undone here.
  if (auto pre = pre_recorder_->pre_record(expected_name); !pre) {
    fail.kind = ReplyError::Kind::PreRecord;
    fail.name = expected_name;
    fail.error = pre.error();
    co_return std::unexpected(fail);
  }
  json::Writer w;
  w.begin_object();
  w.key("text");
  w.string(text);
  if (thread) {
    w.key("thread");
    w.begin_object();
    w.key("name");
    w.string(*thread);
    w.end_object();
  }
  w.end_object();
  // Only the id is encoded; space goes into the path as it is, so callers must check it first, as
  // GoogleOutboundOwned::post does.
  net::RemoteRequest req("POST", config_.base_url + "/v1/" + space + "/messages?messageId=" +
                                     base::text::form_urlencode(client_id));
  req.headers.emplace_back("Authorization", "Bearer " + **token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = w.take();
  auto r_op = http_->request(std::move(req));
  auto r = co_await std::move(r_op);
  if (!r) {
    fail.kind = ReplyError::Kind::Http;
    fail.error = r.error().to_string();
    co_return std::unexpected(fail);
  }
  if (r->status >= 200 && r->status <= 299) {
    // A 2xx answer that cannot be parsed is reported as a Json error although Chat may already
    // have created the message.
    auto parsed = json::read<CreateMessageResponse>(r->body);
    if (!parsed) {
      fail.kind = ReplyError::Kind::Json;
      fail.error = parsed.error().to_string();
      co_return std::unexpected(fail);
    }
    PostedMessage posted{parsed->name.value_or(expected_name), std::nullopt};
    if (parsed->thread) posted.thread = parsed->thread->name;
    co_return posted;
  }
  // Both failures below carry the body, so it is moved out once; the status and headers of r stay
  // readable.
  fail.body = std::move(r->body);
  if (r->status == 429) {
    fail.kind = ReplyError::Kind::RateLimited;
    // A header with other characters is dropped and the error then looks as if no Retry-After had
    // been sent.
    if (auto h = net::find_header(r->headers, "Retry-After");
        h && base::text::is_visible_ascii_or_tab(*h))
      fail.retry_after = std::string(*h);
    co_return std::unexpected(fail);
  }
  fail.kind = ReplyError::Kind::Status;
  fail.status = static_cast<std::uint16_t>(r->status);
  co_return std::unexpected(fail);
}

std::string GoogleOutboundOwned::client_id(const std::string& message_resource_name,
                                           std::uint64_t chunk) {
  std::string id = client_message_id_for(message_resource_name, chunk);
  if (auto space = space_name_of(message_resource_name)) return *space + "/messages/" + id;
  return id;
}

base::Awaitable<std::expected<channel_core::DeliveryReceipt, channel_core::ReplyError>>
GoogleOutboundOwned::post(channel_core::ReplyTarget target, std::string client_id,
                          std::string text) {
  using CoreError = channel_core::ReplyError;
  std::optional<std::string> space;
  std::optional<std::string> thread;
  // An address that does not parse, or is not an object, leaves space empty and ends in the error
  // below. A null thread, as reply_address writes it, is not a string and so means no thread.
  if (auto address = json::parse(target.address); address && address->is_object()) {
    if (auto it = address->find("space"); it != address->end() && it->is_string())
      space = it->get<std::string>();
    if (auto it = address->find("thread"); it != address->end() && it->is_string())
      thread = it->get<std::string>();
  }
  if (!space)
    co_return std::unexpected(
        CoreError{CoreError::Kind::Api, {}, "conversation target has no space"});
  // The thread is not checked because it travels in the JSON body, not in the path.
  if (!is_plain_resource_name(*space) || !is_plain_resource_name(client_id))
    co_return std::unexpected(
        CoreError{CoreError::Kind::Api, {}, "conversation target is not a Chat space"});
  auto posted_op = poster_->post(*space, std::move(thread), client_id, std::move(text));
  auto posted = co_await std::move(posted_op);
  // Read after the wait, so a Retry-After date is measured from the arrival of the answer and not
  // from the start of the request.
  const auto now = clock_->now();
  if (posted)
    co_return channel_core::DeliveryReceipt{posted->name, base::time::format_rfc3339(now)};
  const ReplyError& e = posted.error();
  if (e.kind == ReplyError::Kind::RateLimited) {
    // Stays empty when the header is absent or cannot be parsed; the caller still learns of the
    // rate limit, only without a delay.
    std::optional<std::uint64_t> delay;
    if (e.retry_after)
      if (auto d = channel_core::retry_after::parse(*e.retry_after, now))
        delay = static_cast<std::uint64_t>(d->count());
    co_return std::unexpected(CoreError{CoreError::Kind::RateLimited, delay, {}});
  }
  if (e.kind == ReplyError::Kind::Status && e.status == 409) {
    if (conflict_proves_already_exists(e.body, client_id))
      co_return std::unexpected(CoreError{CoreError::Kind::AlreadyExists, {}, {}});
    base::log::warn(
        kLog, "google chat: 409 on create in '{}' not recognised as ALREADY_EXISTS for '{}': {}",
        *space, client_id, e.body);
    co_return std::unexpected(CoreError{
        CoreError::Kind::Api, {}, "conflict (409) not recognised as ALREADY_EXISTS: " + e.body});
  }
  co_return std::unexpected(CoreError{CoreError::Kind::Api, {}, e.to_string()});
}

}  // namespace taluvo::channel_google_chat::workspace_events
