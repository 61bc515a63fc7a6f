/*
 * Carries agent settings from disk to a running agent and to API clients. A SettingsEnvelope is
 * read from a directory; `resolve` turns it into a goose configuration, `values` into concrete
 * controls and `choice` into the agent it selects. `record_active` and `read_active` keep a
 * separate snapshot with its launch digest, so the stored envelope and the active one can be told
 * apart. Clients see a SettingsView and answer with a SettingsUpdate. Failures travel as strings
 * inside std::expected, and the records' JSON forms are at the end.
 */
#pragma once

// Agent settings of a goose silo on local inference: the settings envelope and the records the
// management API exchanges about it, their storage and fingerprints, the resolution of an
// envelope into a goose configuration and control values, and the agent catalogue. The lock and
// commits are in settings_lock.hpp. File operations are blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/settings/goose_config.hpp"

namespace taluvo::core::agent_settings {

// Equality covers all three strings, so the same id with another version or hash is a different
// identity. `sha256` is plain text here; nothing in the type checks its form.
struct AgentIdentity {
  std::string id;
  std::string version;
  std::string sha256;
  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

// Holds only what was set by choice. An empty optional means no override, which differs from an
// explicit value: `developer_shell` can be unset, true or false, and collapsing unset into false
// would turn a missing choice into a refusal.
struct SettingsOverrides {
  std::optional<std::string> route;
  // Keyed by route, so choosing a model for one route leaves the choice for another in place.
  std::map<std::string, std::string> model_by_route;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint32_t> context_limit;
  std::optional<std::uint32_t> subagent_turns;
  std::map<std::string, bool> extensions;
  // An extension mapped to an empty list is not the same as an extension with no entry; code that
  // copies or merges this map must keep the two apart.
  std::map<std::string, std::vector<std::string>> tool_filters;
  std::optional<bool> developer_shell;
  std::optional<bool> may_delegate;
};

// Defaults and overrides are stored side by side and not merged, so the overrides can be replaced
// or cleared without losing the values beneath them.
struct SettingsEnvelope {
  std::uint32_t schema_version = 1;
  std::uint64_t generation = 0;
  std::optional<AgentIdentity> identity;
  // JSON held as text: in the envelope's own JSON it appears as one escaped string, not as a
  // nested object.
  std::optional<std::string> recipe_json;
  std::string config_profile;
  // Starts as an empty object, so an envelope without an overlay still writes {} here.
  base::json::Value profile_overlay = base::json::Value::object();
  std::string default_route;
  std::map<std::string, std::string> default_models;
  SettingsOverrides overrides;

  // The model of the route in force, if any.
  std::optional<std::string> model() const;
};

// The snapshot is a full envelope held by value, so later changes to another envelope do not reach
// it.
struct ActiveSettings {
  std::string launch_digest;
  SettingsEnvelope snapshot;
};

// Being the first alternative of IdentityAction, this is what a default-made SettingsUpdate holds:
// unless a selection is put in, the identity is kept.
struct KeepIdentity {};
struct SelectIdentity {
  AgentIdentity identity;
};
using IdentityAction = std::variant<KeepIdentity, SelectIdentity>;

// `overrides` is a whole record, not a list of changes. It has no way to say "leave this one
// alone", so a sender that wants to change only `max_turns` must also repeat the other overrides
// it means to keep.
struct SettingsUpdate {
  std::string expected_revision;
  IdentityAction identity_action;
  SettingsOverrides overrides;
};

// `kind` is an ordinary string, so the compiler does not catch a misspelt one.
struct AgentChoice {
  std::string kind;  // "default", "custom", "named"
  std::optional<AgentIdentity> identity;
  std::string title;
  std::string instructions;
};

// The concrete counterpart of SettingsOverrides: no control is optional here. `scheduler` and
// `code_execution` have no matching override, so a SettingsUpdate has no field to set them with.
struct ControlValues {
  std::string route;
  std::map<std::string, std::string> model_by_route;
  std::uint32_t max_turns = 0;
  std::uint32_t context_limit = 0;
  std::uint32_t subagent_turns = 0;
  std::map<std::string, bool> extensions;
  std::map<std::string, std::vector<std::string>> tool_filters;
  bool developer_shell = true;
  bool may_delegate = false;
  bool scheduler = false;
  bool code_execution = false;
};

struct SettingsView {
  std::string silo_name;
  std::string revision;
  AgentChoice current;
  std::vector<AgentChoice> options;
  ControlValues defaults;
  std::map<std::string, std::map<std::string, ControlValues>> choice_defaults;
  SettingsOverrides overrides;
  ControlValues resolved;
  // Empty when there are no such values to show, whereas `resolved` is always present; a reader
  // must handle null here.
  std::optional<ControlValues> effective;
  std::map<std::string, std::vector<std::string>> models;
  // Kept apart from `models`, so an error under one key can be shown next to the lists found for
  // others.
  std::map<std::string, std::string> model_errors;
  std::string activation;
  // Starts false, so a view that nobody has completed does not offer saving.
  bool can_save = false;
  std::optional<std::string> refusal;
};

// Schema "AgentIdentity" offered to MCP clients.
base::json::Value agent_identity_schema();

// ---- catalogue -----------------------------------------------------------------------------

std::string_view persona_recipe() noexcept;
AgentIdentity vexa_identity();
// Error: "invalid: unknown_choice".
std::expected<std::string_view, std::string> catalogue_recipe(const AgentIdentity& identity);
std::expected<std::vector<AgentChoice>, std::string> catalogue_choices(std::string_view profile);

// ---- controls ------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 10> kControllableExtensions = {
    "developer", "memory",           "todo",      "computercontroller",
    "summon",    "extensionmanager", "summarize", "chatrecall",
    "tom",       "analyze"};

bool is_local_route(std::string_view route) noexcept;
// An empty optional is a different answer from an empty list. The names are views, so the vector
// does not own their text.
std::optional<std::vector<std::string_view>> filterable_tools(std::string_view extension);
// Handles one extension per call and returns new configuration text, leaving `config` as it was.
// To filter several extensions, pass each result into the next call; starting again from the first
// text would lose the earlier filters.
std::expected<std::string, std::string> apply_tool_filter(std::string_view config,
                                                          std::string_view extension,
                                                          const std::vector<std::string>& tools);
// Three outcomes: an error, no value, or a number. Test the outer expected before looking at the
// optional inside it.
std::expected<std::optional<std::uint32_t>, std::string> optional_control(
    const std::map<std::string, std::string>& env, std::string_view name);
// Has no "absent" outcome, so use `optional_control` where a missing variable is acceptable.
std::expected<std::uint32_t, std::string> required_control(
    const std::map<std::string, std::string>& env, std::string_view name);

std::expected<goose_config::GooseConfig, std::string> resolve(const SettingsEnvelope& envelope);
std::expected<ControlValues, std::string> values(const SettingsEnvelope& envelope);
std::expected<AgentChoice, std::string> choice(const SettingsEnvelope& envelope);
// A name mapped to an empty optional differs from a name that is not in the map, so look entries
// up with `find`; `operator[]` would add an empty one.
std::expected<std::map<std::string, std::optional<base::json::Value>>, std::string>
session_extensions(const SettingsEnvelope& envelope);

// ---- storage (read side) -------------------------------------------------------------------

inline constexpr std::size_t kSettingsLimit = 262144;

// Separates failure from having no text to return: the first is the error, the second an empty
// optional. The caller chooses the size limit.
std::expected<std::optional<std::string>, std::string> read_settings_file(
    const std::filesystem::path& dir, std::string_view name, std::size_t limit);
std::expected<std::optional<std::string>, std::string> read_settings_marker(
    const std::filesystem::path& dir, std::string_view name);
std::expected<std::optional<SettingsEnvelope>, std::string> read_optional(
    const std::filesystem::path& dir);
// Cannot report that there are no settings; a caller that needs to know uses `read_optional`.
std::expected<SettingsEnvelope, std::string> read(const std::filesystem::path& dir);
std::expected<std::string, std::string> revision(const std::filesystem::path& dir);
// Takes an existing revision together with the model lists. The std::map yields its keys sorted
// whatever order they were added in, but each list keeps the order it was given.
std::expected<std::string, std::string> inventory_revision(
    std::string_view revision, const std::map<std::string, std::vector<std::string>>& inventory);
// Works from the envelope alone and takes no directory, so it can be computed for settings that
// are not stored.
std::expected<std::string, std::string> launch_digest(const SettingsEnvelope& envelope);
std::expected<std::optional<ActiveSettings>, std::string> read_active(
    const std::filesystem::path& dir);
// Takes no digest from the caller, only the envelope. Check the result, as it is where a failure
// is reported.
std::expected<void, std::string> record_active(const std::filesystem::path& dir,
                                               const SettingsEnvelope& envelope);

}  // namespace taluvo::core::agent_settings

namespace taluvo::base::json {
namespace as = core::agent_settings;
template <>
struct Record<as::AgentIdentity> {
  using T = as::AgentIdentity;
  static constexpr std::string_view expecting = "struct AgentIdentity";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("version", &T::version), field("sha256", &T::sha256)};
  // A key outside the list is refused, so removing or renaming a field makes JSON that still has
  // the old key unreadable.
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<as::SettingsOverrides> {
  using T = as::SettingsOverrides;
  static constexpr std::string_view expecting = "struct SettingsOverrides";
  // The optionals are written as null and not dropped: with nothing set, the output still has
  // "route":null and "max_turns":null.
  static constexpr auto fields =
      std::tuple{field("route", &T::route, write_null),
                 field("model_by_route", &T::model_by_route, default_init),
                 field("max_turns", &T::max_turns, write_null),
                 field("context_limit", &T::context_limit, write_null),
                 field("subagent_turns", &T::subagent_turns, write_null),
                 field("extensions", &T::extensions, default_init),
                 field("tool_filters", &T::tool_filters, default_init),
                 field("developer_shell", &T::developer_shell, write_null),
                 field("may_delegate", &T::may_delegate, write_null)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<as::SettingsEnvelope> {
  using T = as::SettingsEnvelope;
  static constexpr std::string_view expecting = "struct SettingsEnvelope";
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("generation", &T::generation),
                                            field("identity", &T::identity, write_null),
                                            field("recipe_json", &T::recipe_json, write_null),
                                            field("config_profile", &T::config_profile),
                                            field("profile_overlay", &T::profile_overlay),
                                            field("default_route", &T::default_route),
                                            field("default_models", &T::default_models),
                                            field("overrides", &T::overrides)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<as::ActiveSettings> {
  using T = as::ActiveSettings;
  static constexpr std::string_view expecting = "struct ActiveSettings";
  static constexpr auto fields =
      std::tuple{field("launch_digest", &T::launch_digest), field("snapshot", &T::snapshot)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<as::KeepIdentity> {
  static constexpr std::string_view expecting = "unit variant IdentityAction::Keep";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<as::SelectIdentity> {
  static constexpr std::string_view expecting = "struct variant IdentityAction::Select";
  static constexpr auto fields = std::tuple{field("identity", &as::SelectIdentity::identity)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Sum<as::IdentityAction> {
  static constexpr std::string_view expecting = "internally tagged enum IdentityAction";
  static constexpr std::string_view tag = "kind";
  // The two forms are {"kind":"keep"} and {"kind":"select","identity":{...}}, where the inner
  // object is an AgentIdentity.
  static constexpr auto variants =
      std::tuple{variant<as::KeepIdentity>("keep"), variant<as::SelectIdentity>("select")};
};
template <>
struct Record<as::SettingsUpdate> {
  using T = as::SettingsUpdate;
  static constexpr std::string_view expecting = "struct SettingsUpdate";
  static constexpr auto fields =
      std::tuple{field("expected_revision", &T::expected_revision),
                 field("identity_action", &T::identity_action), field("overrides", &T::overrides)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<as::AgentChoice> {
  using T = as::AgentChoice;
  static constexpr std::string_view expecting = "struct AgentChoice";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), field("identity", &T::identity, write_null),
                 field("title", &T::title), field("instructions", &T::instructions)};
};
template <>
struct Record<as::ControlValues> {
  using T = as::ControlValues;
  static constexpr std::string_view expecting = "struct ControlValues";
  static constexpr auto fields = std::tuple{field("route", &T::route),
                                            field("model_by_route", &T::model_by_route),
                                            field("max_turns", &T::max_turns),
                                            field("context_limit", &T::context_limit),
                                            field("subagent_turns", &T::subagent_turns),
                                            field("extensions", &T::extensions),
                                            field("tool_filters", &T::tool_filters),
                                            field("developer_shell", &T::developer_shell),
                                            field("may_delegate", &T::may_delegate),
                                            field("scheduler", &T::scheduler),
                                            field("code_execution", &T::code_execution)};
};
template <>
struct Record<as::SettingsView> {
  using T = as::SettingsView;
  static constexpr std::string_view expecting = "struct SettingsView";
  // Both optionals use `write_null`, so clients find the `effective` and `refusal` keys even when
  // there is nothing in them.
  static constexpr auto fields = std::tuple{field("silo_name", &T::silo_name),
                                            field("revision", &T::revision),
                                            field("current", &T::current),
                                            field("options", &T::options),
                                            field("defaults", &T::defaults),
                                            field("choice_defaults", &T::choice_defaults),
                                            field("overrides", &T::overrides),
                                            field("resolved", &T::resolved),
                                            field("effective", &T::effective, write_null),
                                            field("models", &T::models),
                                            field("model_errors", &T::model_errors),
                                            field("activation", &T::activation),
                                            field("can_save", &T::can_save),
                                            field("refusal", &T::refusal, write_null)};
};
}  // namespace taluvo::base::json
