#pragma once
// The two writers the application runs for the life of its services: the traces store's and
// the event ledger's. Shutdown takes their senders out (the writers end once the last one is
// gone) and waits a bounded time for the ledger's thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "taluvo/app_shell/app.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/observability/writer.hpp"

namespace taluvo::app_shell {

class AppWriters final : public WritersPort {
 public:
  // The ledger's sender goes into `sink`, a holder others made (the egress proxies'), so that
  // every producer sees the same sender and shutdown takes it out of all of them at once.
  // `integrity_changed` is the flag the ledger writer re-reads its integrity mode on; the
  // compliance routes that change the mode raise the same flag.
  AppWriters(std::shared_ptr<observability::ObservabilitySink> sink,
             std::shared_ptr<std::atomic<bool>> integrity_changed)
      : sink_(std::move(sink)), integrity_(std::move(integrity_changed)) {}

  // Opens traces.db (pruning old rows) and observability.db and starts their writers. Either
  // failing only disables that writer, with the documented warning. Blocking.
  void open(const std::filesystem::path& traces_db, const std::filesystem::path& data_dir) override;

  void drop_telemetry_sender() override;
  void drop_observability_sender() override;
  bool join_observability_writer(std::chrono::milliseconds bound) override;

  std::optional<core::TelemetryWriter> telemetry() const;
  std::optional<core::TelemetryWriter> telemetry_sender() const override { return telemetry(); }
  // A sender of the ledger's channel for a producer of its own (the OTLP receiver); none once
  // shutdown has taken the senders out.
  std::optional<observability::EventSender> event_sender() const;
  // The holder every producer of ledger events shares.
  const std::shared_ptr<observability::ObservabilitySink>& observability() const { return sink_; }
  std::shared_ptr<observability::ObservabilitySink> observability_sink() const override {
    return sink_;
  }
  const std::shared_ptr<std::atomic<bool>>& integrity_changed() const { return integrity_; }

 private:
  mutable std::mutex mutex_;
  bool opened_ = false;
  std::optional<core::TelemetryWriter> telemetry_;
  std::shared_ptr<observability::ObservabilitySink> sink_;
  std::optional<observability::WriterHandle> writer_;
  std::optional<observability::EventSender> sender_;
  std::shared_ptr<std::atomic<bool>> integrity_;
};

}  // namespace taluvo::app_shell
