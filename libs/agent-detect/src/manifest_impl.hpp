/*
 * Holds a manifest in compiled form: a list of rules, each with a tree of gates whose leaves are
 * plain texts and ready-built RE2 patterns.
 */
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "taluvo/agent_detect/manifest.hpp"

namespace taluvo::agent_detect {

// The unique_ptr members make a gate, and so a rule, movable but not copyable.
struct CompiledGate {
  std::vector<CompiledGate> all;
  std::vector<CompiledGate> any;
  std::vector<CompiledGate> none;     // the manifest's `not`
  std::vector<std::string> contains;  // lower-cased
  std::vector<std::unique_ptr<const RE2>> regex;
  std::vector<std::unique_ptr<const RE2>> line_regex;
};

struct CompiledRule {
  std::string id;
  std::string region;
  std::int32_t priority = 0;
  DetectedAgentState state = DetectedAgentState::unknown;
  bool skip_state_update = false;
  CompiledGate gate;
};

struct CompiledManifest::Impl {
  std::vector<CompiledRule> rules;
};

}  // namespace taluvo::agent_detect
