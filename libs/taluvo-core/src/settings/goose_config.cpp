/*
 * Builds the configuration that goose is launched with for a silo and writes it into the silo's
 * folder. It starts from a profile in the compiled-in package, lays an optional overlay over it,
 * lets an optional recipe replace the opening of the prompt, and narrows the developer tools
 * unless the developer shell is allowed. Two marker files in the metadata folder, config-profile
 * and config-package, record which profile and which package the silo uses. YAML is edited line by
 * line, so the matches depend on exact indentation. The order matters: the overlay must be applied
 * before the recipe check, because that check looks at the result.
 */
#include "taluvo/core/settings/goose_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "assets.hpp"
#include "detail.hpp"
#include "lines.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace taluvo::core::goose_config {
namespace {
// One entry of the package's profiles object; GooseConfig::bundled moves its parts into a
// GooseConfig.
struct Profile {
  std::string config;
  std::string prompt;
  std::string hints;
  GooseLaunch launch;
  std::optional<std::map<std::string, std::string>> overlay_env;
};
}  // namespace
}  // namespace taluvo::core::goose_config

namespace taluvo::base::json {
template <>
struct Record<core::goose_config::Profile> {
  using T = core::goose_config::Profile;
  static constexpr std::string_view expecting = "struct Profile";
  static constexpr auto fields = std::tuple{
      field("config", &T::config), field("prompt", &T::prompt), field("hints", &T::hints),
      field("launch", &T::launch), field("overlay_env", &T::overlay_env)};
};
}  // namespace taluvo::base::json

namespace taluvo::core::goose_config {

namespace fs = std::filesystem;
using namespace settings_detail;
using base::json::Value;

constexpr std::string_view kLogTarget = "taluvo_core::goose_config";
constexpr std::string_view kVersion = "0.1.11";

// Every kind but PayloadHashMismatch adds its detail text; the return after the switch serves a
// kind_ outside the listed values.
std::string GooseConfigError::to_string() const {
  switch (kind_) {
    case Kind::InvalidRecipe:
      return "invalid goose recipe: " + detail_;
    case Kind::InvalidOverlay:
      return "invalid goose profile overlay: " + detail_;
    case Kind::InvalidMarker:
      return "invalid or incompatible goose configuration marker: " + detail_;
    case Kind::Filesystem:
      return "goose configuration filesystem error: " + detail_;
    case Kind::UnknownRoute:
      return "unknown goose configuration route: " + detail_;
    case Kind::PayloadHashMismatch:
      return "goose configuration payload hash mismatch";
    case Kind::InvalidPayload:
      return "invalid goose configuration payload: " + detail_;
  }
  return detail_;
}

namespace {

struct Package {
  std::vector<std::string> silo_profiles;
  std::string box_profile;
  std::vector<std::string> migrates_from;
  Value profiles;
};

// Checked against its compiled-in digest at every load, so a damaged build never configures a
// silo.
GooseResult<Package> load_package() {
  const auto doc = settings_assets::goose_package_json;
  // The digest asset is trimmed so that a trailing newline in it does not count as a mismatch.
  if (sha256_hex(doc) != base::text::trim_ascii(settings_assets::goose_package_sha256))
    return std::unexpected(GooseConfigError::payload_hash_mismatch());
  auto v = base::json::parse(doc);
  if (!v) return std::unexpected(GooseConfigError::invalid_payload(v.error().to_string()));
  Package p;
  // Missing keys and wrong types in the manifest surface as exceptions; they are caught here and
  // become InvalidPayload, so callers deal with results only.
  try {
    const auto& m = v->at("manifest");
    p.silo_profiles = m.at("silo_profiles").get<std::vector<std::string>>();
    p.box_profile = m.at("box_profile").get<std::string>();
    p.migrates_from = m.at("migrates_from").get<std::vector<std::string>>();
    p.profiles = v->at("profiles");
    if (!p.profiles.is_object()) throw std::runtime_error("profiles is not an object");
  } catch (const std::exception& e) {
    return std::unexpected(GooseConfigError::invalid_payload(e.what()));
  }
  return p;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Adds quotes without escaping anything inside, which is enough for the error messages it is used
// in.
std::string dq(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

GooseConfigError overlay_error(std::string detail) {
  return GooseConfigError::invalid_overlay("profile-overlay.json: " + detail);
}

// The extensions section, per the line rules of goose's config writer: it starts at the line
// "extensions:" and lasts over empty lines and lines that begin with a space.
struct EntrySpan {
  std::size_t header;  // index of "  <name>:"
  std::size_t end;     // one past the last line of the entry
};
// Finds an entry by its exact header line, two spaces, the name and a colon. With the lines
// "extensions:", "  a:", "    enabled: true", "  b:", searching for a gives header 1 and end 3.
// Lines outside the section are ignored even if they match.
std::optional<EntrySpan> find_extension_entry(const std::vector<std::string>& lines,
                                              std::string_view name) {
  const std::string header = "  " + std::string(name) + ":";
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto c = line_content(lines[i]);
    if (!inside) {
      inside = c == "extensions:";
      continue;
    }
    if (!c.empty() && c.front() != ' ') {
      // A line in the first column closes the section, unless it is another "extensions:" line,
      // which opens one again.
      inside = c == "extensions:";
      continue;
    }
    if (c == header) {
      std::size_t j = i + 1;
      while (j < lines.size()) {
        auto d = line_content(lines[j]);
        // The entry lasts over empty lines and lines indented by at least three spaces, so the
        // next two-space header ends it.
        if (!d.empty() && !d.starts_with("   ")) break;
        ++j;
      }
      return EntrySpan{i, j};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view package_version() noexcept {
  return kVersion;
}

// The form is version, colon, content hash. migrate_package_marker compares the whole text and
// splits an older marker at its first colon.
std::string package_marker() {
  return std::string(base::text::trim_ascii(kVersion)) + ":" +
         std::string(base::text::trim_ascii(settings_assets::goose_package_content_hash));
}

// Only names listed in silo_profiles are accepted, even if the profiles object holds others. An
// unknown name is reported as a bad config-profile marker, because that marker is where the name
// normally comes from.
GooseResult<GooseConfig> GooseConfig::bundled(std::string_view profile) {
  auto pkg = load_package();
  if (!pkg) return std::unexpected(pkg.error());
  const std::string name(profile);
  if (!contains(pkg->silo_profiles, name) || !pkg->profiles.contains(name))
    return std::unexpected(GooseConfigError::invalid_marker("config-profile"));
  auto p = base::json::read_value<Profile>(pkg->profiles[name]);
  if (!p) return std::unexpected(GooseConfigError::invalid_payload(p.error().to_string()));
  GooseConfig c;
  c.config = std::move(p->config);
  c.prompt = std::move(p->prompt);
  c.hints = std::move(p->hints);
  c.launch = std::move(p->launch);
  // A profile without overlay_env gets an empty map; an overlay applied later replaces this map as
  // a whole.
  c.overlay_env = p->overlay_env.value_or(std::map<std::string, std::string>{});
  return c;
}

// Layers four sources, each overriding the one before: the launch environment, the route's, the
// overlay's, then extra. If launch sets A=1, the route A=2 and extra A=3, the result has A=3 once.
// Going through a map also leaves the pairs sorted by name and free of duplicates.
GooseResult<std::vector<std::pair<std::string, std::string>>> GooseConfig::environment(
    std::string_view route, const std::vector<std::pair<std::string, std::string>>& extra) const {
  auto r = launch.routes.find(std::string(route));
  if (r == launch.routes.end())
    return std::unexpected(GooseConfigError::unknown_route(std::string(route)));
  std::map<std::string, std::string> env = launch.env;
  for (const auto& [k, v] : r->second) env[k] = v;
  for (const auto& [k, v] : overlay_env) env[k] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  return std::vector<std::pair<std::string, std::string>>(env.begin(), env.end());
}

// Looks at the current builtins, so the answer includes what apply_overlay added or removed.
bool GooseConfig::profile_enables_developer() const {
  return contains(launch.builtins, "developer");
}

// ---- markers -------------------------------------------------------------------------------

GooseResult<std::optional<std::string>> read_config_marker(const fs::path& dir,
                                                           std::string_view marker) {
  // An absent marker gives an empty optional, while an empty marker file gives an engaged optional
  // holding an empty string; callers treat the two differently.
  const fs::path p = dir / std::string(marker);
  auto st = lstat_path(p);
  if (st.absent()) return std::optional<std::string>{};
  if (!st.exists())
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(st.err)));
  if (!S_ISREG(st.st.st_mode))
    return std::unexpected(GooseConfigError::invalid_marker(std::string(marker)));
  auto fd = open_read_nofollow(p);
  if (!fd)
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(fd.error())));
  // 257 is one more than the 256 bytes allowed, so a longer marker shows up as a full buffer. The
  // limit counts the bytes before trimming.
  auto bytes = read_at_most(fd->get(), 257);
  if (!bytes)
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(bytes.error())));
  if (!base::text::is_valid_utf8(*bytes))
    return std::unexpected(GooseConfigError::filesystem("stream did not contain valid UTF-8"));
  if (bytes->size() >= 257)
    return std::unexpected(GooseConfigError::invalid_marker(std::string(marker)));
  return std::optional<std::string>(std::string(base::text::trim_ascii(*bytes)));
}

std::expected<void, std::string> write_marker_atomically(const fs::path& folder,
                                                         std::string_view marker,
                                                         std::string_view bytes) {
  const fs::path name{std::string(marker)};
  // The marker has to stay directly in folder: "a/b" fails because its filename is "b", and "."
  // and ".." are refused by name.
  if (marker.empty() || name.filename() != name || marker == "." || marker == "..")
    return std::unexpected(std::string("marker name is not a single filename"));
  auto r = write_via_temp(folder / name, bytes, TempWrite{});
  if (!r) return std::unexpected(base::files::os_error_text(r.error().err));
  return {};
}

// Brings the config-package marker up to the current package, or fails if the recorded one can't
// be carried over. Nothing is written when the marker is absent or already current, so repeated
// calls do no harm and a metadata folder that doesn't exist yet passes.
GooseResult<void> migrate_package_marker(const fs::path& dir) {
  auto profile = read_config_marker(dir, "config-profile");
  if (!profile) return std::unexpected(profile.error());
  // The recorded profile must still exist in this package; testing it first keeps the package
  // marker unchanged for a silo whose profile is gone.
  if (*profile)
    if (auto b = GooseConfig::bundled(**profile); !b) return std::unexpected(b.error());
  auto marker = read_config_marker(dir, "config-package");
  if (!marker) return std::unexpected(marker.error());
  const std::string current = package_marker();
  if (!*marker || **marker == current) return {};
  const std::string& old = **marker;
  auto colon = old.find(':');
  if (colon == std::string::npos)
    return std::unexpected(GooseConfigError::invalid_marker("config-package"));
  auto pkg = load_package();
  if (!pkg) return std::unexpected(pkg.error());
  const std::string old_version = old.substr(0, colon);
  const std::string digest = old.substr(colon + 1);
  // The text after the first colon must be a SHA-256 in lower-case hex, so upper-case digits,
  // another length or a second colon make the marker invalid.
  bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  // An old version passes only if the package lists it in migrates_from. The current version can
  // get here only with a different hash, and that is refused instead of being overwritten.
  if (old_version == kVersion || !contains(pkg->migrates_from, old_version) || !hex)
    return std::unexpected(GooseConfigError::invalid_marker("config-package"));
  if (auto w = write_marker_atomically(dir, "config-package", current); !w)
    return std::unexpected(GooseConfigError::filesystem(w.error()));
  base::log::info(kLogTarget, "goose config: migrated {} from {} to {}", dir.string(), old_version,
                  kVersion);
  return {};
}

namespace {
std::expected<void, std::string> write_in_place(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::files::os_error_text(errno));
  // Takes ownership of the descriptor, so it is closed on both the failing and the successful
  // return.
  base::UniqueFd guard(fd);
  if (auto w = base::files::write_all(fd, bytes, p); !w)
    return std::unexpected(base::files::os_error_text(w.error().error_number));
  return {};
}
}  // namespace

GooseResult<void> record_package(const fs::path& dir) {
  // Runs before anything is written, so an incompatible marker ends the call with an error and
  // isn't replaced by the write at the end.
  if (auto m = migrate_package_marker(dir); !m) return m;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(ec.value())));
  auto profile = read_config_marker(dir, "config-profile");
  if (!profile) return std::unexpected(profile.error());
  // An existing profile choice is kept; only a silo without one is given "taluvo", and only after
  // that profile has been loaded successfully.
  if (!*profile) {
    if (auto b = GooseConfig::bundled("taluvo"); !b) return std::unexpected(b.error());
    if (auto w = write_in_place(dir / "config-profile", "taluvo"); !w)
      return std::unexpected(GooseConfigError::filesystem(w.error()));
  }
  // Written after the profile marker. If this step fails, the folder holds a profile without a
  // package marker, which migrate_package_marker accepts.
  if (auto w = write_in_place(dir / "config-package", package_marker()); !w)
    return std::unexpected(GooseConfigError::filesystem(w.error()));
  return {};
}

// ---- recipes and overlays ------------------------------------------------------------------

bool is_protected_env_name(std::string_view n) noexcept {
  static constexpr std::string_view exact[] = {
      "GOOSE_PATH_ROOT",          "HOME", "XDG_CACHE_HOME", "TMPDIR",
      "GOOSE_SERVER__SECRET_KEY", "PATH", "LANG",           "GOOSE_DISABLE_KEYRING"};
  for (auto e : exact)
    if (n == e) return true;
  // The prefixes cover the variables that steer the dynamic loader on macOS and Linux. Matching is
  // case-sensitive, so "LD_PRELOAD" and "PATH" are protected while "PATHS" is not.
  return n.starts_with("DYLD_") || n.starts_with("LD_");
}

// Returns an empty string when the field is missing or not a string. A selection from
// read_silo_recipe has passed validate_recipe_value, so its text is not blank.
std::string RecipeSelection::instructions() const {
  if (recipe.is_object() && recipe.contains("instructions") && recipe["instructions"].is_string())
    return recipe["instructions"].get<std::string>();
  return {};
}

// Refuses recipe parts that would set extensions, parameters, a response format, sub-recipes, a
// provider or a model, then requires usable instructions. A passing value has a non-blank string
// under "instructions", which from_inputs relies on when it reads that field directly.
GooseResult<void> validate_recipe_value(const Value& r) {
  auto bad = [](std::string t) {
    return std::unexpected(GooseConfigError::invalid_recipe(std::move(t)));
  };
  if (!r.is_object()) return bad("recipe is not a JSON object");
  for (auto m : {"extensions", "parameters", "response"})
    if (r.contains(m)) return bad(std::string(m) + " is not allowed");
  if (r.contains("sub_recipes"))
    return bad(
        "sub_recipes is not allowed: specialists belong in .agents/recipes/, where Goose's summon "
        "finds them in every session");
  if (r.contains("settings") && r["settings"].is_object()) {
    for (auto m : {"goose_provider", "goose_model"})
      if (r["settings"].contains(m)) return bad("settings." + std::string(m) + " is not allowed");
  }
  if (!r.contains("instructions") || !r["instructions"].is_string() ||
      base::text::trim_ascii(r["instructions"].get_ref<const std::string&>()).empty())
    return bad("instructions must be a non-empty string");
  const auto& ins = r["instructions"].get_ref<const std::string&>();
  // npos is the largest value, so a delimiter that isn't found never wins. For "a {% b {{" the
  // message names "{%" at position 2, although "{{" is tried first.
  std::size_t best = std::string::npos;
  std::string_view found;
  for (std::string_view d : {"{{", "{%", "{#"}) {
    auto p = ins.find(d);
    if (p < best) {
      best = p;
      found = d;
    }
  }
  // splice_recipe_instructions places this text in front of a template, where such a delimiter
  // would be read as template syntax.
  if (best != std::string::npos) return bad("instructions contain template delimiter " + dq(found));
  return {};
}

// The link is the recipe's compact JSON in base64url; an exception while it is being made becomes
// an InvalidRecipe result.
GooseResult<std::string> encode_recipe_deeplink(const Value& recipe) {
  try {
    return base::encoding::base64url_encode(recipe.dump());
  } catch (const std::exception& e) {
    return std::unexpected(GooseConfigError::invalid_recipe(e.what()));
  }
}

namespace {

enum class FileKind { Overlay, Recipe };

// Shared by the overlay and the recipe. kind decides how a problem with the file's content or its
// opening is labelled, while failures of lstat, fstat and read are Filesystem errors for both. An
// absent file is not an error and gives an empty optional.
GooseResult<std::optional<Value>> read_json_file(const fs::path& p, FileKind kind) {
  auto fail = [&](std::string detail) {
    return std::unexpected(kind == FileKind::Overlay
                               ? overlay_error(std::move(detail))
                               : GooseConfigError::invalid_recipe(std::move(detail)));
  };
  auto st = lstat_path(p);
  if (st.absent()) return std::optional<Value>{};
  if (!st.exists())
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(st.err)));
  if (!S_ISREG(st.st.st_mode)) return fail("not a regular file");
  auto fd = open_read_nofollow(p);
  if (!fd) return fail(base::files::os_error_text(fd.error()));
  auto fst = fstat_fd(fd->get());
  if (!fst)
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(fst.error())));
  if (!S_ISREG(fst->st_mode)) return fail("not a regular file");
  // Reading one byte past the limit lets a file of exactly the limit through and still reveals a
  // longer one.
  auto bytes = read_at_most(fd->get(), kRecipeLimit + 1);
  if (!bytes)
    return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(bytes.error())));
  if (bytes->size() > kRecipeLimit) return fail("larger than 65536 bytes");
  auto v = base::json::parse(*bytes);
  if (!v) return fail(v.error().to_string());
  return std::optional<Value>(std::move(*v));
}

}  // namespace

// The shapes are tested by hand before the typed read so that the message names the offending
// part: an extension "x" set to true gives "extensions.x is not a JSON object".
GooseResult<ProfileOverlay> decode_profile_overlay(const Value& v) {
  if (!v.is_object()) return std::unexpected(overlay_error("overlay is not a JSON object"));
  if (v.contains("builtins") && !v["builtins"].is_object())
    return std::unexpected(overlay_error("builtins is not a JSON object"));
  if (v.contains("extensions")) {
    if (!v["extensions"].is_object())
      return std::unexpected(overlay_error("extensions is not a JSON object"));
    for (const auto& [k, e] : v["extensions"].items())
      if (!e.is_object())
        return std::unexpected(overlay_error("extensions." + k + " is not a JSON object"));
  }
  auto o = base::json::read_value<ProfileOverlay>(v);
  if (!o) return std::unexpected(overlay_error(o.error().to_string_with_path()));
  return std::move(*o);
}

GooseResult<std::optional<RecipeSelection>> read_silo_recipe(const fs::path& dir) {
  auto v = read_json_file(dir / "recipe.json", FileKind::Recipe);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<RecipeSelection>{};
  if (auto r = validate_recipe_value(**v); !r) return std::unexpected(r.error());
  // The link has to be made before the value is moved into the selection below.
  auto link = encode_recipe_deeplink(**v);
  if (!link) return std::unexpected(link.error());
  return std::optional<RecipeSelection>(RecipeSelection{std::move(*link), std::move(**v)});
}

GooseResult<std::optional<ProfileOverlay>> read_profile_overlay(const fs::path& dir) {
  auto v = read_json_file(dir / "profile-overlay.json", FileKind::Overlay);
  if (!v) return std::unexpected(v.error());
  // Absence is kept apart from an empty overlay: a file holding {} counts as present for
  // check_recipe_launch_overlay.
  if (!*v) return std::optional<ProfileOverlay>{};
  auto o = decode_profile_overlay(**v);
  if (!o) return std::unexpected(o.error());
  return std::optional<ProfileOverlay>(std::move(*o));
}

// Applies an overlay in two phases. Everything up to the NUL tests only validates and edits a
// local copy of the lines, so any error leaves cfg untouched; after that no step fails. The
// overlay is taken by value because its environment is moved into cfg.
GooseResult<void> apply_overlay(GooseConfig& cfg, ProfileOverlay ov, bool recipe_selected) {
  // A recipe clears the hints later, so appended hints would be lost without notice; they are
  // refused instead.
  if (recipe_selected && ov.hints_append)
    return std::unexpected(overlay_error("hints_append is forbidden when a recipe is selected"));
  auto known = [](std::string_view n) {
    return std::find(kKnownBuiltins.begin(), kKnownBuiltins.end(), n) != kKnownBuiltins.end();
  };
  std::vector<std::string> lines = split_lines(cfg.config);
  for (const auto& [name, ext] : ov.extensions) {  // std::map: ascending name order
    if (!known(name)) return std::unexpected(overlay_error("unknown extension " + dq(name)));
    // "skills" is a known name but is skipped both here and when builtins are added, so an overlay
    // may mention it without needing an entry in the configuration.
    if (name == "skills") continue;
    auto span = find_extension_entry(lines, name);
    bool done = false;
    if (span) {
      for (std::size_t i = span->header + 1; i < span->end && !done; ++i) {
        auto c = line_content(lines[i]);
        // Only a line that is exactly one of these two is switched, and the first one found in the
        // entry is used. A different indentation or a trailing comment leaves the extension
        // unswitched and leads to the error below.
        if (c == "    enabled: true" || c == "    enabled: false") {
          // Whatever follows the content, such as the newline, is carried over so that the line
          // keeps its own ending.
          std::string ending = lines[i].substr(c.size());
          lines[i] = std::string(ext.enabled ? "    enabled: true" : "    enabled: false") + ending;
          done = true;
        }
      }
    }
    if (!done)
      return std::unexpected(
          overlay_error("extension " + dq(name) + " is not in the profile configuration"));
  }
  // Both lists go through the same tests, and word only names the list in the message. The set
  // belongs to one list, so it finds duplicates within a list; a name in both lists is caught by
  // the next block.
  for (auto [list, word] :
       {std::pair{&ov.builtins.add, "add"}, std::pair{&ov.builtins.remove, "remove"}}) {
    std::set<std::string> seen;
    for (const auto& n : *list) {
      if (!known(n))
        return std::unexpected(overlay_error("unknown builtin " + dq(n) + " in " + word));
      if (!seen.insert(n).second)
        return std::unexpected(overlay_error("duplicate builtin " + dq(n) + " in " + word));
    }
  }
  {
    std::set<std::string> add(ov.builtins.add.begin(), ov.builtins.add.end());
    for (const auto& n : add)
      if (contains(ov.builtins.remove, n))
        return std::unexpected(overlay_error("builtin " + dq(n) + " is both added and removed"));
  }
  for (const auto& [k, v] : ov.env) {
    // Keys may hold upper-case letters, digits and underscores only: "GOOSE_X1" passes, "goose_x"
    // and "A-B" do not.
    bool ok = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ok) return std::unexpected(overlay_error("invalid environment key " + dq(k)));
    if (is_protected_env_name(k))
      return std::unexpected(overlay_error("protected environment key " + dq(k)));
    // Environment values are C strings and would end at the first NUL.
    if (v.find('\0') != std::string::npos)
      return std::unexpected(overlay_error("env value for " + dq(k) + " contains a NUL byte"));
  }
  if (ov.hints_append && ov.hints_append->find('\0') != std::string::npos)
    return std::unexpected(overlay_error("hints_append contains a NUL byte"));

  cfg.config = join_lines(lines);
  auto& b = cfg.launch.builtins;
  // Removal comes first and keeps the order of the rest; additions go to the end unless already
  // there. Builtins [a, b] with remove [a] and add [b, c] become [b, c].
  std::erase_if(b, [&](const std::string& n) { return contains(ov.builtins.remove, n); });
  for (const auto& n : ov.builtins.add)
    if (n != "skills" && !contains(b, n)) b.push_back(n);
  if (ov.enable_scheduler) cfg.launch.enable_scheduler = *ov.enable_scheduler;
  if (ov.hints_append && !ov.hints_append->empty()) {
    // Makes the appended text start on its own line and end with a newline. Hints "x" plus "y"
    // give "x\ny\n"; empty hints plus "y" give "\ny\n".
    if (cfg.hints.empty() || cfg.hints.back() != '\n') cfg.hints.push_back('\n');
    cfg.hints += *ov.hints_append;
    if (cfg.hints.back() != '\n') cfg.hints.push_back('\n');
  }
  // Replaces the profile's overlay environment instead of merging with it, so names set only by
  // the profile disappear here.
  cfg.overlay_env = std::move(ov.env);
  return {};
}

// A recipe may run only on profile "taluvo" with an overlay present, the scheduler on, and
// code_execution off in both places: missing from the builtins and disabled in the configuration.
// Pass cfg after apply_overlay, since the overlay is what normally brings this state about.
GooseResult<void> check_recipe_launch_overlay(std::string_view profile, bool overlay_present,
                                              const GooseConfig& cfg) {
  const auto err = std::unexpected(GooseConfigError::invalid_overlay(
      "requires launch overlay disabling code_execution and enabling scheduler on profile taluvo"));
  if (profile != "taluvo" || !overlay_present || contains(cfg.launch.builtins, "code_execution") ||
      !cfg.launch.enable_scheduler)
    return err;
  auto lines = split_lines(cfg.config);
  auto span = find_extension_entry(lines, "code_execution");
  // A configuration without the entry fails as well; the extension has to be disabled explicitly.
  if (!span) return err;
  for (std::size_t i = span->header + 1; i < span->end; ++i) {
    auto c = line_content(lines[i]);
    // The first "enabled:" line of the entry decides, and it must match exactly; an entry with no
    // such line falls through to the error.
    if (c.starts_with("    enabled:")) {
      if (c == "    enabled: false") return {};
      return err;
    }
  }
  return err;
}

// Replaces the template's introduction, everything before its first "{%", with the instructions
// and a blank line, and keeps the rest. Instructions "Do A" and a template "You are a Goose agent
// here. {% if x %}" give "Do A", a blank line and "{% if x %}".
GooseResult<std::string> splice_recipe_instructions(std::string_view instructions,
                                                    std::string_view tpl) {
  auto block = tpl.find("{%");
  // The fixed opening words confirm that the part about to be cut is the expected introduction; a
  // changed template is an error, not a wrong cut.
  if (tpl.size() < 22 || !tpl.starts_with("You are a Goose agent ") ||
      block == std::string_view::npos)
    return std::unexpected(
        GooseConfigError::invalid_recipe("taluvo system template shape mismatch"));
  return std::string(instructions) + "\n\n" + std::string(tpl.substr(block));
}

// Adds an available_tools list to the developer entry. The text comes back unchanged if the entry
// is missing, isn't enabled or already has such a list, so a second pass over the result changes
// nothing.
std::string restrict_developer_tools(std::string_view config) {
  auto lines = split_lines(config);
  bool inside = false;
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto c = line_content(lines[i]);
    if (c == "extensions:") {
      inside = true;
      continue;
    }
    if (inside && !c.empty() && c.front() != ' ') inside = false;
    if (inside && c == "  developer:") {
      header = i;
      break;
    }
  }
  if (!header) return std::string(config);
  bool enabled = false;
  for (std::size_t j = *header + 1; j < lines.size(); ++j) {
    auto c = line_content(lines[j]);
    // Here the entry ends at the first non-empty line indented by fewer than four spaces.
    if (!c.empty() && !c.starts_with("    ")) break;
    if (c.starts_with("    available_tools:")) return std::string(config);
    if (c == "    enabled: true") enabled = true;
  }
  if (!enabled) return std::string(config);
  std::string out;
  // The list goes directly below the header, ahead of the entry's existing lines, which follow
  // unchanged.
  for (std::size_t i = 0; i <= *header; ++i) out += lines[i];
  if (!lines[*header].ends_with('\n')) out.push_back('\n');
  out += "    available_tools:\n";
  for (auto t : {"write", "edit", "tree", "read_image"}) out += std::string("    - ") + t + "\n";
  for (std::size_t i = *header + 1; i < lines.size(); ++i) out += lines[i];
  return out;
}

// Does the same assembly as prepare_silo_goose_config from values in memory, without reading
// markers or writing files.
GooseResult<GooseConfig> GooseConfig::from_inputs(std::string_view profile,
                                                  std::optional<ProfileOverlay> overlay,
                                                  const std::optional<Value>& recipe,
                                                  bool developer_shell) {
  auto cfg = bundled(profile);
  if (!cfg) return cfg;
  // Noted before the overlay's content is moved away, because the recipe check needs to know
  // whether there was one.
  const bool has_overlay = overlay.has_value();
  if (overlay)
    if (auto r = apply_overlay(*cfg, std::move(*overlay), recipe.has_value()); !r)
      return std::unexpected(r.error());
  if (recipe) {
    if (auto r = validate_recipe_value(*recipe); !r) return std::unexpected(r.error());
    if (auto r = check_recipe_launch_overlay(profile, has_overlay, *cfg); !r)
      return std::unexpected(r.error());
    // The string can be taken without a test because validate_recipe_value has just accepted it.
    auto p = splice_recipe_instructions((*recipe)["instructions"].get<std::string>(), cfg->prompt);
    if (!p) return std::unexpected(p.error());
    cfg->prompt = std::move(*p);
    cfg->hints.clear();
  }
  // Comes last so that it sees the overlay's effect: a developer entry that the overlay has just
  // enabled is narrowed too.
  if (!developer_shell) cfg->config = restrict_developer_tools(cfg->config);
  return cfg;
}

// ---- launch preparation --------------------------------------------------------------------

GooseResult<void> GooseConfig::materialise(const fs::path& silo) const {
  const fs::path cfg_dir = silo / ".goose" / "config";
  // Parents come before children because mkdir makes one level at a time; the folder that contains
  // the silo must already exist.
  for (const fs::path& d : {silo, silo / ".goose", cfg_dir, cfg_dir / "prompts"}) {
    auto st = lstat_path(d);
    if (st.absent()) {
      // EEXIST is accepted because something else may have made the folder since the lstat.
      if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(errno)));
    } else if (!st.exists()) {
      return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(st.err)));
    } else if (!S_ISDIR(st.st.st_mode)) {
      return std::unexpected(
          GooseConfigError::filesystem("configuration directory is not a regular directory"));
    }
  }
  const std::pair<fs::path, const std::string*> files[] = {
      {cfg_dir / "config.yaml", &config},
      {cfg_dir / "prompts" / "system.md", &prompt},
      {cfg_dir / ".goosehints", &hints}};
  for (const auto& [p, _] : files) {
    auto st = lstat_path(p);
    if (st.exists() && !S_ISREG(st.st.st_mode))
      return std::unexpected(
          GooseConfigError::filesystem("configuration destination is not a regular file"));
    if (!st.exists() && !st.absent())
      return std::unexpected(GooseConfigError::filesystem(base::files::os_error_text(st.err)));
  }
  for (const auto& [p, text] : files) {
    if (!p.has_parent_path())
      return std::unexpected(GooseConfigError::filesystem("configuration has no parent"));
    auto r = write_via_temp(p, *text, TempWrite{});
    if (!r)
      return std::unexpected(
          GooseConfigError::filesystem(base::files::os_error_text(r.error().err)));
  }
  return {};
}

// Prepares a silo for launch: works out its configuration from the metadata folder, writes it into
// the silo and returns it. Any failure before materialise leaves the silo's configuration files as
// they were.
GooseResult<GooseConfig> prepare_silo_goose_config(const fs::path& silo, const fs::path& meta,
                                                   bool developer_shell) {
  auto env = agent_settings::read_optional(meta);
  if (!env) return std::unexpected(GooseConfigError::invalid_overlay(env.error()));
  // Agent settings, when present, take over completely: the markers, recipe and overlay in the
  // metadata folder are not read, and no marker is written.
  if (*env) {
    auto cfg = agent_settings::resolve(**env);
    if (!cfg) return std::unexpected(GooseConfigError::invalid_overlay(cfg.error()));
    if (auto m = cfg->materialise(silo); !m) return std::unexpected(m.error());
    return std::move(*cfg);
  }
  // Runs before the other files are used, so an incompatible silo stops here.
  if (auto m = migrate_package_marker(meta); !m) return std::unexpected(m.error());
  auto profile = read_config_marker(meta, "config-profile");
  if (!profile) return std::unexpected(profile.error());
  auto recipe = read_silo_recipe(meta);
  if (!recipe) return std::unexpected(recipe.error());
  // A silo without a profile marker starts with "taluvo", the same name record_package stores for
  // it at the end.
  auto cfg = GooseConfig::bundled(profile->value_or("taluvo"));
  if (!cfg) return cfg;
  auto overlay = read_profile_overlay(meta);
  if (!overlay) return std::unexpected(overlay.error());
  // The recipe is read before this point because apply_overlay must know whether one is selected.
  if (*overlay)
    if (auto r = apply_overlay(*cfg, std::move(**overlay), recipe->has_value()); !r)
      return std::unexpected(r.error());
  if (*recipe) {
    // The marker and the overlay are read again so that the check covers their state at this
    // moment; an overlay deleted since the first read makes the launch fail, although its content
    // is already in cfg.
    auto again = read_config_marker(meta, "config-profile");
    if (!again) return std::unexpected(again.error());
    auto ov2 = read_profile_overlay(meta);
    if (!ov2) return std::unexpected(ov2.error());
    if (auto r = check_recipe_launch_overlay(again->value_or("taluvo"), ov2->has_value(), *cfg); !r)
      return std::unexpected(r.error());
    auto p = splice_recipe_instructions((*recipe)->instructions(), cfg->prompt);
    if (!p) return std::unexpected(p.error());
    cfg->prompt = std::move(*p);
    cfg->hints.clear();
  }
  if (!developer_shell) cfg->config = restrict_developer_tools(cfg->config);
  if (auto m = cfg->materialise(silo); !m) return std::unexpected(m.error());
  // Only a silo without a profile marker is recorded, and only after its files are in place, so a
  // failed first preparation leaves it unmarked. For a silo with a profile, migrate_package_marker
  // has already dealt with the package marker.
  if (!*profile)
    if (auto r = record_package(meta); !r) return std::unexpected(r.error());
  return cfg;
}

}  // namespace taluvo::core::goose_config
