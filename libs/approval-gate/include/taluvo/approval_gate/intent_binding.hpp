#pragma once

// Confirming an approval: the user-presence check (fingerprint) or a two-digit number-match code
// derived from the proposal id and a secret label of this installation.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "taluvo/approval_gate/types.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/platform/user_presence.hpp"

namespace taluvo::approval_gate {

struct IntentBindingError {
  enum class Kind : std::uint8_t {
    BiometricUnavailable,
    UserCancelled,
    TimeoutExceeded,
    BiometryLockout,
    WrongNumberMatch,
    Internal
  };
  Kind kind = Kind::Internal;
  std::string text;           // BiometricUnavailable, Internal
  std::uint64_t seconds = 0;  // TimeoutExceeded
  // "biometric unavailable: {text}", "user cancelled", "timeout exceeded ({seconds}s)",
  // "biometry lockout", "wrong number-match", "internal: {text}"
  std::string to_string() const;
};

class BiometricBackend {
 public:
  virtual ~BiometricBackend() = default;
  // May block briefly (it asks the fingerprint service): call from the blocking pool.
  virtual bool is_available() = 0;
  virtual base::Awaitable<std::expected<void, IntentBindingError>> evaluate_touch_id(
      std::string reason, std::chrono::seconds limit) = 0;
};

// The fingerprint check of the platform layer, bounded by `limit` on the given clock; a check
// that runs out of time is stopped and its late answer dropped.
class PresenceBiometric final : public BiometricBackend {
 public:
  PresenceBiometric(std::shared_ptr<platform::UserPresence> presence,
                    std::shared_ptr<base::time::Clock> clock = base::time::system_clock())
      : presence_(std::move(presence)), clock_(std::move(clock)) {}
  bool is_available() override { return presence_->is_available(); }
  base::Awaitable<std::expected<void, IntentBindingError>> evaluate_touch_id(
      std::string reason, std::chrono::seconds limit) override;

 private:
  std::shared_ptr<platform::UserPresence> presence_;
  std::shared_ptr<base::time::Clock> clock_;
};

// The number-match label: 16 random bytes per installation, in an owner-only file of the data
// directory, made once. A label built into the program would let anyone compute every code
// from the proposal id shown in the notification's identifier.
inline constexpr std::string_view kNumberMatchLabelFile = "approval-code-label";

class NumberMatch {
 public:
  using Label = std::array<std::uint8_t, 16>;
  explicit NumberMatch(const Label& label) : label_(label) {}
  // Reads the label, creating it (atomically, never replacing one) when missing.
  static std::expected<NumberMatch, std::string> load_or_create(
      const std::filesystem::path& data_dir);

  // BLAKE3 of the id's 16 bytes and the label; the first byte modulo 100.
  std::uint8_t derive(const ActionProposalId& id) const;
  // Constant-time comparison; 100 and above never match.
  bool verify(const ActionProposalId& id, std::uint8_t submitted) const;

 private:
  Label label_;
};

// "07": two digits with a leading zero.
std::string format_code(std::uint8_t code);

// A typed code: white space trimmed, digits with one optional leading '+', at most 255.
std::optional<std::uint8_t> parse_submitted_code(std::string_view text);

}  // namespace taluvo::approval_gate
