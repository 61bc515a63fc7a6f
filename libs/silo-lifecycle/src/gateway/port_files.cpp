/*
 * Keeps the small text files through which other processes learn the gateway's ports. Publishing
 * writes the numbers, clearing removes the files whatever they hold, and withdrawing removes a
 * file just when it still holds the caller's own port. The shared MCP port file is touched only if
 * the caller says the gateway serves it.
 */
#include "taluvo/silo_lifecycle/gateway/port_files.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::silo_lifecycle::gateway {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "silo_lifecycle::runtime_services::agentgateway::mode";
constexpr std::size_t kPortFileLimit = 64;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Accepts surrounding whitespace and one leading plus, then needs the entire rest to be a number
// that fits 16 bits: " +8080\n" gives 8080, while "80x", "-1" and "65536" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = base::text::trim_unicode(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}
}  // namespace

// The atomic write keeps a reader from seeing half a number. A failure is logged and the gateway
// runs on.
void persist(const fs::path& data_dir, std::string_view file, std::uint16_t port) {
  const auto path = data_dir / file;
  auto written = base::files::write_file_atomic(path, std::to_string(port));
  if (!written)
    base::log::warn(kTarget, "failed to persist {}: {}", path.string(),
                    written.error().to_string());
}

void publish_gateway_ports(const fs::path& data_dir, bool serves_mcp_port,
                           std::uint16_t client_port, std::uint16_t llm_port) {
  persist(data_dir, kGatewayMcpPortFile, client_port);
  if (serves_mcp_port) persist(data_dir, kMcpPortFile, client_port);
  persist(data_dir, kLlmPortFile, llm_port);
}

void clear_gateway_ports(const fs::path& data_dir, bool include_mcp_port) {
  if (include_mcp_port) remove_quietly(data_dir / kMcpPortFile);
  remove_quietly(data_dir / kGatewayMcpPortFile);
  remove_quietly(data_dir / kLlmPortFile);
}

// Port 0 stands for nothing published. Comparing the content first protects a file that another
// server has since rewritten: with 5000 published here and 6000 in the file, the file stays.
void remove_if_published(const fs::path& data_dir, std::string_view file, std::uint16_t port) {
  if (port == 0) return;
  const auto path = data_dir / file;
  auto text = base::files::read_small_file(path, kPortFileLimit);
  if (!text) return;
  if (parse_port(*text) == port) remove_quietly(path);
}

void withdraw_gateway_ports(const fs::path& data_dir, bool serves_mcp_port,
                            std::uint16_t client_port, std::uint16_t llm_port) {
  remove_if_published(data_dir, kGatewayMcpPortFile, client_port);
  if (serves_mcp_port) remove_if_published(data_dir, kMcpPortFile, client_port);
  remove_if_published(data_dir, kLlmPortFile, llm_port);
}

}  // namespace taluvo::silo_lifecycle::gateway
