#pragma once

// The traces store traces.db: proxy traces, front-end errors, container and lifecycle events,
// written by one thread from a bounded channel, pruned after 7 days, read by the diagnostic
// tools.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/thread_channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/errors.hpp"

namespace taluvo::core {

struct ProxyTrace {
  std::string request_id;
  std::optional<std::string> silo_name;
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint16_t> upstream_port;
  std::optional<std::string> error;
};

struct FrontendError {
  std::string origin;
  std::string severity;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> component;
  std::optional<std::string> url;
};

struct ContainerEvent {
  std::string silo_name;
  std::optional<std::string> container_id;
  std::string event_type;
  std::optional<std::string> detail_json;
};

struct LifecycleEvent {
  std::string silo_name;
  std::string engine_type;
  std::string event_type;
  std::optional<std::string> detail_json;
};

using TelemetryEvent = std::variant<ProxyTrace, FrontendError, ContainerEvent, LifecycleEvent>;

inline constexpr std::size_t kTelemetryChannelCapacity = 1024;

// The sending side of the writer's channel; cheap to copy. `try_send` never waits: a full or
// closed channel drops the record.
class TelemetryWriter {
 public:
  TelemetryWriter() = default;
  explicit TelemetryWriter(base::ThreadSender<TelemetryEvent> sender)
      : sender_(std::move(sender)) {}

  // True when queued.
  bool try_send(TelemetryEvent event) const {
    return sender_.try_send(std::move(event)).has_value();
  }
  // Waits for room (without blocking the thread); false once the writer is gone.
  boost::asio::awaitable<bool> send(TelemetryEvent event) const {
    auto sent = co_await sender_.send(std::move(event));
    co_return sent.has_value();
  }

 private:
  base::ThreadSender<TelemetryEvent> sender_;
};

using JsonObject = nlohmann::ordered_json;

std::expected<base::sqlite::Connection, AppError> open_traces_db(const std::filesystem::path& path);
std::expected<std::uint64_t, AppError> prune_old_rows(base::sqlite::Connection& conn);
// Moves the connection to a detached writer thread that ends when every handle is gone.
// The writer thread also prunes old rows every six hours, measured on `clock`.
TelemetryWriter start_telemetry_writer(
    base::sqlite::Connection conn,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

std::expected<std::vector<JsonObject>, AppError> get_proxy_traces(
    base::sqlite::Connection& conn, std::optional<std::string> silo_name,
    std::optional<std::uint16_t> min_status, std::optional<std::uint32_t> limit);
std::expected<JsonObject, AppError> get_recent_errors(base::sqlite::Connection& conn,
                                                      std::uint32_t window_mins);

struct QueryLimits {
  std::size_t max_rows = 10000;
  std::size_t max_bytes = 10485760;
  // Wall-clock bound of one query; a query still running then is interrupted.
  std::chrono::milliseconds max_time{std::chrono::seconds(5)};
  // When set, decides each action while the statement compiles (SQLite's action code and its
  // first two arguments: table and column, or function name) in place of the built-in
  // read-only policy; a denial fails the compile with "query failed: " and SQLite's message.
  std::function<bool(int action, const char* arg1, const char* arg2)> authorize;
};

// One read-only statement without parameters; rows as JSON objects, bounded in count, size and
// time (measured on `clock`). Transaction control, ATTACH, DETACH and PRAGMA statements are
// refused.
std::expected<std::vector<JsonObject>, AppError> query_telemetry_sql(
    base::sqlite::Connection& conn, std::string_view sql, QueryLimits limits = {},
    std::shared_ptr<const base::time::Clock> clock = base::time::system_clock());

}  // namespace taluvo::core
