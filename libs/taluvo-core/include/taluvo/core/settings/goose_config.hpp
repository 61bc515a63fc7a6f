/*
 * Combines a named profile with an optional overlay and an optional recipe into one GooseConfig,
 * which then writes its files into a silo folder and computes the environment for a route.
 * prepare_silo_goose_config covers the path from stored settings to written files, while the other
 * functions offer single operations such as reading, validating, encoding and applying. Readers
 * wrap an optional in a result, which keeps "nothing there" apart from a failure. The JSON records
 * at the end refuse unknown keys and have to be kept in step with their structs.
 */
#pragma once

// The goose configuration of a silo: the compiled-in package of profiles, the profile and
// package markers, recipes and profile overlays, and the files written into the silo before
// every goose start. All operations are blocking file-system work.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::core::goose_config {

class GooseConfigError {
 public:
  enum class Kind {
    InvalidRecipe,
    InvalidOverlay,
    InvalidMarker,
    Filesystem,
    UnknownRoute,
    PayloadHashMismatch,
    InvalidPayload
  };
  static GooseConfigError invalid_recipe(std::string t) {
    return {Kind::InvalidRecipe, std::move(t)};
  }
  static GooseConfigError invalid_overlay(std::string t) {
    return {Kind::InvalidOverlay, std::move(t)};
  }
  static GooseConfigError invalid_marker(std::string m) {
    return {Kind::InvalidMarker, std::move(m)};
  }
  static GooseConfigError filesystem(std::string t) { return {Kind::Filesystem, std::move(t)}; }
  static GooseConfigError unknown_route(std::string r) {
    return {Kind::UnknownRoute, std::move(r)};
  }
  // This kind carries no detail, so detail() is empty for it; use kind() or to_string() when
  // reporting it.
  static GooseConfigError payload_hash_mismatch() { return {Kind::PayloadHashMismatch, {}}; }
  static GooseConfigError invalid_payload(std::string t) {
    return {Kind::InvalidPayload, std::move(t)};
  }
  Kind kind() const noexcept { return kind_; }
  // The reference is valid only as long as the error object, so copy the text if it must outlive
  // the result.
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

 private:
  // Has to stay non-explicit, because the factories return braced lists that convert through it.
  GooseConfigError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using GooseResult = std::expected<T, GooseConfigError>;

struct GooseLaunch {
  std::map<std::string, std::string> env;
  // Route name first, then variable name to value. environment() picks one entry by its route
  // argument.
  std::map<std::string, std::map<std::string, std::string>> routes;
  std::vector<std::string> builtins;
  bool enable_scheduler = false;
};

struct ExtensionOverlay {
  bool enabled = false;
};
// Nothing in the type stops a name from standing twice in a list or in both lists.
struct BuiltinsOverlay {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
// Describes changes to a profile rather than a whole configuration, so a default-constructed
// overlay names no change.
struct ProfileOverlay {
  std::map<std::string, ExtensionOverlay> extensions;
  BuiltinsOverlay builtins;
  std::map<std::string, std::string> env;
  // Empty means the overlay says nothing about the scheduler, which an explicit false does not.
  // GooseLaunch needs only a plain bool because it holds the final choice.
  std::optional<bool> enable_scheduler;
  std::optional<std::string> hints_append;
};

// The three texts supply config.yaml, prompts/system.md and .goosehints for materialise(), while
// launch and overlay_env supply environment(). Changing a text after materialise() has run does
// not reach the files until it is called again.
struct GooseConfig {
  std::string config;
  std::string prompt;
  std::string hints;
  GooseLaunch launch;
  // Kept apart from launch.env because environment() takes it after the route's values. Merged
  // into launch.env, these values would come before the route's instead.
  std::map<std::string, std::string> overlay_env;

  // The package's configuration of a selectable silo profile.
  static GooseResult<GooseConfig> bundled(std::string_view profile);
  // A configuration from settings-envelope inputs: profile, overlay, recipe, developer shell.
  static GooseResult<GooseConfig> from_inputs(std::string_view profile,
                                              std::optional<ProfileOverlay> overlay,
                                              const std::optional<base::json::Value>& recipe,
                                              bool developer_shell);

  // Base env, then the route's values, then overlay_env, then `extra`; ordered by name.
  GooseResult<std::vector<std::pair<std::string, std::string>>> environment(
      std::string_view route, const std::vector<std::pair<std::string, std::string>>& extra) const;
  bool profile_enables_developer() const;
  // Writes .goose/config/{config.yaml,prompts/system.md,.goosehints} into the silo folder.
  GooseResult<void> materialise(const std::filesystem::path& silo_folder) const;
};

// Holds one recipe in two forms, as a link and as parsed JSON; replace both together or they will
// disagree.
struct RecipeSelection {
  std::string deeplink;
  base::json::Value recipe;
  std::string instructions() const;
};

// "0.1.11:<content digest>".
std::string package_marker();
// Only the part before the colon in package_marker(), so the two strings are not interchangeable
// when compared.
std::string_view package_version() noexcept;

// A successful result may still hold no marker text, so test the optional as well before using it.
GooseResult<std::optional<std::string>> read_config_marker(
    const std::filesystem::path& metadata_dir, std::string_view marker);
// Reports success or failure only; the caller cannot learn from the result whether a marker was
// changed.
GooseResult<void> migrate_package_marker(const std::filesystem::path& metadata_dir);
GooseResult<void> record_package(const std::filesystem::path& metadata_dir);
// Error: "marker name is not a single filename" or the operating-system error's text.
std::expected<void, std::string> write_marker_atomically(const std::filesystem::path& folder,
                                                         std::string_view marker,
                                                         std::string_view bytes);

// Recipes and overlays.
inline constexpr std::size_t kRecipeLimit = 65536;
// A further name needs the count raised with it, or the initialiser no longer fits. Raising the
// count alone would add an empty name at the end, which a lookup of an empty string would then
// match.
inline constexpr std::array<std::string_view, 14> kKnownBuiltins = {"developer",
                                                                    "memory",
                                                                    "todo",
                                                                    "computercontroller",
                                                                    "summon",
                                                                    "extensionmanager",
                                                                    "summarize",
                                                                    "chatrecall",
                                                                    "tom",
                                                                    "skills",
                                                                    "analyze",
                                                                    "scheduler",
                                                                    "code_execution",
                                                                    "apps"};
// ProfileOverlay::env can hold any string as a name, so its type alone keeps out none of the names
// this test matches.
bool is_protected_env_name(std::string_view name) noexcept;

GooseResult<std::optional<RecipeSelection>> read_silo_recipe(
    const std::filesystem::path& metadata_dir);
// Takes the recipe by const reference and returns no value, so callers go on using the value they
// passed in.
GooseResult<void> validate_recipe_value(const base::json::Value& recipe);
GooseResult<std::string> encode_recipe_deeplink(const base::json::Value& recipe);
GooseResult<std::optional<ProfileOverlay>> read_profile_overlay(
    const std::filesystem::path& metadata_dir);
// Decodes an overlay value after the shape check; errors in the overlay message form.
GooseResult<ProfileOverlay> decode_profile_overlay(const base::json::Value& value);
// Changes config in place, and the declaration does not promise to leave it untouched on an error.
// Discard the object after a failure rather than materialising it.
GooseResult<void> apply_overlay(GooseConfig& config, ProfileOverlay overlay, bool recipe_selected);
// The profile name is a separate argument because GooseConfig does not record which profile it was
// built from. The config is const here, so this step only accepts or rejects.
GooseResult<void> check_recipe_launch_overlay(std::string_view profile, bool overlay_present,
                                              const GooseConfig& config);
// Both arguments are string views, so swapping them compiles without complaint: instructions come
// first, the template second. The combined prompt is returned and has to be stored by the caller.
GooseResult<std::string> splice_recipe_instructions(std::string_view instructions,
                                                    std::string_view prompt_template);
// Returns new configuration text and has no error channel, so a caller cannot tell from the type
// whether anything was restricted.
std::string restrict_developer_tools(std::string_view config);

// Resolves the silo's configuration from its settings envelope or its markers, writes its files
// and returns it.
GooseResult<GooseConfig> prepare_silo_goose_config(const std::filesystem::path& silo_folder,
                                                   const std::filesystem::path& metadata_dir,
                                                   bool developer_shell);

}  // namespace taluvo::core::goose_config

namespace taluvo::base::json {
namespace gc = core::goose_config;
template <>
struct Record<gc::GooseLaunch> {
  using T = gc::GooseLaunch;
  static constexpr std::string_view expecting = "struct GooseLaunch";
  static constexpr auto fields =
      std::tuple{field("env", &T::env), field("routes", &T::routes),
                 field("builtins", &T::builtins), field("enable_scheduler", &T::enable_scheduler)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<gc::ExtensionOverlay> {
  static constexpr std::string_view expecting = "struct ExtensionOverlay";
  static constexpr auto fields = std::tuple{field("enabled", &gc::ExtensionOverlay::enabled)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<gc::BuiltinsOverlay> {
  using T = gc::BuiltinsOverlay;
  static constexpr std::string_view expecting = "struct BuiltinsOverlay";
  static constexpr auto fields =
      std::tuple{field("add", &T::add, default_init), field("remove", &T::remove, default_init)};
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Record<gc::ProfileOverlay> {
  using T = gc::ProfileOverlay;
  static constexpr std::string_view expecting = "struct ProfileOverlay";
  // The collections carry default_init so that an overlay can name just what it changes. For
  // example, {"builtins":{"add":["memory"]}} gives one added builtin, an empty remove list, no
  // extensions, no env and both optionals empty.
  static constexpr auto fields = std::tuple{
      field("extensions", &T::extensions, default_init),
      field("builtins", &T::builtins, default_init), field("env", &T::env, default_init),
      field("enable_scheduler", &T::enable_scheduler), field("hints_append", &T::hints_append)};
  // Refusing unknown keys turns a misspelt section such as "builtin" into an error instead of an
  // overlay that quietly does nothing.
  static constexpr auto unknown = Unknown::refuse;
};
}  // namespace taluvo::base::json
