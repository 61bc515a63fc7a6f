/*
 * Opens the Google Chat ledger and override stores found in a data directory and wraps them in the
 * interfaces the MCP server reads through. open_google_chat_mcp_stores first probes for both
 * files, then opens those that exist, one after the other. A missing or unopenable file leaves its
 * slot in the result at its default and does not affect the other store. The two adapters share
 * ownership of the opened store and flatten its errors to strings, so their callers need no
 * store-specific error type.
 */
#include "taluvo/silo_lifecycle/channels/google_chat_mcp.hpp"

#include "taluvo/base/log.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/overrides.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_setup.hpp"

namespace taluvo::silo_lifecycle::channels {
namespace {

namespace fs = std::filesystem;
namespace gc = channel_google_chat;

using gateway::kMcpSetupTarget;

class LedgerHistory final : public mcp_server::GoogleChatLedger {
 public:
  explicit LedgerHistory(std::shared_ptr<gc::Ledger> ledger) : ledger_(std::move(ledger)) {}

  base::Awaitable<std::expected<std::vector<mcp_server::GoogleChatDeliveryRow>, std::string>>
  delivery_history(std::string binding_id, std::optional<std::int64_t> since,
                   std::optional<std::int64_t> until, std::uint32_t limit) override {
    // The closure owns its share of the ledger and the moved-in binding id, so the read does not
    // depend on this adapter or on the parameter while it is awaited.
    auto read = [ledger = ledger_, binding_id = std::move(binding_id), since, until, limit] {
      return ledger->delivery_history(binding_id, since, until, limit);
    };
    auto rows = co_await base::blocking(std::move(read));
    if (!rows) co_return std::unexpected(rows.error().to_string());
    std::vector<mcp_server::GoogleChatDeliveryRow> out;
    out.reserve(rows->size());
    // Rows keep the ledger's order. The initialiser is positional, so it must follow the field
    // order of GoogleChatDeliveryRow; the strings are moved because the local result is dropped
    // afterwards.
    for (auto& r : *rows)
      out.push_back({std::move(r.message_id), std::move(r.binding_id), std::move(r.state),
                     std::move(r.reply_text), r.updated_at, r.attempt_count,
                     std::move(r.last_error)});
    co_return out;
  }

 private:
  std::shared_ptr<gc::Ledger> ledger_;
};

class StoredOverrides final : public mcp_server::GoogleChatOverrides {
 public:
  explicit StoredOverrides(std::shared_ptr<gc::OverrideStore> store) : store_(std::move(store)) {}

  base::Awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>>
  load_all() override {
    auto reading = store_->load_all();
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    co_return std::move(*stored);
  }

 private:
  std::shared_ptr<gc::OverrideStore> store_;
};

}  // namespace

base::Awaitable<GoogleChatMcpStores> open_google_chat_mcp_stores(fs::path data_dir) {
  const auto ledger_path = data_dir / GOOGLE_CHAT_LEDGER_FILE;
  const auto overrides_path = data_dir / GOOGLE_CHAT_OVERRIDES_FILE;
  // Both checks share one blocking job. The error_code overload of exists returns false instead of
  // throwing, so a path that cannot be checked counts as absent.
  auto probe = [ledger_path, overrides_path] {
    std::error_code ec;
    const bool ledger = fs::exists(ledger_path, ec);
    return std::pair{ledger, fs::exists(overrides_path, ec)};
  };
  auto [has_ledger, has_overrides] = co_await base::blocking(std::move(probe));

  GoogleChatMcpStores stores;
  // An absent file is skipped without a log line, while one that exists but fails to open gets a
  // warning and the function carries on.
  if (has_ledger) {
    auto opening = gc::Ledger::open(ledger_path);
    auto ledger = co_await std::move(opening);
    if (ledger)
      stores.ledger = std::make_shared<LedgerHistory>(std::move(*ledger));
    else
      base::log::warn(kMcpSetupTarget, "Google Chat history unavailable to MCP tools: {}",
                      ledger.error().to_string());
  }
  if (has_overrides) {
    auto opening = gc::OverrideStore::open(overrides_path);
    auto store = co_await std::move(opening);
    if (store)
      stores.overrides = std::make_shared<StoredOverrides>(std::move(*store));
    else
      base::log::warn(kMcpSetupTarget, "Google Chat overrides unavailable to MCP tools: {}",
                      store.error().to_string());
  }
  co_return stores;
}

}  // namespace taluvo::silo_lifecycle::channels
