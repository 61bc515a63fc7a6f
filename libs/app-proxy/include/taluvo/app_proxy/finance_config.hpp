#pragma once

// How the finance MCP service starts its two backends: `finance-mcp.json` in the data
// directory.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace taluvo::app_proxy {

struct FinanceError {
  enum class Kind { Configuration, Backend, HostIo };
  Kind kind = Kind::Configuration;
  std::string io;  // HostIo: the system error, never shown
  std::string to_string() const;
};

struct BackendConfig {
  std::string command;
  std::vector<std::string> args;
};

struct FinanceConfig {
  BackendConfig xero;
  BackendConfig wise;
  // A regular file (not a link) of at most 16 KiB with exactly the two backends. Blocking.
  static std::expected<FinanceConfig, FinanceError> load(const std::filesystem::path& dir);
};

}  // namespace taluvo::app_proxy
