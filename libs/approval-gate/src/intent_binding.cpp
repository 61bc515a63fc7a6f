/*
 * Provides two checks behind an approval: a biometric prompt that must answer within a time limit,
 * and a two-digit code tied to one proposal. The code is computed from the proposal id and a
 * random 16-byte label kept in the data directory, so the label has to be loaded or created before
 * a code can be derived or checked. Typed text is first parsed to a number and then compared with
 * a freshly derived value.
 */
#include "taluvo/approval_gate/intent_binding.hpp"

#include <mutex>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"

namespace taluvo::approval_gate {

std::string IntentBindingError::to_string() const {
  switch (kind) {
    case Kind::BiometricUnavailable:
      return "biometric unavailable: " + text;
    case Kind::UserCancelled:
      return "user cancelled";
    case Kind::TimeoutExceeded:
      return "timeout exceeded (" + std::to_string(seconds) + "s)";
    case Kind::BiometryLockout:
      return "biometry lockout";
    case Kind::WrongNumberMatch:
      return "wrong number-match";
    case Kind::Internal:
      break;
  }
  return "internal: " + text;
}

base::Awaitable<std::expected<void, IntentBindingError>> PresenceBiometric::evaluate_touch_id(
    std::string reason, std::chrono::seconds limit) {
  using K = IntentBindingError::Kind;
  using R = std::expected<void, IntentBindingError>;
  // The answer comes on the main thread; the slot lets it be taken exactly once.
  auto [tx, rx] = base::one_shot<platform::PresenceResult>();
  // Shared ownership keeps the mutex and sender alive for the callback even when it fires after
  // this coroutine has timed out and its frame is gone.
  auto slot = std::make_shared<
      std::pair<std::mutex, std::optional<base::OneShotSender<platform::PresenceResult>>>>();
  slot->second.emplace(std::move(tx));
  auto check = presence_->verify(std::move(reason), [slot](platform::PresenceResult r) {
    std::lock_guard lock(slot->first);
    if (slot->second) {
      slot->second->send(std::move(r));
      slot->second.reset();
    }
  });
  auto wait = rx.receive();
  // Three layers are unwrapped in turn: an empty got is a timeout, an empty *got is a sender
  // dropped without an answer, and **got is the platform's result.
  auto got = co_await base::time::with_timeout(*clock_, std::move(wait), limit);
  if (!got) {
    // stop() is called before the lock is taken: if it ran the callback on this thread, locking
    // the mutex twice would deadlock. Emptying the slot then turns a late answer into a no-op.
    if (check) check->stop();
    std::lock_guard lock(slot->first);
    slot->second.reset();
    co_return R(std::unexpected(
        IntentBindingError{K::TimeoutExceeded, {}, static_cast<std::uint64_t>(limit.count())}));
  }
  if (!*got)
    co_return R(std::unexpected(IntentBindingError{K::Internal, "biometric reply channel closed"}));
  const auto& r = **got;
  switch (r.outcome) {
    case platform::PresenceOutcome::Verified:
      co_return R();
    case platform::PresenceOutcome::NoMatch:
    case platform::PresenceOutcome::Unavailable:
      co_return R(std::unexpected(IntentBindingError{K::BiometricUnavailable, r.detail}));
    case platform::PresenceOutcome::Cancelled:
      co_return R(std::unexpected(IntentBindingError{K::UserCancelled}));
    case platform::PresenceOutcome::Failed:
      break;
  }
  co_return R(std::unexpected(IntentBindingError{K::Internal, r.detail}));
}

std::expected<NumberMatch, std::string> NumberMatch::load_or_create(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / kNumberMatchLabelFile;
  auto read = [&]() -> std::expected<std::optional<NumberMatch>, std::string> {
    auto bytes = base::files::read_small_file_if_exists(path, 64);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    if (!*bytes) return std::optional<NumberMatch>();
    // A label of another length is an error and is not replaced, because a new label would change
    // the codes of all proposals.
    if ((*bytes)->size() != 16) return std::unexpected("approval code label has the wrong size");
    Label label{};
    std::copy((*bytes)->begin(), (*bytes)->end(), label.begin());
    return std::optional<NumberMatch>(NumberMatch(label));
  };
  auto existing = read();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  if (auto made = base::files::create_dir_all(data_dir); !made) {
    return std::unexpected(made.error().to_string());
  }
  // Written to a private temporary file, then moved in place only if nobody was first.
  const auto label = base::crypto::random_bytes(16);
  const auto temp = data_dir / (".approval-code-label." + base::Uuid::new_v4().simple() + ".tmp");
  if (auto w = base::files::write_file_atomic(temp, label, base::files::secret_file_options());
      !w) {
    return std::unexpected(w.error().to_string());
  }
  auto moved = base::files::rename_no_replace(temp, path);
  if (!moved) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    // Losing the race is not an error: AlreadyExists falls through to the read below, so both
    // creators end up with the label that landed first.
    if (moved.error().kind != base::files::FileErrorKind::AlreadyExists) {
      return std::unexpected(moved.error().to_string());
    }
  }
  auto again = read();
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected("approval code label vanished");
  return **again;
}

// Hashes the 16 id bytes followed by the label and reduces the first digest byte to 0..99; a byte
// of 237 gives 37. Swapping the two parts would give other codes.
std::uint8_t NumberMatch::derive(const ActionProposalId& id) const {
  std::string input(reinterpret_cast<const char*>(id.value.bytes().data()), 16);
  input.append(reinterpret_cast<const char*>(label_.data()), label_.size());
  const auto digest = base::crypto::blake3(input);
  return static_cast<std::uint8_t>(digest[0] % 100);
}

bool NumberMatch::verify(const ActionProposalId& id, std::uint8_t submitted) const {
  const std::uint8_t expected = derive(id);
  // No early exit and no branch on the values.
  const unsigned in_range = static_cast<unsigned>(submitted < 100);
  // XOR is zero only for equal values, and in_range ^ 1 is zero only below 100. With 42 expected,
  // 42 gives 0 and passes, while 43 gives 1 and fails.
  const unsigned diff = static_cast<unsigned>(expected ^ submitted);
  return ((diff | (in_range ^ 1u)) == 0u);
}

std::string format_code(std::uint8_t code) {
  char buf[4];
  // Padded to two digits, so 7 is shown as 07; the modulo keeps the text within buf.
  std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(code % 100));
  return buf;
}

// Accepts surrounding ASCII whitespace, one leading plus and leading zeros, so " 07 " gives 7.
// Results run from 0 to 255: 142 parses here and is then refused by NumberMatch::verify.
std::optional<std::uint8_t> parse_submitted_code(std::string_view text) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so long input stops early and value cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace taluvo::approval_gate
