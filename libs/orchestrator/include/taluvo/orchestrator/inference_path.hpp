#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace taluvo::orchestrator {

// The model route of one silo launch.
struct InferencePath {
  struct CloudEgress {
    std::string api_key;  // what the agent presents to the silo's egress proxy
    std::string model;
    std::uint16_t egress_port = 0;
  };
  struct Gateway {
    std::string api_key;  // the silo's gateway key
    std::uint16_t llm_port = 0;
  };
  struct Local {};
  std::variant<CloudEgress, Gateway, Local> value;
};

}  // namespace taluvo::orchestrator
