/*
 * Opens the traces and observability databases, starts a writer on each, and keeps a sender for
 * each under one mutex. Callers get copies of the senders, or nothing when a database did not
 * open. At exit the senders are dropped first and the observability writer is joined after that.
 */
#include "taluvo/app_shell/app_writers.hpp"

#include "taluvo/base/log.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"

namespace taluvo::app_shell {
namespace {
constexpr std::string_view kTarget = "silo_lifecycle::app_bootstrap";
}

void AppWriters::open(const std::filesystem::path& traces_db,
                      const std::filesystem::path& data_dir) {
  std::lock_guard lock(mutex_);
  // A full start that failed later is tried again; the writers started by the first stay.
  if (opened_) return;
  // Set before either open, so a database that fails here stays disabled and a later call does not
  // try it again.
  opened_ = true;
  if (auto conn = core::open_traces_db(traces_db); !conn) {
    base::log::warn(kTarget, "telemetry disabled — failed to open traces.db: {}",
                    conn.error().to_string());
  } else {
    // A failed prune costs only a warning; the writer still starts on the same connection.
    if (auto pruned = core::prune_old_rows(*conn); !pruned)
      base::log::warn(kTarget, "telemetry prune failed: {}", pruned.error().to_string());
    telemetry_ = core::start_telemetry_writer(std::move(*conn));
  }
  if (auto conn = observability::open_observability_db(data_dir / "observability.db"); !conn) {
    base::log::warn(kTarget, "observability disabled — failed to open observability.db: {}",
                    conn.error());
  } else {
    auto [sender, handle] = observability::spawn_writer_thread(std::move(*conn), integrity_, true);
    // Copied first, because the next line moves the sender into the sink.
    sender_ = sender;
    sink_->set(std::move(sender));
    writer_ = std::move(handle);
  }
}

std::optional<core::TelemetryWriter> AppWriters::telemetry() const {
  std::lock_guard lock(mutex_);
  return telemetry_;
}

void AppWriters::drop_telemetry_sender() {
  {
    std::lock_guard lock(mutex_);
    telemetry_.reset();
  }
  // The channels' telemetry holds a copy too: the writer ends only once every copy is gone.
  silo_lifecycle::channels::set_workspace_events_telemetry_sink(std::nullopt);
}

std::optional<observability::EventSender> AppWriters::event_sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

void AppWriters::drop_observability_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  (void)sink_->take();
}

bool AppWriters::join_observability_writer(std::chrono::milliseconds bound) {
  std::optional<observability::WriterHandle> handle;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock so the wait below runs without the mutex; a second call finds
    // nothing and returns true at once.
    handle = std::exchange(writer_, std::nullopt);
  }
  if (!handle) return true;
  return handle->join_for(bound);
}

}  // namespace taluvo::app_shell
