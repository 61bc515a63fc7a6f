// The goose configuration editor: connecting leaves a document that parses, whose every key
// but extensions.taluvo is unchanged and whose entry is ours; disconnecting that result gives
// back the original keys. A refusal writes nothing, so it always holds.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "taluvo/core/settings/mcp_clients.hpp"
#include "taluvo/core/settings/yaml_document.hpp"
#include "temp_home.hpp"

namespace mc = taluvo::core::mcp_clients;
using taluvo::fuzz::check;

namespace {

std::optional<YAML::Node> parse(const std::string& text) {
  auto doc = mc::load_yaml(text);
  if (!doc || !doc->IsMap()) return std::nullopt;
  return doc;
}

// The document as plain text of nested values, without extensions.taluvo; anchors are
// expanded once, and a document that expands beyond the budget is left alone.
bool flatten(const YAML::Node& n, std::string& out, int depth, std::size_t& budget,
             bool top = false) {
  if (depth > 100 || budget == 0) return false;
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out += "~";
      return true;
    case YAML::NodeType::Scalar:
      out += "s" + std::to_string(n.Scalar().size()) + ":" + n.Scalar() + n.Tag() + ";";
      return true;
    case YAML::NodeType::Sequence:
      out += "[" + n.Tag();
      for (const auto& e : n)
        if (!flatten(e, out, depth + 1, budget)) return false;
      out += "]";
      return true;
    case YAML::NodeType::Map:
      out += "{" + n.Tag();
      for (auto it = n.begin(); it != n.end(); ++it) {
        const bool extensions = top && it->first.IsScalar() && it->first.Scalar() == "extensions";
        if (!flatten(it->first, out, depth + 1, budget)) return false;
        const YAML::Node value = it->second;
        if (extensions && (value.IsMap() || value.IsNull())) {
          out += "{";
          if (value.IsMap())
            for (auto e = value.begin(); e != value.end(); ++e) {
              if (e->first.IsScalar() && e->first.Scalar() == "taluvo") continue;
              if (!flatten(e->first, out, depth + 2, budget) ||
                  !flatten(e->second, out, depth + 2, budget))
                return false;
            }
          out += "}";
        } else if (!flatten(value, out, depth + 1, budget)) {
          return false;
        }
      }
      out += "}";
      return true;
  }
  return false;
}

std::optional<std::string> rest_of(const YAML::Node& root) {
  std::string out;
  std::size_t budget = 100000;
  if (!flatten(root, out, 0, budget, true)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static taluvo::fuzz::TempHome home;
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto path = mc::config_path(mc::McpClient::Goose, home.path());
  taluvo::fuzz::TempHome::write(path, text);
  auto on = mc::plan_connect(mc::McpClient::Goose, home.path(), "/opt/b.js", "/d", 3334);
  if (!on) return 0;
  const auto before = parse(text);
  check(before.has_value(), "a document that does not parse was edited");
  const auto after = parse(on->after);
  check(after.has_value(), "connecting left a document that does not parse");
  const auto rest = rest_of(*before);
  if (!rest) return 0;
  check(rest_of(*after) == rest, "connecting changed another key");
  const YAML::Node entry = (*after)["extensions"]["taluvo"];
  check(entry.IsMap() && entry["cmd"].as<std::string>() == "node" &&
            entry["args"][0].as<std::string>() == "/opt/b.js",
        "connecting did not write the entry");

  taluvo::fuzz::TempHome::write(path, on->after);
  auto off = mc::plan_disconnect(mc::McpClient::Goose, home.path());
  // yaml-cpp reads some broken files leniently ("  a|b:c" as a key beside ours, but as a plain
  // text once alone); removing the entry from such a file is refused, never half done.
  if (!off) {
    check(off.error().kind() == mc::ClientError::Kind::InvalidConfig, "an unexpected refusal");
    return 0;
  }
  const auto removed = parse(off->after);
  check(removed.has_value(), "disconnecting left a document that does not parse");
  check(!(*removed)["extensions"]["taluvo"], "disconnecting left the entry");
  check(rest_of(*removed) == rest, "disconnecting changed another key");
  return 0;
}
