// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taluvo/channel_core/delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "taluvo/base/log.hpp"

namespace taluvo::channel_core {

namespace {

constexpr std::string_view kTarget = "channel_core::delivery";

// The kind and its payload go together: a Ledger error fills only ledger, a Reply error only
// reply, and a cancelled one leaves both empty.
DeliveryError ledger_error(LedgerError e) {
  DeliveryError d;
  d.kind = DeliveryError::Kind::Ledger;
  d.ledger = std::move(e);
  return d;
}
DeliveryError reply_error(ReplyError e) {
  DeliveryError d;
  d.kind = DeliveryError::Kind::Reply;
  d.reply = std::move(e);
  return d;
}
DeliveryError cancelled() {
  return DeliveryError{DeliveryError::Kind::Cancelled, std::nullopt, std::nullopt};
}

// Reads the data as little-endian 8-byte words, with one round per word and three more at the end,
// then folds the four state words into one. The order of steps inside a round fixes the result, so
// moving one changes the digests seen in the log.
std::uint64_t siphash13(std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b)
      m |= std::uint64_t(static_cast<unsigned char>(data[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. For 11 bytes, the loop above takes one full word, then 11 goes into bits 56 to 63 and the
  // last three bytes into bits 0 to 23.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b)
    last |= std::uint64_t(static_cast<unsigned char>(data[i + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The part of a stored outbound name after its last "/".
std::string client_id_of(const std::string& name) {
  // A name without a slash is returned whole; "a/b/c" gives "c".
  auto p = name.rfind('/');
  return p == std::string::npos ? name : name.substr(p + 1);
}

}  // namespace

std::string rfc3339(base::time::SystemTime t) {
  base::time::Rfc3339Format f;
  f.fraction = base::time::Fraction::shortest_nonzero;
  f.z_suffix = false;
  return base::time::format_rfc3339(t, f);
}

// Log lines carry this short tag in place of the key. The hex text is not padded, so the tag is
// the first eight digits printed, not the top 32 bits: 0x0123456789abcdef prints as
// 123456789abcdef and gives 12345678.
std::string budget_key_digest(std::string_view key) {
  std::string bytes(key);
  bytes.push_back(static_cast<char>(0xFF));
  auto hex = fmt::format("{:x}", siphash13(bytes));
  return hex.substr(0, 8);
}

// Gives each caller its own send time for the key, at least interval after the previous one. The
// lock covers both the lookup and the store, so two callers cannot get the same slot. With an
// interval of 1 s, three calls at the same moment return waits of 0, 1 and 2 s.
std::chrono::nanoseconds SendPacer::reserve(const std::string& key, base::time::SystemTime now,
                                            std::chrono::nanoseconds interval) {
  std::lock_guard g(mutex_);
  auto slot = now;
  if (auto it = slots_.find(key); it != slots_.end()) slot = std::max(now, it->second + interval);
  slots_[key] = slot;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(slot - now);
}

base::Awaitable<void> pace(SendPacer& pacer, std::chrono::nanoseconds interval, SleepPort& sleep,
                           base::time::Clock& clock, std::string key) {
  // A zero or negative interval turns pacing off, and no slot is recorded.
  if (interval <= std::chrono::nanoseconds::zero()) co_return;
  auto wait = pacer.reserve(key, clock.now(), interval);
  if (wait > std::chrono::nanoseconds::zero()) co_await sleep.sleep(wait);
}

// Posts one chunk, or a notice when intent is empty. Each pass runs the budget check, the pacing,
// the sending mark, the send log and the post, in that order; only a budget wait or a rate limit
// starts another pass. On AlreadyExists, Unknown and Rejected an intent is left marked as sending,
// and the caller must settle it in the ledger.
base::Awaitable<std::expected<PostOutcome, DeliveryError>> send_chunk(
    DeliveryContext& ctx, std::optional<IntentKey> intent, ReplyTarget target,
    std::string client_id, std::string text, bool already_sending) {
  std::uint32_t attempt = 0;
  bool skip_begin = already_sending;
  const auto budget = ctx.outbound.send_budget();
  for (;;) {
    if (ctx.cancelled()) co_return std::unexpected(cancelled());
    if (intent && budget) {
      auto now = ctx.clock.now();
      auto full_op =
          ctx.ledger.send_budget_exhausted(target.budget_key, now, budget->window, budget->limit);
      auto full = co_await std::move(full_op);
      if (!full) co_return std::unexpected(ledger_error(full.error()));
      if (*full) {
        auto wait_op =
            ctx.ledger.send_budget_wait(target.budget_key, now, budget->window, budget->limit);
        auto wait = co_await std::move(wait_op);
        if (!wait) co_return std::unexpected(ledger_error(wait.error()));
        if (!*wait) co_return PostOutcome{PostOutcome::Kind::BudgetExhausted, {}, {}};
        auto lease_op = ctx.ledger.lease_expiry(intent->message);
        auto lease = co_await std::move(lease_op);
        if (!lease) co_return std::unexpected(ledger_error(lease.error()));
        // The wait must end at least 30 seconds before the message's lease does. With a wait of 40
        // s, a lease with 60 s left gives up (70 > 60), while one with 70 s left goes on to wait.
        // A message without a lease gives up too.
        if (!*lease || now + **wait + std::chrono::seconds(30) > **lease)
          co_return PostOutcome{PostOutcome::Kind::BudgetExhausted, {}, {}};
        base::log::info(kTarget, "send budget wait: chat={} seconds={}",
                        budget_key_digest(target.budget_key), (*wait)->count());
        // Sleeping at most one second at a time lets a cancel be noticed between steps.
        for (auto left = std::chrono::nanoseconds(**wait); left > left.zero();) {
          if (ctx.cancelled()) co_return std::unexpected(cancelled());
          auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1));
          {
            auto op3 = ctx.sleep.sleep(step);
            co_await std::move(op3);
          }
          left -= step;
        }
        // The budget is checked again from the top, as other sends under the same key may have
        // used the room in the meantime.
        continue;
      }
    }
    // Paced before the intent is marked as sending: a shutdown during the pause leaves the
    // chunk pending, to be posted by the next delivery, instead of uncertain for ever.
    if (ctx.cancelled()) co_return std::unexpected(cancelled());
    {
      auto op5 =
          pace(ctx.pacer, ctx.settings.send_interval, ctx.sleep, ctx.clock, target.budget_key);
      co_await std::move(op5);
    }
    if (ctx.cancelled()) co_return std::unexpected(cancelled());
    if (intent && !skip_begin) {
      // The mark must be stored before the post. If the process stops between the two, the next
      // deliver_reply finds the chunk in Sending and knows that it may have gone out.
      auto b_op = ctx.ledger.begin_sending(intent->message, intent->chunk);
      auto b = co_await std::move(b_op);
      if (!b) co_return std::unexpected(ledger_error(b.error()));
    }
    // Only the first pass may skip the mark. A rate limit releases the intent, so the pass after
    // it has to mark the chunk again.
    skip_begin = false;
    // Recorded before the post, so failed and rate-limited attempts are logged too, and each retry
    // adds an entry. Notices are logged here as well, although they skip the budget check.
    auto logged_op = ctx.ledger.record_send(target.budget_key, ctx.clock.now());
    auto logged = co_await std::move(logged_op);
    if (!logged) co_return std::unexpected(ledger_error(logged.error()));
    auto posted_op = ctx.outbound.post(target, client_id, text);
    auto posted = co_await std::move(posted_op);
    if (posted) co_return PostOutcome{PostOutcome::Kind::Posted, std::move(*posted), {}};
    const ReplyError& e = posted.error();
    switch (e.kind) {
      case ReplyError::Kind::RateLimited: {
        // The release comes before the retry limit is tested, so the chunk is not left marked as
        // sending when this gives up or is stopped during the pause.
        if (intent) {
          auto r_op = ctx.ledger.release_sending(intent->message, intent->chunk);
          auto r = co_await std::move(r_op);
          if (!r) co_return std::unexpected(ledger_error(r.error()));
        }
        // The count is of retries, not posts: a limit of 2 allows three posts.
        if (attempt >= ctx.settings.max_rate_limit_retries)
          co_return std::unexpected(reply_error(e));
        ++attempt;
        // A wait named by the service is cut to 300 seconds, so 900 becomes 300; without one the
        // configured delay applies.
        std::chrono::nanoseconds pause =
            e.retry_after_secs
                ? std::chrono::seconds(std::min<std::uint64_t>(*e.retry_after_secs, 300))
                : ctx.settings.rate_limit_delay;
        {
          auto op9 = ctx.sleep.sleep(pause);
          co_await std::move(op9);
        }
        continue;
      }
      case ReplyError::Kind::AlreadyExists:
        co_return PostOutcome{PostOutcome::Kind::AlreadyExists, {}, {}};
      case ReplyError::Kind::OutcomeUnknown:
        co_return PostOutcome{PostOutcome::Kind::Unknown, {}, {}};
      case ReplyError::Kind::Api:
        co_return PostOutcome{PostOutcome::Kind::Rejected, {}, e.text};
    }
    co_return PostOutcome{PostOutcome::Kind::Rejected, {}, e.text};
  }
}

// Goes through the chunks in order and lets the ledger's state for each decide whether it is sent.
// Chunks already posted are skipped, so a call after an error or a cancel picks up where the last
// one stopped. With idempotent posts a doubtful chunk is sent again under its id; without them it
// is not, and its index is reported as uncertain.
base::Awaitable<std::expected<DeliveryOutcome, DeliveryError>> deliver_reply(
    DeliveryContext& ctx, std::string message, ReplyTarget target,
    std::vector<std::string> chunks) {
  std::optional<DeliveryReceipt> newly, already;
  std::vector<std::uint64_t> uncertain;
  std::uint64_t posted_count = 0;
  const bool idempotent = ctx.outbound.idempotent_posts();
  for (std::uint64_t i = 0; i < chunks.size(); ++i) {
    auto expected = ctx.outbound.client_id(message, i);
    auto intent_op = ctx.ledger.record_send_intent(message, expected, i);
    auto intent = co_await std::move(intent_op);
    if (!intent) co_return std::unexpected(ledger_error(intent.error()));
    const auto state = intent->state;
    if (state == SendIntentState::Posted) {
      // The time is that of this call, not of the earlier post.
      already = DeliveryReceipt{intent->outbound_message_name, rfc3339(ctx.clock.now())};
      continue;
    }
    // A chunk found in Sending was marked by a run that never stored the result, so it may already
    // be visible to the reader. One already Uncertain needs no second write.
    if ((state == SendIntentState::Sending || state == SendIntentState::Uncertain) && !idempotent) {
      if (state == SendIntentState::Sending) {
        auto m_op = ctx.ledger.mark_uncertain(message, i);
        auto m = co_await std::move(m_op);
        if (!m) co_return std::unexpected(ledger_error(m.error()));
      }
      uncertain.push_back(i);
      continue;
    }
    // The id comes from the name in the ledger's row, not from expected, so a resend carries the
    // id the chunk was recorded with.
    auto id = client_id_of(intent->outbound_message_name);
    auto sent_op = send_chunk(ctx, IntentKey{message, i}, target, id, chunks[i],
                              state == SendIntentState::Sending);
    auto sent = co_await std::move(sent_op);
    if (!sent) co_return std::unexpected(sent.error());
    switch (sent->kind) {
      case PostOutcome::Kind::Posted: {
        auto m_op = ctx.ledger.mark_posted(message, i);
        auto m = co_await std::move(m_op);
        if (!m) co_return std::unexpected(ledger_error(m.error()));
        newly = sent->receipt;
        ++posted_count;
        break;
      }
      case PostOutcome::Kind::AlreadyExists: {
        // With idempotent posts, an id that is already taken means that an earlier try got
        // through, so the chunk counts as posted. Without them it proves nothing about this chunk.
        if (idempotent) {
          auto m_op = ctx.ledger.mark_posted(message, i);
          auto m = co_await std::move(m_op);
          if (!m) co_return std::unexpected(ledger_error(m.error()));
          newly = DeliveryReceipt{intent->outbound_message_name, rfc3339(ctx.clock.now())};
          ++posted_count;
        } else {
          auto m_op = ctx.ledger.mark_uncertain(message, i);
          auto m = co_await std::move(m_op);
          if (!m) co_return std::unexpected(ledger_error(m.error()));
          uncertain.push_back(i);
        }
        break;
      }
      case PostOutcome::Kind::Unknown: {
        auto m_op = ctx.ledger.mark_uncertain(message, i);
        auto m = co_await std::move(m_op);
        if (!m) co_return std::unexpected(ledger_error(m.error()));
        // The uncertain mark is already stored, so the next call finds it and sends the chunk
        // again under the same id. Without idempotent posts the delivery moves on to the next
        // chunk.
        if (idempotent)
          co_return std::unexpected(reply_error(ReplyError{ReplyError::Kind::OutcomeUnknown}));
        uncertain.push_back(i);
        break;
      }
      case PostOutcome::Kind::Rejected: {
        // The chunk goes back to unsent and the delivery ends here, so later chunks are not tried.
        auto m_op = ctx.ledger.release_sending(message, i);
        auto m = co_await std::move(m_op);
        if (!m) co_return std::unexpected(ledger_error(m.error()));
        DeliveryOutcome out;
        out.kind = DeliveryOutcome::Kind::Rejected;
        out.chunk = i;
        out.reason = sent->text;
        co_return out;
      }
      case PostOutcome::Kind::BudgetExhausted: {
        DeliveryOutcome out;
        out.kind = DeliveryOutcome::Kind::BudgetExhausted;
        // Counts the chunks settled as posted by this call, not those skipped because an earlier
        // call had posted them.
        out.posted = posted_count;
        co_return out;
      }
    }
  }
  // The last chunk posted by this call supplies the receipt, or else the last one found already
  // posted. Neither exists when the list is empty or every chunk ended uncertain.
  auto receipt = newly ? newly : already;
  if (!receipt)
    co_return std::unexpected(ledger_error(LedgerError::storage("no chunks to deliver")));
  DeliveryOutcome out;
  out.receipt = std::move(*receipt);
  out.uncertain_chunks = std::move(uncertain);
  co_return out;
}

// Sends without an intent, so there is no budget check and no chunk state to settle. An id that
// already exists counts as success, with the client id as the name in the receipt.
base::Awaitable<std::expected<DeliveryReceipt, DeliveryError>> post_notice(DeliveryContext& ctx,
                                                                           ReplyTarget target,
                                                                           std::string client_id,
                                                                           std::string text) {
  auto r_op = send_chunk(ctx, std::nullopt, target, client_id, std::move(text), false);
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(r.error());
  switch (r->kind) {
    case PostOutcome::Kind::Posted:
      co_return r->receipt;
    case PostOutcome::Kind::AlreadyExists:
      co_return DeliveryReceipt{client_id, rfc3339(ctx.clock.now())};
    case PostOutcome::Kind::Unknown:
      co_return std::unexpected(reply_error(ReplyError{ReplyError::Kind::OutcomeUnknown}));
    case PostOutcome::Kind::Rejected:
      co_return std::unexpected(reply_error(ReplyError{ReplyError::Kind::Api, {}, r->text}));
    // send_chunk gives this result only when it has an intent, which a notice does not.
    case PostOutcome::Kind::BudgetExhausted:
      break;
  }
  co_return std::unexpected(
      reply_error(ReplyError{ReplyError::Kind::Api, {}, "send budget exhausted"}));
}

}  // namespace taluvo::channel_core
