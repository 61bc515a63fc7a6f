#pragma once
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

namespace taluvo::core::mcp_clients {

// The one document of a YAML text; none when it does not parse or holds another document.
std::optional<YAML::Node> load_yaml(const std::string& text);

}  // namespace taluvo::core::mcp_clients
