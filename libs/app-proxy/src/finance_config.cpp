/*
 * Reads finance-mcp.json from a given directory and turns it into a command with arguments for
 * each of two backends, xero and wise. FinanceConfig::load reads the file under a size limit,
 * parses it and passes each entry to backend, which checks the shape before copying values out.
 * Failures come back as a FinanceError whose kind separates bad content from host I/O trouble.
 */
#include "taluvo/app_proxy/finance_config.hpp"

#include <nlohmann/json.hpp>

#include "taluvo/base/files.hpp"

namespace taluvo::app_proxy {

namespace {

using Json = nlohmann::ordered_json;

std::expected<BackendConfig, FinanceError> backend(const Json& v) {
  FinanceError invalid{FinanceError::Kind::Configuration, {}};
  // The contains tests must precede the lookups below: operator[] on a const Json is undefined for
  // a missing key. The exact size refuses extra keys.
  if (!v.is_object() || v.size() != 2 || !v.contains("command") || !v.contains("args"))
    return std::unexpected(invalid);
  const auto& command = v["command"];
  const auto& args = v["args"];
  if (!command.is_string() || !args.is_array() || args.size() > 64) return std::unexpected(invalid);
  BackendConfig out{command.get<std::string>(), {}};
  // "/usr/bin/node" passes, while a bare "node" is refused.
  if (!out.command.starts_with("/")) return std::unexpected(invalid);
  for (const auto& a : args) {
    if (!a.is_string()) return std::unexpected(invalid);
    out.args.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace

// Gives a fixed text per kind; the I/O detail that load stores is not part of it.
std::string FinanceError::to_string() const {
  switch (kind) {
    case Kind::Configuration:
      return "invalid host finance service configuration";
    case Kind::Backend:
      return "finance backend could not be initialised";
    case Kind::HostIo:
      return "finance service host I/O failed";
  }
  return {};
}

std::expected<FinanceConfig, FinanceError> FinanceConfig::load(const std::filesystem::path& dir) {
  auto text = base::files::read_small_file(dir / "finance-mcp.json", 16384);
  if (!text) {
    // A linked, oversized or non-regular entry is a configuration problem; a missing file or a
    // failing system call is the host's.
    using FK = base::files::FileErrorKind;
    auto k = text.error().kind;
    if (k == FK::Symlink || k == FK::NotRegular || k == FK::TooLarge || k == FK::GrewPastLimit)
      return std::unexpected(FinanceError{FinanceError::Kind::Configuration, {}});
    return std::unexpected(FinanceError{FinanceError::Kind::HostIo, text.error().to_string()});
  }
  Json doc;
  try {
    // Malformed or empty text throws here and becomes a Configuration error.
    doc = Json::parse(*text);
  } catch (const std::exception&) {
    return std::unexpected(FinanceError{FinanceError::Kind::Configuration, {}});
  }
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("xero") || !doc.contains("wise"))
    return std::unexpected(FinanceError{FinanceError::Kind::Configuration, {}});
  auto xero = backend(doc["xero"]);
  if (!xero) return std::unexpected(xero.error());
  auto wise = backend(doc["wise"]);
  if (!wise) return std::unexpected(wise.error());
  return FinanceConfig{std::move(*xero), std::move(*wise)};
}

}  // namespace taluvo::app_proxy
