#pragma once
// The Google Chat stores as the host MCP server's history tools read them: the delivery ledger
// and the `/silo` override store of the data directory, behind the server's narrow ports.
#include <filesystem>
#include <memory>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/mcp_server/server.hpp"

namespace taluvo::silo_lifecycle::channels {

struct GoogleChatMcpStores {
  std::shared_ptr<mcp_server::GoogleChatLedger> ledger;
  std::shared_ptr<mcp_server::GoogleChatOverrides> overrides;
};

// Each store only when its file exists (the channel creates them; opening would create an empty
// one). A store that cannot be opened is left out, with a warning naming why.
base::Awaitable<GoogleChatMcpStores> open_google_chat_mcp_stores(std::filesystem::path data_dir);

}  // namespace taluvo::silo_lifecycle::channels
