#pragma once

// The attachment MCP service: one loopback endpoint per process at "/mcp" through which the
// agent of a chat turn reads the silo's attachments and shares files into the chat. A request
// is admitted only with the bearer token of an open turn grant, which it then carries to the
// tools; closing the grant ends its requests with 401.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_files/documents.hpp"
#include "taluvo/channel_files/grants.hpp"
#include "taluvo/mcp_server/stateless_http.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::channel_files {

inline constexpr std::size_t kRequestBodyLimit = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestBodyTime{30};

// The two attachment tools over the grant a request carries.
class AttachmentTools final : public mcp_server::ToolHandler {
 public:
  AttachmentTools(std::shared_ptr<base::time::Clock> clock,
                  std::shared_ptr<const DocumentConverters> converters)
      : clock_(std::move(clock)), converters_(std::move(converters)) {}
  base::json::Value list_tools() const override;
  net::Awaitable<std::expected<mcp_server::ToolResult, mcp_server::RpcError>> call_tool(
      std::string name, base::json::Value arguments, net::Request& request) override;

 private:
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<const DocumentConverters> converters_;
};

// The layer in front of the transport: bearer token of an open grant (401), no Origin (403),
// the whole body within 30 s (408) and 16 MiB (413), and the grant closing at any point (401).
net::Layer require_grant(std::shared_ptr<GrantRegistry> registry,
                         std::shared_ptr<base::time::Clock> clock);

// "/mcp" served by the stateless MCP transport over the attachment tools, behind the grant
// layer.
net::Router attachment_router(std::shared_ptr<GrantRegistry> registry,
                              std::shared_ptr<base::time::Clock> clock,
                              std::shared_ptr<const DocumentConverters> converters);

class ChannelFilesService {
 public:
  static std::expected<std::unique_ptr<ChannelFilesService>, net::ServerError> start(
      boost::asio::any_io_executor executor, std::shared_ptr<GrantRegistry> registry,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock(),
      std::shared_ptr<const DocumentConverters> converters =
          std::make_shared<const DocumentConverters>(packaged_converters()));
  ChannelFilesService(const ChannelFilesService&) = delete;
  ChannelFilesService& operator=(const ChannelFilesService&) = delete;
  // Stops the listener and drops the requests still running.
  ~ChannelFilesService();

  // "http://127.0.0.1:53017/mcp"
  const std::string& url() const { return url_; }

 private:
  ChannelFilesService(std::string url, base::CancellationToken shutdown)
      : url_(std::move(url)), shutdown_(std::move(shutdown)) {}
  std::string url_;
  base::CancellationToken shutdown_;
};

}  // namespace taluvo::channel_files
