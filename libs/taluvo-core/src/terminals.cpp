/*
 * Turns terminal lifecycle text and detected agent states into their enum and wire forms, and
 * carries HarnessAgentSummary to and from JSON. Writing emits fields by hand so that some can be
 * left out. Reading fills SummaryIn through its Record table, which supplies the defaults, and
 * then moves the result into the summary. The two directions must agree on field names and on what
 * an absent field means.
 */
#include "taluvo/core/records/control_plane_contract/terminals.hpp"

namespace taluvo::core {

TerminalLifecycleState terminal_lifecycle_state_from(std::string_view text) noexcept {
  if (text == "live") return TerminalLifecycleState::Live;
  if (text == "finished") return TerminalLifecycleState::Finished;
  return TerminalLifecycleState::Unknown;
}

std::string_view wire_word(DetectedAgentState s) noexcept {
  // The enumerator's number is the index, so the variants table must list its entries in
  // enumerator order.
  return base::json::Enum<DetectedAgentState>::variants[static_cast<std::size_t>(s)].second;
}

base::json::Value to_value(const HarnessAgentSummary& s) {
  return base::json::to_value(s);
}

}  // namespace taluvo::core

namespace taluvo::base::json {

namespace {
// The summary as read: kind and folder_missing may be absent.
struct SummaryIn {
  std::optional<std::string> parent;
  std::string name;
  std::optional<core::TerminalProgram> harness;
  core::AgentKind kind = core::AgentKind::Harness;
  std::string folder;
  std::optional<std::string> terminal_id;
  std::uint64_t created_at_ms = 0;
  bool live = false;
  std::optional<std::string> silo;
  bool folder_missing = false;
};
}  // namespace

template <>
struct Record<SummaryIn> {
  using R = SummaryIn;
  // Names the public type, so that read errors do not mention the private SummaryIn.
  static constexpr std::string_view expecting = "struct HarnessAgentSummary";
  static constexpr auto fields =
      std::tuple{field("parent", &R::parent),
                 field("name", &R::name),
                 field("harness", &R::harness),
                 field("kind", &R::kind, default_value(core::AgentKind::Harness)),
                 field("folder", &R::folder),
                 field("terminal_id", &R::terminal_id),
                 field("created_at_ms", &R::created_at_ms),
                 field("live", &R::live),
                 field("silo", &R::silo),
                 field("folder_missing", &R::folder_missing, default_value(false))};
};

void Codec<core::HarnessAgentSummary>::write(Writer& w, const core::HarnessAgentSummary& s) {
  w.begin_object();
  if (s.parent) {
    w.key("parent");
    w.string(*s.parent);
  }
  w.key("name");
  w.string(s.name);
  if (s.harness) {
    w.key("harness");
    Codec<core::TerminalProgram>::write(w, *s.harness);
  }
  // Harness is left out because the reader's default restores it; changing that default alone
  // would break the round trip.
  if (s.kind == core::AgentKind::Local) {
    w.key("kind");
    Codec<core::AgentKind>::write(w, s.kind);
  }
  w.key("folder");
  w.string(s.folder);
  // Written even when empty, unlike parent, harness and silo.
  w.key("terminal_id");
  Codec<std::optional<std::string>>::write(w, s.terminal_id);
  w.key("created_at_ms");
  w.unsigned_integer(s.created_at_ms);
  w.key("live");
  w.boolean(s.live);
  if (s.silo) {
    w.key("silo");
    w.string(*s.silo);
  }
  if (s.folder_missing) {
    w.key("folder_missing");
    w.boolean(true);
  }
  w.end_object();
}

bool Codec<core::HarnessAgentSummary>::read(Reader& r, core::HarnessAgentSummary& s) {
  SummaryIn in;
  if (!Codec<SummaryIn>::read(r, in)) return false;
  // Positional, so this order must follow the member order of HarnessAgentSummary. A failed read
  // returns earlier and leaves s untouched.
  s = {std::move(in.parent), std::move(in.name),        in.harness,       in.kind,
       std::move(in.folder), std::move(in.terminal_id), in.created_at_ms, in.live,
       std::move(in.silo),   in.folder_missing};
  return true;
}

}  // namespace taluvo::base::json
