#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/agent_detect/regions.hpp"
#include "taluvo/agent_detect/state.hpp"

namespace taluvo::agent_detect {

// A rule pattern that the regular-expression engine refused.
struct DetectError {
  std::string message;  // the engine's own text
  // "invalid detection manifest: " followed by the message.
  std::string to_string() const;
};

// The best matching rule of a manifest for one screen.
struct Detection {
  std::optional<std::string> rule;  // the matched rule's id
  bool skip_state_update = false;
  DetectedAgentState state = DetectedAgentState::unknown;

  friend bool operator==(const Detection&, const Detection&) = default;
};

// A manifest compiled once: its rules with lower-cased phrases and compiled patterns.
// Immutable and cheap to copy (shared).
class CompiledManifest {
 public:
  struct Impl;
  explicit CompiledManifest(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const noexcept { return *impl_; }
  std::size_t rule_count() const noexcept;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Parses and compiles a manifest's TOML text. The error is the load error text: the reader's
// message for malformed TOML or a wrong key, type or state name, or
// "rule <id> could not be compiled: invalid detection manifest: <engine message>".
std::expected<CompiledManifest, std::string> compile_manifest(std::string_view toml_text);

// Evaluates a compiled manifest: the earliest rule in file order among the matching rules of
// the highest priority; no match gives `idle` without a rule.
Detection detect(const CompiledManifest& manifest, const ScreenSnapshot& snapshot);

// Evaluates the program's built-in manifest (compiled once per process, on first use). A
// program without one (goose) is `unknown`; so is one whose manifest failed to load, which is
// logged at error level on every call.
Detection detect(TerminalProgram program, const ScreenSnapshot& snapshot);

// The program's own confirmation that an idle verdict is its real input prompt.
bool is_recognised_idle(TerminalProgram program, const ScreenSnapshot& snapshot,
                        const Detection& detection);

// The TOML text of the program's built-in manifest; none for goose.
std::optional<std::string_view> builtin_manifest_text(TerminalProgram program) noexcept;

}  // namespace taluvo::agent_detect
