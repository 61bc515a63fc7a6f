#pragma once

// Whether the gate asks the user at all. In audit-only mode every high-risk action the kill
// switch does not stop runs unasked and is recorded as bypassed; a bypass that cannot be
// recorded is refused. The mode is decided once per process from TALUVO_APPROVAL_GATE_STOPGAP,
// then approval-gate.json; without either the gate enforces. Audit-only requests end at the
// hard-sunset date, checked again at every read.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/approval_gate/types.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::approval_gate {

enum class StopgapMode : std::uint8_t { On, AuditOnly };
std::string_view mode_text(StopgapMode m) noexcept;  // "On", "AuditOnly"

inline constexpr std::string_view HARD_SUNSET_DATE = "2026-10-31";

struct StopgapFileError {
  enum class Kind : std::uint8_t { NotFound, PermissionDenied, InvalidData, Io };
  Kind kind = Kind::Io;
  std::string text;
  const std::string& to_string() const noexcept { return text; }
};

// Where the decision looks; the process's own environment by default.
struct StopgapEnvironment {
  std::optional<std::string> variable;  // TALUVO_APPROVAL_GATE_STOPGAP (valid UTF-8 only)
  std::optional<std::filesystem::path> dir_override;  // TALUVO_DIR_OVERRIDE
  std::optional<std::filesystem::path> home;          // HOME
  static StopgapEnvironment from_process();

  // TALUVO_DIR_OVERRIDE/approval-gate.json, else ~/.taluvo/approval-gate.json, else none.
  std::optional<std::filesystem::path> config_path() const;
};

// Reads approval-gate.json: owner-only (0600), a regular file, not a link, valid JSON with a
// "mode" of "on" or "audit_only".
std::expected<StopgapMode, StopgapFileError> read_stopgap_file(
    const std::optional<std::filesystem::path>& path);

class Stopgap {
 public:
  Stopgap(StopgapEnvironment env, std::shared_ptr<base::time::Clock> clock);

  // The process's own decision, made at its first use.
  static Stopgap& process();

  struct Decision {
    StopgapMode requested = StopgapMode::On;
    StopgapSource source = StopgapSource::File;
  };
  // The kept decision (made now if this is the first read).
  Decision decision();
  // The effective mode and its source: audit-only lapses once the sunset has passed.
  std::pair<StopgapMode, StopgapSource> read_mode();
  std::string current_mode_string() {
    return read_mode().first == StopgapMode::AuditOnly ? "AuditOnly" : "On";
  }

  // True when today's UTC date is later than the sunset date (an unparsable date counts as past).
  bool past_sunset() const;

  // Set once at its first use, RFC 3339 with a numeric zero offset.
  std::string engaged_ts();
  std::uint64_t bypassed_count() const noexcept { return bypassed_.load(); }
  void count_bypass() noexcept { bypassed_.fetch_add(1); }

 private:
  Decision decide();

  StopgapEnvironment env_;
  std::shared_ptr<base::time::Clock> clock_;
  std::once_flag decided_;
  Decision decision_;
  std::once_flag engaged_once_;
  std::string engaged_;
  std::atomic<std::uint64_t> bypassed_{0};
  std::string sunset_ = std::string(HARD_SUNSET_DATE);

 public:
  // Tests move the sunset to reach both sides of it.
  void set_sunset_for_test(std::string date) { sunset_ = std::move(date); }
};

}  // namespace taluvo::approval_gate
