// Event helpers, inserts, canonical JSON and row hashes.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/observability/ledger.hpp"

namespace taluvo::observability {

// Prepares events for the ledger, inserts them and computes the hash that ties a row to its
// contents. insert_event picks the table from the event's type and returns the table and new row
// id; row_hash needs both, since canonical_json puts them in the text it hashes. The same text
// must come out whether the event is fresh or was rebuilt from its row, which is why members are
// sorted, absent values omitted and numbers formatted by hand. Changing that format would make
// recomputed hashes differ from those already stored.
std::string now_utc() {
  return base::time::format_rfc3339(base::time::system_clock()->now(),
                                    {base::time::Fraction::millis, true, ' ', false});
}

// The whole match is replaced, including a key name: "password=abc def" becomes "[REDACTED] def",
// because a value ends at white space. Matching ignores case.
std::string redact_secrets(std::string_view text) {
  // Compiled once per process; RE2 matches in linear time, leftmost-first, without overlaps.
  // White space is Unicode's (RE2's \s is ASCII only): a no-break or ideographic space before a
  // token must not let it through.
  static const RE2 pattern(
      R"((?i)(sk-[a-zA-Z0-9]{8,}|AKIA[A-Z0-9]{12,}|Bearer[\t-\r\x{85}\p{Z}]+[^\t-\r\x{85}\p{Z}]+|(?:api[_-]?key|password|secret|token)[\t-\r\x{85}\p{Z}]*[=:][\t-\r\x{85}\p{Z}]*[^\t-\r\x{85}\p{Z}]+))");
  std::string out(text);
  RE2::GlobalReplace(&out, pattern, "[REDACTED]");
  return out;
}

// Cuts at a UTF-8 character boundary, so the result can be shorter than the limit. For "aé" (bytes
// 61 C3 A9) and a limit of 2, the byte at index 2 is a continuation byte, so the cut moves back to
// 1 and leaves "a".
std::string truncate_to(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Once the slot is filled, conn and sql are ignored until it is emptied, so a slot must always be
// used with the same connection and text. The returned pointer refers into the slot and is valid
// while the slot keeps its statement.
sqlite::SqliteResult<sqlite::Statement*> cached_statement(sqlite::Connection& conn,
                                                          std::optional<sqlite::Statement>& slot,
                                                          std::string_view sql) {
  if (slot) {
    if (auto r = slot->reset(); !r) {
      // A statement that cannot be reset is prepared afresh rather than kept broken.
      slot.reset();
    } else {
      return &*slot;
    }
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  slot.emplace(std::move(*stmt));
  return &*slot;
}

// The bind order must follow the column list in each INSERT, and the stored columns must hold what
// canonical_json hashes, or the row read back will not reproduce the hash.
sqlite::SqliteResult<InsertedRow> insert_event(sqlite::Connection& conn, LedgerStatements& cache,
                                               const ObservabilityEvent& event) {
  return std::visit(
      [&](const auto& e) -> sqlite::SqliteResult<InsertedRow> {
        using T = std::decay_t<decltype(e)>;
        std::string table;
        // Declared outside the branches because each type uses its own cached statement, while the
        // run, reset and error handling below are shared.
        sqlite::SqliteResult<sqlite::Statement*> stmt;
        sqlite::SqliteResult<void> bound;
        if constexpr (std::is_same_v<T, InferenceEvent>) {
          table = "inference_events";
          stmt = cached_statement(
              conn, cache.inference,
              "INSERT INTO inference_events (timestamp, session_id, silo_name, event_type, "
              "model_version, prompt_hash, prompt_text, response_text, input_tokens, "
              "output_tokens, ttft_ms, total_ms, actor_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
              "?8, ?9, ?10, ?11, ?12, ?13)");
          if (!stmt) return std::unexpected(stmt.error());
          bound =
              (*stmt)->bind_all(e.timestamp, e.session_id, e.silo_name, "inference",
                                e.model_version, e.prompt_hash, e.prompt_text, e.response_text,
                                e.input_tokens, e.output_tokens, e.ttft_ms, e.total_ms, e.actor_id);
        } else if constexpr (std::is_same_v<T, ToolExecutionEvent>) {
          table = "tool_events";
          stmt = cached_statement(
              conn, cache.tool,
              "INSERT INTO tool_events (timestamp, session_id, silo_name, event_type, tool_name, "
              "args_json, result_summary, exit_code, execution_ms) VALUES (?1, ?2, ?3, ?4, ?5, "
              "?6, ?7, ?8, ?9)");
          if (!stmt) return std::unexpected(stmt.error());
          bound = (*stmt)->bind_all(e.timestamp, e.session_id, e.silo_name, "tool_execution",
                                    e.tool_name, e.args_json, e.result_summary, e.exit_code,
                                    e.execution_ms);
        } else {
          table = "system_snapshots";
          stmt = cached_statement(conn, cache.snapshot,
                                  "INSERT INTO system_snapshots (timestamp, cpu_pct, ram_mb, "
                                  "active_silos) VALUES (?1, ?2, ?3, ?4)");
          if (!stmt) return std::unexpected(stmt.error());
          // Bound as the double it widens to, even when not finite (SQLite keeps an infinity
          // and stores a NaN as NULL); the canonical form writes every non-finite value as 0,
          // so the hash of the row read back matches.
          bound = (*stmt)->bind_all(e.timestamp, static_cast<double>(e.cpu_pct), e.ram_mb,
                                    e.active_silos);
        }
        // Returning without a reset is fine here: cached_statement resets the slot before its next
        // use.
        if (!bound) return std::unexpected(bound.error());
        // The outcome is kept before the reset, whose own result is ignored because SQLite's reset
        // repeats the error of the failed step.
        auto r = (*stmt)->run();
        // Reset at once so a kept statement holds no lock or pending state between events.
        (void)(*stmt)->reset();
        if (!r) return std::unexpected(r.error());
        // Must be read before another insert on this connection replaces it.
        return InsertedRow{table, conn.last_insert_rowid()};
      },
      event);
}

sqlite::SqliteResult<InsertedRow> insert_event(sqlite::Connection& conn,
                                               const ObservabilityEvent& event) {
  // Its statements are finalized on return, so this overload prepares anew for each call; use the
  // caching one for many events.
  LedgerStatements once;
  return insert_event(conn, once, event);
}

namespace {

// Appends s as a quoted JSON string. Bytes from 0x20 up, other than the quote and backslash, pass
// through unchanged, so UTF-8 text stays as it is and is not checked.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // A plain char may be signed, and UTF-8 bytes above 0x7F would then be negative and be taken
    // for control characters below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20)
          out += fmt::format("\\u{:04x}", u);
        else
          out += c;
    }
  }
  out += '"';
}

// Shortest round-trip digits, laid out plainly for 1e-5 <= |x| < 1e16 and with an exponent
// otherwise ("12.300000190734863", "3.0", "1e-7", "1.5e16").
std::string format_double(double d) {
  // Zero is handled first because it lies below the plain range and would get an exponent. signbit
  // is needed since -0.0 compares equal to 0. Callers must pass a finite value: infinity has no
  // exponent to parse.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // The scientific form gives the shortest digits and the exponent separately, so the layout below
  // depends only on those two.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  double mag = std::fabs(d);
  if (mag >= 1e-5 && mag < 1e16) {
    // 12.300000190734863 arrives as 1.2300000190734863e+01, so the exponent is 1 and the point
    // goes after two digits.
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      // For 0.05 the digits are "5" and the exponent -2, so point is -1 and one zero is added
      // after "0.".
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // For 100 the only digit is "1" and point is 3, so two zeros are appended and the result is
      // "100.0".
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits.substr(0, 1);
    // A single digit gets no decimal point, which gives "1e-7" and not "1.0e-7".
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return out;
}

struct Members {
  // Each value is already encoded as JSON. Names are views, so they must outlive this object;
  // canonical_json passes literals.
  std::vector<std::pair<std::string_view, std::string>> items;
  void text(std::string_view name, const std::string& v) {
    std::string s;
    append_json_string(s, v);
    items.emplace_back(name, std::move(s));
  }
  // An empty optional adds no member at all, so it hashes differently from a present empty string,
  // which is written as "".
  void text(std::string_view name, const std::optional<std::string>& v) {
    if (v) text(name, *v);
  }
  void integer(std::string_view name, std::int64_t v) {
    items.emplace_back(name, std::to_string(v));
  }
  void integer(std::string_view name, const std::optional<std::int64_t>& v) {
    if (v) integer(name, *v);
  }
  std::string finish() {
    // Sorting by name makes the output independent of the order in which members were added. Names
    // are unique within an event, so ties do not arise.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, items[i].first);
      out += ':';
      out += items[i].second;
    }
    out += '}';
    return out;
  }
};

}  // namespace

// A snapshot with id 7 gives members in the order active_silos, cpu_pct, event_id, ram_mb,
// table_name, timestamp, without white space. A new event field must be added here as well as to
// the INSERT and to stored_row_hash to be covered by the hash.
std::string canonical_json(const ObservabilityEvent& event, std::string_view table_name,
                           std::int64_t event_id) {
  Members m;
  m.text("table_name", std::string(table_name));
  m.integer("event_id", event_id);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        m.text("timestamp", e.timestamp);
        if constexpr (std::is_same_v<T, InferenceEvent>) {
          m.text("session_id", e.session_id);
          m.text("silo_name", e.silo_name);
          m.text("model_version", e.model_version);
          m.text("prompt_hash", e.prompt_hash);
          m.text("prompt_text", e.prompt_text);
          m.text("response_text", e.response_text);
          m.integer("input_tokens", e.input_tokens);
          m.integer("output_tokens", e.output_tokens);
          m.integer("ttft_ms", e.ttft_ms);
          m.integer("total_ms", e.total_ms);
          m.text("actor_id", e.actor_id);
        } else if constexpr (std::is_same_v<T, ToolExecutionEvent>) {
          m.text("session_id", e.session_id);
          m.text("silo_name", e.silo_name);
          m.text("tool_name", e.tool_name);
          m.text("args_json", e.args_json);
          m.text("result_summary", e.result_summary);
          m.integer("exit_code", e.exit_code);
          m.integer("execution_ms", e.execution_ms);
        } else {
          // Widened before formatting, so a float 12.3 is written with the digits of its double
          // value, 12.300000190734863.
          const double cpu = e.cpu_pct;
          // A non-finite reading gives "0", while a real zero gives "0.0".
          m.items.emplace_back("cpu_pct", std::isfinite(cpu) ? format_double(cpu) : "0");
          m.integer("ram_mb", e.ram_mb);
          m.integer("active_silos", e.active_silos);
        }
      },
      event);
  return m.finish();
}

std::string row_hash(const ObservabilityEvent& event, std::string_view table_name,
                     std::int64_t event_id) {
  return base::crypto::sha256_hex(canonical_json(event, table_name, event_id));
}

}  // namespace taluvo::observability
