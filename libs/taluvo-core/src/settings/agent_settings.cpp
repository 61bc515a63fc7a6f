/*
 * Loads an agent's settings envelope from a metadata directory, checks it, and turns it into a
 * Goose configuration. read takes the saved envelope if there is one and otherwise rebuilds it
 * from separate small files; both paths end in resolve, which holds the validation rules and
 * produces the configuration. values, choice and session_extensions each resolve the envelope
 * again and present one view of the result. The digests at the end identify directory state and
 * launched settings, and record_active writes the snapshot that read_active later verifies.
 */
#include "taluvo/core/settings/agent_settings.hpp"

#include <algorithm>

#include "assets.hpp"
#include "detail.hpp"
#include "lines.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core::agent_settings {

namespace fs = std::filesystem;
using namespace settings_detail;
using base::json::Value;
using goose_config::GooseConfig;
using goose_config::ProfileOverlay;

template <class T>
using Result = std::expected<T, std::string>;

// The route comes first, then the model for it: an override for that route beats the default. With
// default route "omlx", an override to "ollama" and a model known only for "omlx", the result is
// empty, because a model is not carried over between routes.
std::optional<std::string> SettingsEnvelope::model() const {
  const std::string& route = overrides.route ? *overrides.route : default_route;
  if (auto it = overrides.model_by_route.find(route); it != overrides.model_by_route.end())
    return it->second;
  if (auto it = default_models.find(route); it != default_models.end()) return it->second;
  return std::nullopt;
}

Value agent_identity_schema() {
  Value s = Value::object();
  s["type"] = "object";
  // Unknown keys are refused and all three strings are required, the same three that vexa_identity
  // fills in.
  s["additionalProperties"] = false;
  s["properties"] = Value::object();
  for (auto p : {"id", "version", "sha256"}) s["properties"][p] = Value{{"type", "string"}};
  s["required"] = Value::array({"id", "version", "sha256"});
  s["description"] = "Immutable catalogue release identity.";
  return s;
}

// ---- catalogue -----------------------------------------------------------------------------

std::string_view persona_recipe() noexcept {
  return settings_assets::persona_recipe_json;
}

// The digest is computed from the embedded recipe on every call, so editing that recipe changes
// the identity even when the version stays the same. An envelope naming this identity carries its
// own recipe, which resolve hashes separately.
AgentIdentity vexa_identity() {
  return {"vexa", "0.0.1", sha256_hex(persona_recipe())};
}

Result<std::string_view> catalogue_recipe(const AgentIdentity& identity) {
  if (identity == vexa_identity()) return persona_recipe();
  return std::unexpected(std::string("invalid: unknown_choice"));
}

Result<std::vector<AgentChoice>> catalogue_choices(std::string_view profile) {
  // A profile without a catalogue gives an empty list, not an error.
  if (profile != "taluvo") return std::vector<AgentChoice>{};
  auto v = base::json::parse(persona_recipe());
  if (!v) return std::unexpected(v.error().to_string());
  if (!v->is_object() || !v->contains("instructions") || !(*v)["instructions"].is_string() ||
      base::text::trim_ascii((*v)["instructions"].get_ref<const std::string&>()).empty())
    return std::unexpected(std::string("invalid catalogue instructions"));
  return std::vector<AgentChoice>{
      AgentChoice{"named", vexa_identity(), "Vexa", (*v)["instructions"].get<std::string>()}};
}

// ---- controls ------------------------------------------------------------------------------

namespace {

// One numeric limit. The member pointer lets resolve and read treat all the limits in one loop;
// identity_default applies only when the envelope has an identity, and maximum is inclusive.
struct Control {
  std::string_view variable;
  std::optional<std::uint32_t> SettingsOverrides::*override;
  std::uint32_t identity_default;
  std::uint32_t maximum;
};
// The order matters: values pairs these rows by index with its list of targets, so a new row or a
// swap must be made in both places.
constexpr Control kControls[] = {
    {"GOOSE_MAX_TURNS", &SettingsOverrides::max_turns, 200, 10000},
    {"GOOSE_CONTEXT_LIMIT", &SettingsOverrides::context_limit, 131072, 262144},
    {"GOOSE_SUBAGENT_MAX_TURNS", &SettingsOverrides::subagent_turns, 100, 10000},
};

bool is_controllable(std::string_view n) {
  return std::find(kControllableExtensions.begin(), kControllableExtensions.end(), n) !=
         kControllableExtensions.end();
}

bool holds(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const std::string& route_in_force(const SettingsEnvelope& e) {
  return e.overrides.route ? *e.overrides.route : e.default_route;
}

// Trimming only serves the emptiness test. The 256-byte limit and the control character test see
// the name as given, and outer spaces are not removed.
bool valid_model(std::string_view m) {
  return !base::text::trim_ascii(m).empty() && m.size() <= 256 && !has_control_char(m);
}

}  // namespace

bool is_local_route(std::string_view route) noexcept {
  return route == "ollama" || route == "omlx";
}

// Lists the tool names a filter may contain for each extension; an empty optional means that
// extension cannot be filtered. "shell" is left out for the developer extension because the
// developer_shell setting governs it.
std::optional<std::vector<std::string_view>> filterable_tools(std::string_view e) {
  using V = std::vector<std::string_view>;
  if (e == "developer") return V{"write", "edit", "tree", "read_image"};
  if (e == "memory")
    return V{"remember_memory", "retrieve_memories", "remove_specific_memory",
             "remove_memory_category"};
  if (e == "todo") return V{"todo_write"};
  if (e == "summon") return V{"delegate", "load"};
  if (e == "extensionmanager")
    return V{"list_resources", "read_resource", "search_available_extensions", "manage_extensions"};
  if (e == "summarize") return V{"summarize"};
  if (e == "chatrecall") return V{"chatrecall"};
  if (e == "analyze") return V{"analyze"};
  return std::nullopt;
}

// Edits the configuration text line by line instead of parsing it, so it depends on the layout:
// the extension name indented by two spaces and its fields by four. The new tool list goes
// directly under the header, and an older available_tools field with its list items is dropped.
Result<std::string> apply_tool_filter(std::string_view config, std::string_view name,
                                      const std::vector<std::string>& tools) {
  const std::string header = "  " + std::string(name) + ":";
  const std::string tool_line = "    available_tools: " + Value(tools).dump();
  auto lines = split_lines(config);
  std::vector<std::string> kept;
  bool found = false, in_entry = false, skipping_list = false;
  for (const auto& line : lines) {
    std::string_view c = line_content(line);
    if (in_entry) {
      bool ends = !c.empty() && (c.front() != ' ' || c == "  " ||
                                 (c.size() >= 3 && c.starts_with("  ") && c[2] != ' '));
      if (ends) {
        in_entry = false;
        skipping_list = false;
      } else {
        if (c.starts_with("    available_tools:")) {
          skipping_list = true;
          continue;
        }
        if (skipping_list) {
          auto first = c.find_first_not_of(' ');
          // Items of the old list are recognised by their leading '-', at any indentation. The
          // first line that is not an item, a blank one included, ends the skipping and is kept.
          if (first != std::string_view::npos && c[first] == '-') continue;
          skipping_list = false;
        }
        kept.emplace_back(c);
        continue;
      }
    }
    // A line that ended the entry also arrives here and is compared with the header again, so an
    // entry that directly follows is not missed.
    kept.emplace_back(c);
    if (c == header) {
      found = true;
      kept.push_back(tool_line);
      in_entry = true;
      skipping_list = false;
    }
  }
  if (!found)
    return std::unexpected("extension " + std::string(name) + " is absent from configuration");
  std::string out;
  // Lines are joined again with a plain newline each, so the result ends in one whatever the input
  // had.
  for (const auto& k : kept) out += k + "\n";
  return out;
}

Result<std::optional<std::uint32_t>> optional_control(const std::map<std::string, std::string>& env,
                                                      std::string_view name) {
  auto it = env.find(std::string(name));
  // Absence is a valid, empty result; only a value that does not parse as an unsigned 32-bit
  // number is an error.
  if (it == env.end()) return std::optional<std::uint32_t>{};
  auto v = parse_u32(it->second);
  if (!v) return std::unexpected("invalid " + std::string(name));
  return v;
}

Result<std::uint32_t> required_control(const std::map<std::string, std::string>& env,
                                       std::string_view name) {
  auto v = optional_control(env, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected("missing " + std::string(name));
  return **v;
}

// Validates the envelope and builds the configuration from it, stopping at the first problem with
// a short message. Explicit overrides replace what the stored profile overlay says about the same
// limits and extensions, and tool filters are written into the finished text last.
Result<GooseConfig> resolve(const SettingsEnvelope& e) {
  using U = std::unexpected<std::string>;
  if (e.schema_version != 1) return U("unsupported settings schema");
  if (e.identity) {
    // An identity is only a claim about a recipe, so the recipe must be present and hash to the
    // stated digest. A recipe without an identity is allowed; choice shows it as custom.
    if (!e.recipe_json) return U("named identity has no recipe");
    auto ok_text = [](const std::string& s) {
      return !s.empty() && s.size() <= 128 && !has_control_char(s);
    };
    if (!ok_text(e.identity->id) || !ok_text(e.identity->version) ||
        e.identity->sha256 != sha256_hex(*e.recipe_json))
      return U("identity recipe digest mismatch");
  }
  if (e.recipe_json && e.recipe_json->size() > goose_config::kRecipeLimit)
    return U("recipe exceeds 64 KiB");
  if (!is_local_route(route_in_force(e))) return U("unsupported inference route");
  // Both maps are checked in full, including entries for routes that are not in force, so a bad
  // model cannot wait there until someone switches the route.
  for (const auto* m : {&e.default_models, &e.overrides.model_by_route})
    for (const auto& [route, model] : *m)
      if (!is_local_route(route) || !valid_model(model)) return U("invalid route/model");
  if (!e.model()) return U("missing inference model");
  auto overlay = goose_config::decode_profile_overlay(e.profile_overlay);
  if (!overlay) return U(overlay.error().to_string());
  std::optional<Value> recipe;
  if (e.recipe_json) {
    auto r = base::json::parse(*e.recipe_json);
    if (!r) return U(r.error().to_string());
    recipe = std::move(*r);
  }
  // A trial build with the stored overlay unchanged and the result discarded. The steps below
  // erase parts of that overlay, so without this pass an error in an erased part would go
  // unnoticed.
  if (auto stored = GooseConfig::from_inputs(e.config_profile, *overlay, recipe, true); !stored)
    return U(stored.error().to_string());

  ProfileOverlay ov = std::move(*overlay);
  for (const auto& c : kControls) {
    // The stored value is removed even when nothing replaces it: overrides are the only source for
    // these limits. read therefore copies them out of the overlay into the overrides first.
    ov.env.erase(std::string(c.variable));
    const auto& o = e.overrides.*(c.override);
    // Without an identity or an override the variable stays out of the overlay.
    if (!e.identity && !o) continue;
    // With an identity and no override, max turns becomes "200"; an override of 10000 passes,
    // while 0 and 10001 are refused.
    std::uint32_t v = o.value_or(c.identity_default);
    if (v == 0 || v > c.maximum)
      return U("invalid " + std::string(c.variable) +
               ": expected 1..=" + std::to_string(c.maximum));
    ov.env[std::string(c.variable)] = std::to_string(v);
  }
  // Stored choices for controllable extensions are cleared from all three places, so an old entry
  // in builtins cannot contradict the override applied next.
  for (auto n : kControllableExtensions) {
    ov.extensions.erase(std::string(n));
    std::erase(ov.builtins.add, n);
    std::erase(ov.builtins.remove, n);
  }
  for (const auto& [name, on] : e.overrides.extensions) {
    // "skills" is accepted and ignored, here and in the tool filters, instead of failing as
    // unsupported.
    if (name == "skills") continue;
    if (!is_controllable(name)) return U("unsupported extension " + name);
    ov.extensions[name] = goose_config::ExtensionOverlay{on};
    (on ? ov.builtins.add : ov.builtins.remove).push_back(name);
  }
  const bool shell = e.overrides.developer_shell.value_or(true);
  auto cfg = GooseConfig::from_inputs(e.config_profile, std::move(ov), recipe, shell);
  if (!cfg) return U(cfg.error().to_string());
  for (const auto& [name, tools] : e.overrides.tool_filters) {
    if (name == "skills") continue;
    auto allowed = filterable_tools(name);
    if (!allowed) return U("tool filtering unavailable for " + name);
    const bool enabled = holds(cfg->launch.builtins, name);
    // An empty filter is refused only for an enabled extension. The loop refuses unknown names and
    // repeats: for {"edit", "edit"} the second search looks at the elements before index 1, finds
    // "edit" and marks the filter bad.
    bool bad = enabled && tools.empty();
    for (std::size_t i = 0; i < tools.size() && !bad; ++i) {
      bad = std::find(allowed->begin(), allowed->end(), tools[i]) == allowed->end() ||
            std::find(tools.begin(), tools.begin() + i, tools[i]) != tools.begin() + i;
    }
    if (bad) return U("invalid tool filter for " + name);
    // Filters of a disabled extension are checked but not applied, since its entry may be absent
    // from the text and apply_tool_filter would then fail.
    if (!enabled) continue;
    auto list = tools;
    // Added after the check, because a user's filter may not name "shell" itself. Without it, any
    // developer filter would also take the shell away.
    if (name == "developer" && shell) list.push_back("shell");
    auto text = apply_tool_filter(cfg->config, name, list);
    if (!text) return U(text.error());
    cfg->config = std::move(*text);
  }
  return std::move(*cfg);
}

Result<ControlValues> values(const SettingsEnvelope& e) {
  auto cfg = resolve(e);
  if (!cfg) return std::unexpected(cfg.error());
  const std::string& route = route_in_force(e);
  auto env_list = cfg->environment(route, {});
  if (!env_list) return std::unexpected(env_list.error().to_string());
  std::map<std::string, std::string> env(env_list->begin(), env_list->end());
  ControlValues v;
  v.route = route;
  v.model_by_route = e.default_models;
  // Overrides are laid over the defaults, so each route shows the model that would be used if it
  // were chosen.
  for (const auto& [k, m] : e.overrides.model_by_route) v.model_by_route[k] = m;
  std::uint32_t* targets[] = {&v.max_turns, &v.context_limit, &v.subagent_turns};
  // All three limits must be present in the environment at this point. An envelope that resolves
  // can still fail here with "missing" if one was set by neither an identity, an override nor the
  // configuration.
  for (std::size_t i = 0; i < 3; ++i) {
    auto c = required_control(env, kControls[i].variable);
    if (!c) return std::unexpected(c.error());
    *targets[i] = *c;
  }
  // Reports what the built configuration enables, not what was asked for, so extensions that are
  // on without an override show up too.
  for (auto n : kControllableExtensions)
    v.extensions[std::string(n)] = holds(cfg->launch.builtins, n);
  v.tool_filters = e.overrides.tool_filters;
  v.developer_shell = e.overrides.developer_shell.value_or(true);
  v.may_delegate = e.overrides.may_delegate.value_or(false);
  v.scheduler = cfg->launch.enable_scheduler;
  v.code_execution = holds(cfg->launch.builtins, "code_execution");
  return v;
}

// The kind follows from what the envelope holds: no recipe is "default", a recipe alone is
// "custom", and a recipe with an identity is "named". Resolving first means the identity has been
// checked against its recipe before it is shown.
Result<AgentChoice> choice(const SettingsEnvelope& e) {
  auto cfg = resolve(e);
  if (!cfg) return std::unexpected(cfg.error());
  if (!e.recipe_json) return AgentChoice{"default", std::nullopt, "Default", cfg->prompt};
  auto r = base::json::parse(*e.recipe_json);
  if (!r) return std::unexpected(r.error().to_string());
  std::string instructions;
  if (r->is_object() && r->contains("instructions") && (*r)["instructions"].is_string())
    instructions = (*r)["instructions"].get<std::string>();
  if (!e.identity) return AgentChoice{"custom", std::nullopt, "Custom", std::move(instructions)};
  return AgentChoice{"named", e.identity, e.identity->id == "vexa" ? "Vexa" : e.identity->id,
                     std::move(instructions)};
}

Result<std::map<std::string, std::optional<Value>>> session_extensions(const SettingsEnvelope& e) {
  auto cfg = resolve(e);
  if (!cfg) return std::unexpected(cfg.error());
  std::vector<std::string> names(kControllableExtensions.begin(), kControllableExtensions.end());
  names.push_back("scheduler");
  names.push_back("code_execution");
  const bool shell = e.overrides.developer_shell.value_or(true);
  std::map<std::string, std::optional<Value>> out;
  for (const auto& n : names) {
    // The scheduler can also be switched on by its own launch flag, without being listed among the
    // builtins.
    bool on = holds(cfg->launch.builtins, n) || (n == "scheduler" && cfg->launch.enable_scheduler);
    if (!on) {
      // A disabled extension keeps its key with an empty value, so the caller can tell "off" from
      // "not known".
      out[n] = std::nullopt;
      continue;
    }
    std::optional<std::vector<std::string>> tools;
    if (auto it = e.overrides.tool_filters.find(n); it != e.overrides.tool_filters.end())
      tools = it->second;
    // With the shell on, a filter gains "shell", and no filter means no tool list at all. With the
    // shell off, a filter is used as it stands, and a missing one is replaced by the other four
    // tools, because leaving the list out would not exclude the shell. The four must match
    // filterable_tools.
    if (n == "developer") {
      if (shell && tools) tools->push_back("shell");
      if (!shell && !tools) tools = std::vector<std::string>{"write", "edit", "tree", "read_image"};
    }
    Value entry = Value::object();
    entry["type"] =
        (n == "developer" || n == "computercontroller" || n == "memory") ? "builtin" : "platform";
    entry["name"] = n == "extensionmanager" ? "Extension Manager" : n;
    entry["bundled"] = true;
    if (tools) entry["available_tools"] = *tools;
    out[n] = std::move(entry);
  }
  return out;
}

// ---- storage (read side) -------------------------------------------------------------------

namespace {

Result<void> check_dir_and_parent(const fs::path& dir) {
  // lstat does not follow links, so a linked directory is refused as not being one. An absent path
  // is fine: the file read that follows then simply finds nothing.
  for (const fs::path& p : {dir, dir.parent_path()}) {
    if (p.empty()) continue;
    auto st = lstat_path(p);
    if (st.absent()) continue;
    if (!st.exists()) return std::unexpected(base::files::os_error_text(st.err));
    if (!S_ISDIR(st.st.st_mode))
      return std::unexpected(std::string("metadata path is not a directory"));
  }
  return {};
}

}  // namespace

// Returns nothing when the file is absent and an error for anything unexpected: a link, a special
// file, too many bytes, or text that is not UTF-8. The callers depend on this difference, as a
// missing file often has a default but an unreadable one must not silently get it.
Result<std::optional<std::string>> read_settings_file(const fs::path& dir, std::string_view name,
                                                      std::size_t limit) {
  if (auto c = check_dir_and_parent(dir); !c) return std::unexpected(c.error());
  const std::string n(name);
  const fs::path p = dir / n;
  auto st = lstat_path(p);
  if (st.absent()) return std::optional<std::string>{};
  if (!st.exists()) return std::unexpected(base::files::os_error_text(st.err));
  if (!S_ISREG(st.st.st_mode)) return std::unexpected(n + " is not a regular file");
  auto fd = open_read_nofollow(p);
  if (!fd) return std::unexpected(base::files::os_error_text(fd.error()));
  // The type is tested again on the open descriptor, because the path could have been replaced
  // between lstat and open.
  auto fst = fstat_fd(fd->get());
  if (!fst) return std::unexpected(base::files::os_error_text(fst.error()));
  if (!S_ISREG(fst->st_mode)) return std::unexpected(n + " is not a regular file");
  // One byte more than allowed is requested, so that a file of exactly the limit can be told from
  // a longer one. For a 256-byte marker, 256 bytes pass and 257 are refused.
  auto bytes = read_at_most(fd->get(), limit + 1);
  if (!bytes) return std::unexpected(base::files::os_error_text(bytes.error()));
  if (bytes->size() > limit)
    return std::unexpected(n + " exceeds " + std::to_string(limit) + " bytes");
  if (auto bad = base::text::first_invalid_utf8(*bytes); bad < bytes->size())
    return std::unexpected("invalid utf-8 sequence from index " + std::to_string(bad));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_settings_marker(const fs::path& dir,
                                                        std::string_view name) {
  auto r = read_settings_file(dir, name, 256);
  if (!r || !*r) return r;
  // A file holding only whitespace becomes an empty string, which still counts as present. An
  // empty routing-mode, for example, gets past the missing test in read and is refused by resolve
  // as an unsupported route.
  return std::optional<std::string>(std::string(base::text::trim_ascii(**r)));
}

Result<std::optional<SettingsEnvelope>> read_optional(const fs::path& dir) {
  auto text = read_settings_file(dir, "agent-selection.json", kSettingsLimit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<SettingsEnvelope>{};
  auto env = base::json::read<SettingsEnvelope>(**text);
  if (!env) return std::unexpected(env.error().to_string());
  if (env->schema_version != 1)
    return std::unexpected(std::string("unsupported agent settings schema"));
  // Resolved only for its checks; the configuration is discarded, so a caller never receives an
  // envelope that cannot be resolved.
  if (auto r = resolve(*env); !r) return std::unexpected(r.error());
  return std::optional<SettingsEnvelope>(std::move(*env));
}

Result<SettingsEnvelope> read(const fs::path& dir) {
  auto stored = read_optional(dir);
  if (!stored) return std::unexpected(stored.error());
  // A saved envelope replaces the separate files completely; they are not merged. One that is
  // present but invalid has already returned an error above, so it does not fall back to them.
  if (*stored) return std::move(**stored);

  SettingsEnvelope e;
  auto recipe = read_settings_file(dir, "recipe.json", goose_config::kRecipeLimit);
  if (!recipe) return std::unexpected(recipe.error());
  if (*recipe) {
    // Only a byte-for-byte copy of the embedded recipe gets the named identity. Any edit, even in
    // whitespace, leaves it custom.
    if (**recipe == persona_recipe()) e.identity = vexa_identity();
    e.recipe_json = std::move(**recipe);
  }
  auto overlay = read_settings_file(dir, "profile-overlay.json", goose_config::kRecipeLimit);
  if (!overlay) return std::unexpected(overlay.error());
  if (*overlay) {
    auto v = base::json::parse(**overlay);
    if (!v) return std::unexpected(v.error().to_string());
    e.profile_overlay = std::move(*v);
  }
  auto route = read_settings_marker(dir, "routing-mode");
  if (!route) return std::unexpected(route.error());
  if (!*route) return std::unexpected(std::string("missing routing-mode"));
  e.default_route = **route;
  e.default_models = {{"omlx", "taluvo"}};
  auto model = read_settings_marker(dir, "inference-model");
  if (!model) return std::unexpected(model.error());
  // This replaces the "omlx" default when that is the route. With routing-mode "omlx" and no
  // inference-model the model is "taluvo", while "ollama" without one fails in resolve for lack of
  // a model.
  if (*model) e.default_models[e.default_route] = **model;
  // A missing marker leaves the override unset, which resolve reads as on. Any text other than
  // "on" or "off" is an error, not a default.
  auto shell = read_settings_marker(dir, "developer-shell");
  if (!shell) return std::unexpected(shell.error());
  if (*shell) {
    if (**shell == "on")
      e.overrides.developer_shell = true;
    else if (**shell == "off")
      e.overrides.developer_shell = false;
    else
      return std::unexpected(std::string("invalid developer-shell"));
  }
  auto delegate = read_settings_marker(dir, "may-delegate");
  if (!delegate) return std::unexpected(delegate.error());
  if (*delegate) {
    if (**delegate == "true")
      e.overrides.may_delegate = true;
    else if (**delegate == "false")
      e.overrides.may_delegate = false;
    else
      return std::unexpected(std::string("invalid may-delegate"));
  }
  auto ov = goose_config::decode_profile_overlay(e.profile_overlay);
  if (!ov) return std::unexpected(ov.error().to_string());
  // Limits and extension choices in the overlay are lifted into overrides, because resolve drops
  // them from the overlay and would otherwise lose them.
  for (const auto& c : kControls) {
    auto v = optional_control(ov->env, c.variable);
    if (!v) return std::unexpected(v.error());
    if (*v) e.overrides.*(c.override) = **v;
  }
  for (auto n : kControllableExtensions) {
    const std::string name(n);
    std::optional<bool> on;
    // Later tests win: the extensions entry first, then the add list, then the remove list. A name
    // in both lists ends up off, and one mentioned nowhere gets no override.
    if (auto it = ov->extensions.find(name); it != ov->extensions.end()) on = it->second.enabled;
    if (holds(ov->builtins.add, name)) on = true;
    if (holds(ov->builtins.remove, name)) on = false;
    if (on) e.overrides.extensions[name] = *on;
  }
  auto profile = read_settings_marker(dir, "config-profile");
  if (!profile) return std::unexpected(profile.error());
  e.config_profile = profile->value_or("taluvo");
  e.schema_version = 1;
  e.generation = 0;
  if (auto r = resolve(e); !r) return std::unexpected(r.error());
  return e;
}

Result<std::string> revision(const fs::path& dir) {
  // Names and their order are part of the hashed input, so adding, removing or moving one changes
  // the revision of every directory.
  static constexpr std::string_view names[] = {
      "agent-selection.json", "recipe.json",    "config-profile",  "profile-overlay.json",
      "agent-runtime",        "routing-mode",   "inference-model", "developer-shell",
      "may-delegate",         "config-package", "engine-type"};
  std::string input;
  for (auto n : names) {
    input += n;
    auto f = read_settings_file(dir, n, kSettingsLimit);
    if (!f) return std::unexpected(f.error());
    // The presence byte and the length keep different states from producing the same input: an
    // absent file adds one zero byte, while an empty one adds a 1 followed by a zero length of
    // eight bytes. The length also marks where the contents end and the next name begins.
    input.push_back(*f ? '\1' : '\0');
    if (*f) {
      append_le64(input, (*f)->size());
      input += **f;
    }
  }
  // The embedded recipe and the package marker are included, so the revision also changes when the
  // program's own data does, with the directory untouched.
  input += vexa_identity().sha256;
  input += goose_config::package_marker();
  return sha256_hex(input);
}

Result<std::string> inventory_revision(std::string_view rev,
                                       const std::map<std::string, std::vector<std::string>>& inv) {
  // The map iterates in key order, so the insertion order of extensions has no effect, but the
  // order of tools within each list does.
  return sha256_hex(std::string(rev) + base::json::write(inv));
}

// Hashes the serialized envelope, so two envelopes match only if they are written out identically.
// A change to how fields are written makes stored digests fail in read_active.
Result<std::string> launch_digest(const SettingsEnvelope& e) {
  auto text = base::json::try_write(e);
  if (!text) return std::unexpected(text.error().message);
  return sha256_hex(*text);
}

Result<std::optional<ActiveSettings>> read_active(const fs::path& dir) {
  auto text = read_settings_file(dir, "agent-active.json", kSettingsLimit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<ActiveSettings>{};
  auto a = base::json::read<ActiveSettings>(**text);
  if (!a) return std::unexpected(a.error().to_string());
  if (auto r = resolve(a->snapshot); !r) return std::unexpected(r.error());
  // The digest is taken from the parsed snapshot after writing it out again, not from the file's
  // bytes. Reformatting the file does no harm, but a changed value that still resolves is caught
  // here.
  auto d = launch_digest(a->snapshot);
  if (!d) return std::unexpected(d.error());
  if (*d != a->launch_digest)
    return std::unexpected(std::string("active settings digest mismatch"));
  return std::optional<ActiveSettings>(std::move(*a));
}

// Stores the snapshot together with its digest in the form read_active expects. The envelope is
// not resolved here, so an invalid one is written without complaint and refused only when it is
// read back.
Result<void> record_active(const fs::path& dir, const SettingsEnvelope& e) {
  auto d = launch_digest(e);
  if (!d) return std::unexpected(d.error());
  auto text = base::json::try_write(ActiveSettings{*d, e});
  if (!text) return std::unexpected(text.error().message);
  // Both the file and its directory are synced, so that the new contents and the rename can
  // outlast a crash once this returns success.
  TempWrite opt;
  opt.sync_file = true;
  opt.sync_dir = true;
  opt.prefix = ".agent-active.";
  auto w = write_via_temp(dir / "agent-active.json", *text, opt);
  if (!w) {
    // A failed rename gets its own prefix, since by then the data was written and only the final
    // replacement failed.
    if (w.error().step == TempWriteStep::rename)
      return std::unexpected("failed to persist temporary file: " +
                             base::files::os_error_text(w.error().err));
    return std::unexpected(base::files::os_error_text(w.error().err));
  }
  return {};
}

}  // namespace taluvo::core::agent_settings
