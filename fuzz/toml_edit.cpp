// The Codex configuration editor: connecting leaves a document that parses, whose every key
// but mcp_servers.taluvo is unchanged and whose entry is ours; disconnecting that result gives
// back the original keys.

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "taluvo/core/settings/mcp_clients.hpp"
#include "temp_home.hpp"

namespace mc = taluvo::core::mcp_clients;
using taluvo::fuzz::check;

namespace {

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without mcp_servers.taluvo, and without an mcp_servers left empty by that.
toml::table without_entry(toml::table t) {
  if (auto* ms = t["mcp_servers"].as_table()) {
    ms->erase("taluvo");
    if (ms->empty()) t.erase("mcp_servers");
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static taluvo::fuzz::TempHome home;
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto before = parse(text);
  if (!before) return 0;
  const auto path = mc::config_path(mc::McpClient::Codex, home.path());
  taluvo::fuzz::TempHome::write(path, text);
  auto on = mc::plan_connect(mc::McpClient::Codex, home.path(), "/opt/b.js", "/d", 3334);
  if (!on) return 0;  // refused with an error: nothing is written
  const auto after = parse(on->after);
  check(after.has_value(), "connecting left a document that does not parse");
  check(without_entry(*after) == without_entry(*before), "connecting changed another key");
  const auto* entry = (*after)["mcp_servers"]["taluvo"].as_table();
  check(entry && (*entry)["command"].value<std::string>() == "node" &&
            (*entry)["args"][0].value<std::string>() == "/opt/b.js",
        "connecting did not write the entry");

  taluvo::fuzz::TempHome::write(path, on->after);
  auto off = mc::plan_disconnect(mc::McpClient::Codex, home.path());
  if (!off) return 0;
  const auto removed = parse(off->after);
  check(removed.has_value(), "disconnecting left a document that does not parse");
  check(!(*removed)["mcp_servers"]["taluvo"], "disconnecting left the entry");
  check(without_entry(*removed) == without_entry(*before), "disconnecting changed another key");
  return 0;
}
