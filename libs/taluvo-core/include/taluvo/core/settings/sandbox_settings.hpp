#pragma once

// A silo's sandbox posture with its revision, and the sandbox records of the management API
// and of process launch records.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::core::sandbox_settings {

enum class Posture : std::uint8_t { Enforce, Off };
std::string_view posture_word(Posture p) noexcept;

struct SandboxUpdate {
  std::string expected_revision;
  Posture desired = Posture::Enforce;
};

enum class SandboxActivation : std::uint8_t { Active, NextStart, RestartRequired, Unknown };
enum class EffectiveReason : std::uint8_t { DebugOverride };

// One rule of the sandbox profile and what holds it on this machine: the mechanisms that
// enforce it, or, when none can, what the kernel lacks. A rule that is not enforced is never
// shown as enforced.
struct RuleEnforcement {
  std::string rule;
  bool enforced = false;
  std::vector<std::string> mechanisms;
  std::optional<std::string> missing;
  friend bool operator==(const RuleEnforcement&, const RuleEnforcement&) = default;
};

struct SandboxView {
  std::string silo_name;
  std::string revision;
  Posture desired = Posture::Enforce;
  std::optional<Posture> effective;
  SandboxActivation activation = SandboxActivation::Unknown;
  std::optional<EffectiveReason> effective_reason;
  bool supported = false;
  bool can_save = false;
  std::optional<std::string> refusal;
  // What the running process's sandbox enforces, rule by rule; absent when not known.
  std::optional<std::vector<RuleEnforcement>> rules;
};

enum class SandboxStrategy : std::uint8_t { Null, Seatbelt, Bubblewrap, LandlockOnly };

struct ReadyProcess {
  std::uint32_t pid = 0;
  std::uint64_t birth_time = 0;
  std::uint64_t boot_time = 0;
};

struct SandboxEvidence {
  bool requested = false;
  SandboxStrategy strategy = SandboxStrategy::Null;
  std::optional<ReadyProcess> ready_process;
  // Rule by rule, what the sandbox enforces on this machine; absent for no sandbox, and in
  // records written before it was kept.
  std::optional<std::vector<RuleEnforcement>> rules;

  // Names as the strategies report themselves: "null", "seatbelt", "bubblewrap",
  // "landlock-only". Error: "unknown sandbox strategy".
  static std::expected<SandboxEvidence, std::string> from_strategy(bool requested,
                                                                   std::string_view name);
};

struct SandboxState {
  std::string revision;
  Posture posture = Posture::Enforce;
};

// The posture of a silo metadata directory and a revision covering the posture marker, the
// agent facts (engine-type, agent-runtime) and the identity and modification time of both
// folders. Blocking.
std::expected<SandboxState, std::string> read_with_agent(
    const std::filesystem::path& metadata_dir,
    const std::optional<std::filesystem::path>& agent_dir);

}  // namespace taluvo::core::sandbox_settings

namespace taluvo::base::json {
template <>
struct Enum<core::sandbox_settings::Posture> {
  static constexpr std::array<std::pair<core::sandbox_settings::Posture, std::string_view>, 2>
      variants{{{core::sandbox_settings::Posture::Enforce, "enforce"},
                {core::sandbox_settings::Posture::Off, "off"}}};
};
template <>
struct Enum<core::sandbox_settings::SandboxActivation> {
  using A = core::sandbox_settings::SandboxActivation;
  static constexpr std::array<std::pair<A, std::string_view>, 4> variants{
      {{A::Active, "active"},
       {A::NextStart, "next_start"},
       {A::RestartRequired, "restart_required"},
       {A::Unknown, "unknown"}}};
};
template <>
struct Enum<core::sandbox_settings::EffectiveReason> {
  static constexpr std::array<std::pair<core::sandbox_settings::EffectiveReason, std::string_view>,
                              1>
      variants{{{core::sandbox_settings::EffectiveReason::DebugOverride, "debug_override"}}};
};
template <>
struct Enum<core::sandbox_settings::SandboxStrategy> {
  using S = core::sandbox_settings::SandboxStrategy;
  static constexpr std::array<std::pair<S, std::string_view>, 4> variants{
      {{S::Null, "null"},
       {S::Seatbelt, "seatbelt"},
       {S::Bubblewrap, "bubblewrap"},
       {S::LandlockOnly, "landlock_only"}}};
};
template <>
struct Record<core::sandbox_settings::SandboxUpdate> {
  using T = core::sandbox_settings::SandboxUpdate;
  static constexpr std::string_view expecting = "struct SandboxUpdate";
  static constexpr auto fields =
      std::tuple{field("expected_revision", &T::expected_revision), field("desired", &T::desired)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<core::sandbox_settings::RuleEnforcement> {
  using T = core::sandbox_settings::RuleEnforcement;
  static constexpr std::string_view expecting = "struct RuleEnforcement";
  static constexpr auto fields =
      std::tuple{field("rule", &T::rule), field("enforced", &T::enforced),
                 field("mechanisms", &T::mechanisms, default_init), field("missing", &T::missing)};
};
template <>
struct Record<core::sandbox_settings::SandboxView> {
  using T = core::sandbox_settings::SandboxView;
  static constexpr std::string_view expecting = "struct SandboxView";
  static constexpr auto fields =
      std::tuple{field("silo_name", &T::silo_name),
                 field("revision", &T::revision),
                 field("desired", &T::desired),
                 field("effective", &T::effective, write_null),
                 field("activation", &T::activation),
                 field("effective_reason", &T::effective_reason, write_null),
                 field("supported", &T::supported),
                 field("can_save", &T::can_save),
                 field("refusal", &T::refusal, write_null),
                 field("rules", &T::rules)};
};
template <>
struct Record<core::sandbox_settings::ReadyProcess> {
  using T = core::sandbox_settings::ReadyProcess;
  static constexpr std::string_view expecting = "struct ReadyProcess";
  static constexpr auto fields =
      std::tuple{field("pid", &T::pid), field("birth_time", &T::birth_time),
                 field("boot_time", &T::boot_time)};
};
template <>
struct Record<core::sandbox_settings::SandboxEvidence> {
  using T = core::sandbox_settings::SandboxEvidence;
  static constexpr std::string_view expecting = "struct SandboxEvidence";
  static constexpr auto fields =
      std::tuple{field("requested", &T::requested), field("strategy", &T::strategy),
                 field("ready_process", &T::ready_process, write_null), field("rules", &T::rules)};
};
}  // namespace taluvo::base::json
