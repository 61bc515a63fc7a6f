/*
 * Works out whether the gate enforces (On) or runs audit-only, and which source said so. A
 * snapshot of the process environment is consulted first; the JSON file decides only when the
 * variable is unset. The request is settled once per Stopgap object and cached, but read_mode()
 * holds an audit-only request against the sunset date again, so a long-running process turns to On
 * once that date has passed. Input that is malformed, unreadable or unknown ends as On.
 */
#include "taluvo/approval_gate/stopgap.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "approval_gate::approval_gate::stopgap";
// A mode switch, not a document: anything larger is not ours.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Pads to at least two digits, so 0644 gives "0o644" and 0 gives "0o00".
std::string octal_bits(unsigned bits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0o%02o", bits);
  return buf;
}

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Field widths are maximums, so "2026-6-1" parses as well as "2026-06-01". The trailing %c matches
// only if something follows the day: "2026-06-01x" converts four fields and is refused. ok() then
// rejects impossible dates such as 2026-02-30.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  // "%Y-%m-%d"
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::string_view mode_text(StopgapMode m) noexcept {
  return m == StopgapMode::AuditOnly ? "AuditOnly" : "On";
}

// A stopgap value that is not valid UTF-8 is treated as unset, which leaves the decision to the
// file. An empty HOME is also treated as unset; otherwise the config path would become relative to
// the working directory.
StopgapEnvironment StopgapEnvironment::from_process() {
  StopgapEnvironment env;
  if (const char* v = std::getenv("TALUVO_APPROVAL_GATE_STOPGAP");
      v && base::text::is_valid_utf8(v)) {
    env.variable = v;
  }
  if (const char* v = std::getenv("TALUVO_DIR_OVERRIDE")) env.dir_override = v;
  if (const char* v = std::getenv("HOME"); v && *v) env.home = v;
  return env;
}

// The override directory holds the file directly, while HOME gets an extra ".taluvo" level:
// /home/u gives /home/u/.taluvo/approval-gate.json. With neither set there is no path, and callers
// must handle that.
std::optional<std::filesystem::path> StopgapEnvironment::config_path() const {
  if (dir_override) return *dir_override / "approval-gate.json";
  if (home) return *home / ".taluvo" / "approval-gate.json";
  return std::nullopt;
}

// Reports every doubt as an error instead of picking a mode; the fallback to On is applied by
// decide().
std::expected<StopgapMode, StopgapFileError> read_stopgap_file(
    const std::optional<std::filesystem::path>& path) {
  using K = StopgapFileError::Kind;
  if (!path) return std::unexpected(StopgapFileError{K::NotFound, "home directory not available"});
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return std::unexpected(StopgapFileError{K::NotFound, "stopgap config file not found"});
  }
  // The mask drops the file type and the setuid, setgid and sticky bits. The match is exact, so a
  // stricter 0400 is refused just like 0644.
  const unsigned bits = st.st_mode & 0777;
  if (bits != 0600) {
    base::log::warn(kTarget, "stopgap: file permissions {} \u2260 0600, treating file as untrusted",
                    octal_bits(bits));
    return std::unexpected(
        StopgapFileError{K::PermissionDenied, "untrusted permissions: " + octal_bits(bits)});
  }
  // The defensive reader refuses a link, a FIFO or a huge file; a link could point the gate at a
  // file someone else controls.
  auto text = base::files::read_small_file(*path, kMaxConfigBytes);
  if (!text) return std::unexpected(StopgapFileError{K::Io, text.error().to_string()});
  auto parsed = base::json::parse(*text);
  if (!parsed) {
    auto why = parsed.error().to_string();
    base::log::warn(kTarget, "stopgap: malformed JSON in config file: {}", why);
    return std::unexpected(StopgapFileError{K::InvalidData, "malformed JSON: " + why});
  }
  const auto& j = *parsed;
  // The order of the tests matters: operator[] on a const object requires the key to exist, so
  // contains() has to come first.
  if (!j.is_object() || !j.contains("mode") || !j["mode"].is_string()) {
    base::log::warn(kTarget, "stopgap: config file missing 'mode' field");
    return std::unexpected(StopgapFileError{K::InvalidData, "missing 'mode' field"});
  }
  const auto mode = j["mode"].get<std::string>();
  if (mode == "audit_only") return StopgapMode::AuditOnly;
  if (mode == "on") return StopgapMode::On;
  base::log::warn(kTarget, "stopgap: unknown mode value \"{}\", defaulting to On", mode);
  return std::unexpected(StopgapFileError{K::InvalidData, "unknown mode: " + mode});
}

Stopgap::Stopgap(StopgapEnvironment env, std::shared_ptr<base::time::Clock> clock)
    : env_(std::move(env)), clock_(std::move(clock)) {}

// Built on the first call and kept for the life of the process, so later changes to the
// environment variables are not seen.
Stopgap& Stopgap::process() {
  static Stopgap instance(StopgapEnvironment::from_process(), base::time::system_clock());
  return instance;
}

// The comparison is strict and works on whole days, so audit-only is still allowed throughout the
// sunset day itself and refused from the next midnight of the clock's calendar. A date that cannot
// be parsed counts as passed, which leads to On.
bool Stopgap::past_sunset() const {
  auto sunset = parse_date(sunset_);
  if (!sunset) {
    base::log::error(
        kTarget, "stopgap: failed to parse HARD_SUNSET_DATE: input contains invalid characters");
    return true;
  }
  const auto today =
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(clock_->now()));
  return today > *sunset;
}

// Concurrent first callers wait for one decide() run and share its result. If decide() throws, the
// once flag stays unset and the next call tries again.
Stopgap::Decision Stopgap::decision() {
  std::call_once(decided_, [this] { decision_ = decide(); });
  return decision_;
}

Stopgap::Decision Stopgap::decide() {
  const auto path = env_.config_path();
  if (env_.variable) {
    const auto& v = *env_.variable;
    // Left unset here because each branch below either assigns it or returns.
    StopgapMode env_mode;
    if (v == "on") {
      env_mode = StopgapMode::On;
    } else if (v == "audit_only") {
      if (past_sunset()) {
        base::log::error(kTarget,
                         "stopgap: hard-sunset date {} has passed, refusing audit_only mode from "
                         "env var",
                         sunset_);
        return {StopgapMode::On, StopgapSource::Env};
      }
      env_mode = StopgapMode::AuditOnly;
    } else {
      base::log::warn(kTarget, "stopgap: unknown env var value \"{}\", defaulting to On", v);
      return {StopgapMode::On, StopgapSource::Env};
    }
    // The file is read here just to warn about a competing audit-only request. It cannot change
    // the result, and its read errors are dropped.
    if (auto file = read_stopgap_file(path); file && *file == StopgapMode::AuditOnly) {
      base::log::warn(kTarget, "stopgap: both file and env var present; env wins (env={}, file={})",
                      mode_text(env_mode), mode_text(*file));
    }
    return {env_mode, StopgapSource::Env};
  }
  if (!path) return {StopgapMode::On, StopgapSource::File};
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and goes on to
  // read_stopgap_file(), where it fails and yields On with source File instead of Default.
  if (::lstat(path->c_str(), &st) != 0) {
    // Saved at once, since later calls such as logging may overwrite errno.
    const int err = errno;
    // No file at all: the gate enforces. An install that never chose audit-only must not run
    // high-risk actions unasked.
    if (err == ENOENT) return {StopgapMode::On, StopgapSource::Default};
    base::log::warn(kTarget, "stopgap: failed to stat config path: {}, defaulting to On",
                    os_text(err));
    return {StopgapMode::On, StopgapSource::File};
  }
  auto file = read_stopgap_file(path);
  if (!file) {
    base::log::warn(kTarget, "stopgap: failed to read config: {}, defaulting to On",
                    file.error().text);
    return {StopgapMode::On, StopgapSource::File};
  }
  if (*file == StopgapMode::On) return {StopgapMode::On, StopgapSource::File};
  if (past_sunset()) {
    base::log::error(kTarget,
                     "stopgap: hard-sunset date {} has passed, refusing audit_only mode from file",
                     sunset_);
    return {StopgapMode::On, StopgapSource::File};
  }
  return {StopgapMode::AuditOnly, StopgapSource::File};
}

// The cached request may be older than the sunset, so the date is tested again here. When it has
// passed, the mode becomes On but the source still names where the request came from. A request
// with source Default skips the date test.
std::pair<StopgapMode, StopgapSource> Stopgap::read_mode() {
  const auto d = decision();
  if (d.requested == StopgapMode::AuditOnly &&
      (d.source == StopgapSource::Default || !past_sunset())) {
    return {StopgapMode::AuditOnly, d.source};
  }
  return {StopgapMode::On, d.source};
}

// The first call fixes the timestamp and later calls return the same string, so it marks the first
// use of this method and not the moment of the decision.
std::string Stopgap::engaged_ts() {
  std::call_once(engaged_once_, [this] {
    engaged_ =
        base::time::format_rfc3339(clock_->now(), {base::time::Fraction::shortest_nonzero, false});
  });
  return engaged_;
}

}  // namespace taluvo::approval_gate
