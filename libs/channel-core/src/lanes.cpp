/*
 * Decides which queued message runs next, and whether and when failed work is tried again.
 * LaneTable keeps one queue per lane and runs at most one message of a lane at a time: start_next
 * marks the lane active, and finish has to follow before that lane can start another. One counter
 * stamps the lanes, and the stamps drive both the choice of the next lane and eviction. The retry
 * code stands apart from the table: it sorts errors into classes, computes delays and limits, and
 * reads a requested wait from text.
 */
#include "taluvo/channel_core/lanes.hpp"

#include <cmath>
#include <limits>
#include <random>

#include "taluvo/base/text.hpp"

namespace taluvo::channel_core {

// Adds the message and gives the lane the newest stamp, so a waiting lane that gets more work
// moves behind the others. After A, B and A again the stamps are A=3 and B=2, and B starts first.
// When the table is full, a new lane replaces the idle, empty lane with the oldest stamp.
bool LaneTable::enqueue(const std::string& lane, const std::string& message) {
  auto it = lanes_.find(lane);
  if (it != lanes_.end()) {
    ++counter_;
  } else {
    if (lanes_.size() >= capacity_) {
      auto victim = lanes_.end();
      for (auto l = lanes_.begin(); l != lanes_.end(); ++l)
        if (!l->second.active && l->second.queue.empty() &&
            (victim == lanes_.end() || l->second.stamp < victim->second.stamp))
          victim = l;
      // Every lane is active or has messages waiting, so nothing can be dropped. The message is
      // refused and the table is left as it was.
      if (victim == lanes_.end()) return false;
      lanes_.erase(victim);
    }
    it = lanes_.emplace(lane, Lane{}).first;
    ++counter_;
  }
  it->second.queue.push_back(message);
  it->second.stamp = counter_;
  known_.insert(message);
  return true;
}

// Picks the waiting lane with the oldest stamp and marks it active, which keeps its later messages
// back until finish is called.
std::optional<std::pair<std::string, std::string>> LaneTable::start_next() {
  auto pick = lanes_.end();
  for (auto l = lanes_.begin(); l != lanes_.end(); ++l)
    if (!l->second.active && !l->second.queue.empty() &&
        (pick == lanes_.end() || l->second.stamp < pick->second.stamp))
      pick = l;
  if (pick == lanes_.end()) return std::nullopt;
  auto message = std::move(pick->second.queue.front());
  pick->second.queue.pop_front();
  pick->second.active = true;
  return std::pair{pick->first, std::move(message)};
}

// Frees the lane and gives it the newest stamp, so lanes that were already waiting go first.
// Returns false if the message was not known, for example on a second call for it.
bool LaneTable::finish(const std::string& lane, const std::string& message) {
  auto c = counter_++;
  if (auto it = lanes_.find(lane); it != lanes_.end()) {
    it->second.active = false;
    it->second.stamp = c + 1;
  }
  return known_.erase(message) > 0;
}

bool LaneTable::is_busy(const std::string& lane) const {
  auto it = lanes_.find(lane);
  // The same test protects a lane from eviction in enqueue.
  return it != lanes_.end() && (it->second.active || !it->second.queue.empty());
}

FailureClass failure_class(const TurnWorkerError& e) {
  switch (e.kind) {
    case TurnWorkerError::Kind::Fetch:
      // A fetch error without details counts as terminal, while a prompt error without details is
      // retried.
      return e.fetch && e.fetch->kind == FetchError::Kind::Transient ? FailureClass::Retryable
                                                                     : FailureClass::Terminal;
    case TurnWorkerError::Kind::Ledger:
    case TurnWorkerError::Kind::Reply:
      return FailureClass::Retryable;
    case TurnWorkerError::Kind::Prompt:
      return e.prompt && e.prompt->kind == PromptError::Kind::TargetUnavailable
                 ? FailureClass::TargetUnavailable
                 : FailureClass::Retryable;
    case TurnWorkerError::Kind::Cancelled:
      return FailureClass::Cancelled;
  }
  return FailureClass::Retryable;
}

std::chrono::nanoseconds WorkerRetryPolicy::backoff_for(std::uint32_t attempt) const {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return backoff_for(attempt, dist(rng));
}

// Grows the delay by the multiplier for each attempt, caps it, then spreads it by jitter, with u
// from 0 to 1. With base 1 s, multiplier 2 and jitter 0.5, attempt 4 gives 8 s, spread from 4 to
// 12 s. As the cap comes before the jitter, the result can exceed max_delay: 60 s capped with u =
// 0.75 gives 75 s.
std::chrono::nanoseconds WorkerRetryPolicy::backoff_for(std::uint32_t attempt, double u) const {
  double m = std::isfinite(multiplier) ? std::clamp(multiplier, 1.0, 1000.0) : 1.0;
  double j = std::isfinite(jitter) ? std::clamp(jitter, 0.0, 1.0) : 0.0;
  // Attempts 0 and 1 both use the plain base delay. The limit of 30 keeps the power finite, at
  // most 1000^30.
  int e = static_cast<int>(std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 30));
  double base = std::chrono::duration<double>(base_delay).count();
  double max = std::chrono::duration<double>(max_delay).count();
  double raw = base * std::pow(m, e);
  double capped = std::isnan(raw) ? max : std::min(raw, max);
  double d = std::max(capped * (1.0 + j * (2.0 * u - 1.0)), 0.0);
  double ns = std::round(d * 1e9);
  // Written as a negated comparison so that NaN also lands here. Converting a double outside the
  // 64-bit range to an integer would be undefined.
  if (!(ns < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return max_delay;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

bool WorkerRetryPolicy::exhausted(std::uint32_t attempt, base::time::SystemTime first_attempt,
                                  base::time::SystemTime now) const {
  // Both limits are inclusive: with max_attempts 5, attempt 5 may still run and attempt 6 may not.
  if (attempt > max_attempts) return true;
  // A clock that has moved back gives an age of zero, not a negative one.
  auto age = now > first_attempt ? now - first_attempt : base::time::SystemTime::duration::zero();
  return age > max_age;
}

namespace retry_after {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// RFC 2822 date and time: [day-name ","] day month year hour ":" minute [":" second] zone.
std::optional<base::time::SystemTime> parse_date(std::string_view s) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) tokens.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  std::size_t i = 0;
  // The day name is skipped without being checked against the date.
  if (!tokens.empty() && tokens[0].size() >= 4 && tokens[0].back() == ',') ++i;
  if (tokens.size() - i != 5) return std::nullopt;
  auto number = [](std::string_view t, std::size_t min_len,
                   std::size_t max_len) -> std::optional<int> {
    // The length limit, at most four digits here, also keeps stoi from going out of range.
    if (t.size() < min_len || t.size() > max_len || !all_digits(t)) return std::nullopt;
    return std::stoi(std::string(t));
  };
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = number(tokens[i], 1, 2);
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (tokens[i + 1] == months[m]) month = m + 1;
  auto year = number(tokens[i + 2], 4, 4);
  auto& clock = tokens[i + 3];
  // The size is tested first because the colon checks and the substr calls below index into the
  // token.
  if (!day || month == 0 || !year || (clock.size() != 5 && clock.size() != 8) || clock[2] != ':' ||
      (clock.size() == 8 && clock[5] != ':'))
    return std::nullopt;
  auto hh = number(std::string_view(clock).substr(0, 2), 2, 2);
  auto mm = number(std::string_view(clock).substr(3, 2), 2, 2);
  auto ss = clock.size() == 8 ? number(std::string_view(clock).substr(6, 2), 2, 2) : 0;
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::string_view zone = tokens[i + 4];
  int offset_min = 0;
  static constexpr std::pair<std::string_view, int> named[] = {
      {"GMT", 0},       {"UT", 0},        {"UTC", 0},       {"Z", 0},
      {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
      {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  bool known = false;
  for (auto [n, o] : named)
    if (zone == n) offset_min = o, known = true;
  if (!known) {
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !all_digits(zone.substr(1)))
      return std::nullopt;
    int h = (zone[1] - '0') * 10 + (zone[2] - '0'), m = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (m > 59) return std::nullopt;
    offset_min = (zone[0] == '-' ? -1 : 1) * (h * 60 + m);
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to get UTC: 10:00 at -0500 has an offset of -300 minutes and becomes
  // 15:00.
  auto t = sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss) - minutes(offset_min);
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace

// Accepts a count of seconds or a date, and returns 0 to 300 seconds. Negative numbers and past
// dates give 0, and empty or unreadable text gives nullopt, so a caller can tell "no wait" from
// "no value".
std::optional<std::chrono::seconds> parse(std::string_view value, base::time::SystemTime now) {
  constexpr std::chrono::seconds kMax{300};
  auto v = base::text::trim_unicode(value);
  if (v.empty()) return std::nullopt;
  if (all_digits(v)) {
    std::uint64_t n = 0;
    for (char c : v) {
      // Stops before the next digit could overflow n; a number this large is far above the cap
      // anyway.
      if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return kMax;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n > 300 ? kMax : std::chrono::seconds(n);
  }
  if (v.size() > 1 && v[0] == '-' && all_digits(v.substr(1))) return std::chrono::seconds(0);
  auto date = parse_date(v);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::seconds(0);
  auto d = std::chrono::duration_cast<std::chrono::seconds>(*date - now);
  return d > kMax ? kMax : d;
}

}  // namespace retry_after

}  // namespace taluvo::channel_core
