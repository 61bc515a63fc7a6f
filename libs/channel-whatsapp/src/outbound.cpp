/*
 * Sends text and files by running wacli and sorts every result into sent, not sent or outcome
 * unknown. post and send_file_receipt build the arguments, send_text runs them, and classify_send
 * reads the exit status and both outputs. The identifier of a sent message is stored before the
 * receipt is returned, because the echo check depends on that record. When it is unclear whether a
 * message went out, the result must be unknown, not a failure.
 */
#include "taluvo/channel_whatsapp/outbound.hpp"

#include <sys/stat.h>

#include <array>

#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_whatsapp/reply.hpp"

namespace taluvo::channel_whatsapp {
namespace {

using channel_core::DeliveryReceipt;
using channel_core::ReplyError;
using channel_core::ReplyTarget;

constexpr std::string_view kNoChat = "WhatsApp target requires a chat address";

// States that the message did not go out, so it is used only when wacli was not started or its own
// error text says so.
ReplyError not_sent(std::string reason) {
  return ReplyError{ReplyError::Kind::Api, std::nullopt, std::move(reason)};
}
ReplyError unknown() {
  return ReplyError{ReplyError::Kind::OutcomeUnknown, std::nullopt, {}};
}

// The address is JSON in the form self_chat_target writes, such as {"chat":"<jid>"}. Malformed
// JSON, a missing key and a value that is not a string all give an empty optional.
std::optional<std::string> chat_of(const ReplyTarget& target) {
  auto v = base::json::parse(target.address);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("chat");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// These phrases leave open whether the message went out, while those in kNotSent rule it out. Both
// are matched as case-sensitive substrings of wacli's standard error, so a change in its wording
// moves a failure to the unknown outcome.
constexpr std::array<std::string_view, 3> kAmbiguous = {
    "no reply from the running sync process before the timeout",
    "failed after dispatch and may still have gone through", "context deadline exceeded"};
constexpr std::array<std::string_view, 7> kNotSent = {"it was not sent",
                                                      "not authenticated",
                                                      "--to is required",
                                                      "no contacts, groups, or chats match",
                                                      "--pick",
                                                      "out of range",
                                                      "recipients; pass a JID or use"};

bool contains_any(std::string_view text, auto const& phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // Counts characters, not bytes, so the cut does not split a multibyte one: two characters of
  // "héllo" give "hé", three bytes. Advancing by at least one byte keeps the loop moving if
  // decoding reports a length of zero.
  for (std::size_t count = 0; at < text.size() && count < n; ++count)
    at += std::max<std::size_t>(1, base::text::decode_utf8_at(text, at).length);
  return std::string(text.substr(0, std::min(at, text.size())));
}

ReplyTarget self_chat_target(std::string_view owner_jid) {
  base::json::Value v = base::json::Value::object();
  v["chat"] = std::string(owner_jid);
  return ReplyTarget{"whatsapp:" + std::string(owner_jid), v.dump()};
}

std::vector<std::string> send_command_args(std::string_view chat, std::string_view text) {
  return {"--timeout",   "60s",
          "send",        "text",
          "--to",        std::string(chat),
          "--message",   std::string(text),
          "--json",      "--no-preview",
          "--allow-self"};
}

std::expected<std::string, std::optional<std::string>> classify_send(bool exited, std::uint8_t code,
                                                                     std::string_view stdout_text,
                                                                     std::string_view stderr_text) {
  using Failure = std::unexpected<std::optional<std::string>>;
  // Exit code 0 alone does not prove a send. The output must also hold success true, sent true and
  // a string id: {"success":true,"data":{"sent":true,"id":"A1"}} gives "A1". Anything less is
  // unknown, since the message may have gone out.
  if (exited && code == 0) {
    auto v = base::json::parse(base::text::trim_unicode(stdout_text));
    if (!v || !v->is_object()) return Failure(std::nullopt);
    auto s = v->find("success");
    auto d = v->find("data");
    if (s == v->end() || !s->is_boolean() || !s->get<bool>()) return Failure(std::nullopt);
    if (d == v->end() || !d->is_object()) return Failure(std::nullopt);
    auto sent = d->find("sent");
    auto id = d->find("id");
    if (sent == d->end() || !sent->is_boolean() || !sent->get<bool>()) return Failure(std::nullopt);
    if (id == d->end() || !id->is_string()) return Failure(std::nullopt);
    return id->get<std::string>();
  }
  const auto err = base::text::trim_unicode(stderr_text);
  // The ambiguous phrases go first, so an error holding both "context deadline exceeded" and "out
  // of range" stays unknown.
  if (contains_any(err, kAmbiguous)) return Failure(std::nullopt);
  // A process ended by a signal may have been stopped after dispatch, so its text is not searched
  // for proof that nothing was sent.
  if (!exited) return Failure(std::nullopt);
  if (contains_any(err, kNotSent)) return Failure(first_chars(err, 500));
  // An error text that matches no phrase is unknown too; "not sent" needs positive evidence.
  return Failure(std::nullopt);
}

WhatsAppOutbound::WhatsAppOutbound(WacliRunner runner, std::string reply_marker,
                                   std::optional<base::time::Duration> send_timeout,
                                   WhatsAppStore store)
    : runner_(std::move(runner)),
      reply_marker_(std::move(reply_marker)),
      send_timeout_(send_timeout),
      store_(std::move(store)) {}

std::string WhatsAppOutbound::client_id(const std::string& message_resource_name,
                                        std::uint64_t chunk) {
  // Chunk 2 of message "c/m" becomes "c/m#2", so the chunks of one reply have distinct
  // identifiers.
  return message_resource_name + "#" + std::to_string(chunk);
}

std::string WhatsAppOutbound::notice_client_id(const std::string& key) {
  return key + "dead-letter-notice";
}

std::vector<std::string> WhatsAppOutbound::split_reply(const std::string& answer) {
  return prepare_reply(answer);
}

base::Awaitable<std::expected<DeliveryReceipt, ReplyError>> WhatsAppOutbound::post(
    ReplyTarget target, std::string, std::string text) {
  auto chat = chat_of(target);
  if (!chat) co_return std::unexpected(not_sent(std::string(kNoChat)));
  // The marker is put in front once; text that already begins with it is left as it is.
  std::string sent = text.starts_with(reply_marker_) ? std::move(text) : reply_marker_ + text;
  auto args = send_command_args(*chat, sent);
  auto r = co_await send_text(std::move(args), send_timeout_.value_or(kTextSendDeadline));
  co_return r;
}

base::Awaitable<std::expected<void, ReplyError>> WhatsAppOutbound::send_file(
    ReplyTarget target, std::filesystem::path path, std::string display_name) {
  // Only the receipt is dropped here; the sent identifier has still been recorded.
  auto r = co_await send_file_receipt(std::move(target), std::move(path), std::move(display_name));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, ReplyError>();
}

base::Awaitable<std::expected<DeliveryReceipt, ReplyError>> WhatsAppOutbound::send_file_receipt(
    ReplyTarget target, std::filesystem::path path, std::string display_name) {
  const std::string& p = path.native();
  if (p.empty() || p.front() != '/')
    co_return std::unexpected(not_sent("file path must be absolute"));
  if (!base::text::is_valid_utf8(p)) co_return std::unexpected(not_sent("file path is not UTF-8"));
  struct Meta {
    bool ok = false;
    bool regular = false;
    std::uint64_t size = 0;
  };
  // The path is copied, not moved, because p refers to the parameter and is needed again for the
  // arguments. stat follows symbolic links, so a link to a regular file is accepted.
  auto look = [path] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Meta{};
    return Meta{true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  };
  Meta meta;
  try {
    meta = co_await base::blocking(std::move(look));
  } catch (...) {
    meta = Meta{};
  }
  if (!meta.ok) co_return std::unexpected(not_sent("file metadata is unavailable"));
  if (!meta.regular) co_return std::unexpected(not_sent("file path must name a regular file"));
  auto chat = chat_of(target);
  if (!chat) co_return std::unexpected(not_sent(std::string(kNoChat)));
  // Without a configured timeout the deadline grows with the file: 10 MiB gives 60 + 10 = 70
  // seconds. wacli gets the same value as its own timeout.
  const auto deadline = send_timeout_.value_or(size_deadline(meta.size));
  std::vector<std::string> args = {
      "--timeout", timeout_arg(deadline), "send",       "file",  "--to", *chat, "--file", p, "--as",
      "document",  "--filename",          display_name, "--json"};
  auto r = co_await send_text(std::move(args), deadline);
  co_return r;
}

base::Awaitable<std::expected<DeliveryReceipt, ReplyError>> WhatsAppOutbound::send_text(
    std::vector<std::string> args, base::time::Duration deadline) {
  auto ran = co_await runner_.run(std::move(args), deadline);
  if (!ran) {
    // A program that could not be started has sent nothing. After an I/O error or a timeout it may
    // already have handed the message over, so those are unknown.
    if (ran.error().kind == WacliRunError::Kind::Spawn)
      co_return std::unexpected(
          not_sent(first_chars(base::text::trim_unicode(ran.error().text), 500)));
    co_return std::unexpected(unknown());
  }
  auto id = classify_send(ran->exited, ran->code, ran->stdout_text, ran->stderr_text);
  if (!id) {
    // A failure with text is a definite refusal; one without text is the unknown outcome.
    if (id.error()) co_return std::unexpected(not_sent(std::move(*id.error())));
    co_return std::unexpected(unknown());
  }
  // Read once, so that the stored record and the receipt carry the same time.
  const auto now = runner_.clock()->now();
  // The identifier is copied because the receipt below still needs it, and the store handle shares
  // its connection with the original.
  auto record = [store = store_, sent_id = *id, now] {
    return store.record_outbound_id(sent_id, now).has_value();
  };
  bool recorded = false;
  try {
    recorded = co_await base::blocking(std::move(record));
  } catch (...) {
    recorded = false;
  }
  // wacli reported the message as sent, but without the record its echo would be taken for
  // a prompt: the worker must not treat the send as settled.
  if (!recorded) co_return std::unexpected(unknown());
  base::time::Rfc3339Format format;
  format.fraction = base::time::Fraction::shortest_nonzero;
  format.z_suffix = false;
  co_return DeliveryReceipt{std::move(*id), base::time::format_rfc3339(now, format)};
}

}  // namespace taluvo::channel_whatsapp
