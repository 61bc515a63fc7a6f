/*
 * Turns TOML detection rules into compiled gates and uses them to tell an agent's state from a
 * screen snapshot. Text is first read into plain raw rules with every known key type-checked, then
 * each rule's gate is compiled recursively into lower-cased phrases and RE2 patterns. Evaluation
 * cuts the regions the rules name out of the snapshot and returns the matching rule with the
 * highest priority. The bundled manifests go through the same compile step once, on first use, and
 * stay in a process-wide table indexed by program. Errors travel as strings inside std::expected,
 * with the key path and, where known, the source position.
 */
#include "taluvo/agent_detect/manifest.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <limits>
#include <optional>

#include "builtin_manifests.hpp"
#include "manifest_impl.hpp"
#include "pattern.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "utf8.hpp"

namespace taluvo::agent_detect {
namespace {

// ---- Reading: TOML to plain rules (every type and name checked before anything compiles).

struct RawGate {
  // `none` holds the gates written under the key `not`, which is a reserved word in C++.
  std::vector<RawGate> all, any, none;
  std::vector<std::string> contains, regex, line_regex;
};

// The initial values stand for keys a rule leaves out. Only `id` has no usable default, so
// read_rule insists on it.
struct RawRule {
  std::string id;
  DetectedAgentState state = DetectedAgentState::unknown;
  std::int32_t priority = 0;
  std::string region{default_region()};
  bool skip_state_update = false;
  RawGate gate;
};

using ReadResult = std::expected<void, std::string>;

// Starts with a space so that messages can append it directly, and is empty for a node that
// carries no source position.
std::string at(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view path) {
  return fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(node), expected,
                     path, at(node));
}

// Stops at the first item that is no string. `out` may then hold the earlier items, which does no
// harm because a failed read discards the whole rule.
ReadResult read_strings(const toml::node& node, std::string_view path,
                        std::vector<std::string>& out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence of strings", path));
  for (const toml::node& item : *array) {
    const auto* s = item.as_string();
    if (s == nullptr) return std::unexpected(invalid_type(item, "a string", path));
    out.push_back(s->get());
  }
  return {};
}

// Declared ahead because gates nest: a key may hold sub-gates, whose tables are read key by key
// through this function again.
ReadResult read_gate_key(std::string_view key, const toml::node& node, const std::string& path,
                         RawGate& gate);

// Extends the path with each key, so an error deep inside a rule can name its place, as in
// `rules[2].any[0].contains`.
ReadResult read_gate_table(const toml::table& table, const std::string& path, RawGate& gate) {
  for (const auto& [key, node] : table) {
    if (auto r = read_gate_key(key.str(), node, path + "." + std::string(key.str()), gate); !r) {
      return r;
    }
  }
  return {};
}

ReadResult read_sub_gates(const toml::node& node, const std::string& path,
                          std::vector<RawGate>& out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence of gates", path));
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& item = *array->get(i);
    const toml::table* table = item.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(item, "a gate table", path));
    RawGate sub;
    // Only a fully read gate is appended below; a failure inside it ends the whole read.
    if (auto r = read_gate_table(*table, fmt::format("{}[{}]", path, i), sub); !r) return r;
    out.push_back(std::move(sub));
  }
  return {};
}

// Keys a gate does not know are ignored.
ReadResult read_gate_key(std::string_view key, const toml::node& node, const std::string& path,
                         RawGate& gate) {
  if (key == "all") return read_sub_gates(node, path, gate.all);
  if (key == "any") return read_sub_gates(node, path, gate.any);
  if (key == "not") return read_sub_gates(node, path, gate.none);
  if (key == "contains") return read_strings(node, path, gate.contains);
  if (key == "regex") return read_strings(node, path, gate.regex);
  if (key == "line_regex") return read_strings(node, path, gate.line_regex);
  return {};
}

// Keys that belong to the rule itself are taken here and the rest go to read_gate_key, so a rule's
// top level doubles as its outermost gate. A key neither of them knows is ignored: a misspelt
// `priority` raises no error and leaves the priority at 0.
ReadResult read_rule(const toml::table& table, const std::string& path, RawRule& rule) {
  bool have_id = false;
  for (const auto& [key_node, node] : table) {
    const std::string_view key = key_node.str();
    const std::string key_path = path + "." + std::string(key);
    if (key == "id") {
      const auto* s = node.as_string();
      if (s == nullptr) return std::unexpected(invalid_type(node, "a string", key_path));
      rule.id = s->get();
      have_id = true;
    } else if (key == "state") {
      const auto* s = node.as_string();
      if (s == nullptr) return std::unexpected(invalid_type(node, "a state name", key_path));
      auto state = parse_state(s->get());
      if (!state) {
        return std::unexpected(fmt::format("{} for key `{}`{}", state.error(), key_path, at(node)));
      }
      rule.state = *state;
    } else if (key == "priority") {
      const auto* n = node.as_integer();
      if (n == nullptr) {
        return std::unexpected(invalid_type(node, "a signed 32-bit integer", key_path));
      }
      // TOML integers have 64 bits. The range is checked before the cast because 2147483648, for
      // instance, does not fit and would come out as a different number.
      const std::int64_t v = n->get();
      if (v < std::numeric_limits<std::int32_t>::min() ||
          v > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(fmt::format(
            "invalid value: integer `{}`, expected a signed 32-bit integer for key `{}`{}", v,
            key_path, at(node)));
      }
      rule.priority = static_cast<std::int32_t>(v);
    } else if (key == "region") {
      const auto* s = node.as_string();
      if (s == nullptr) return std::unexpected(invalid_type(node, "a string", key_path));
      rule.region = s->get();
    } else if (key == "skip_state_update") {
      const auto* b = node.as_boolean();
      if (b == nullptr) return std::unexpected(invalid_type(node, "a boolean", key_path));
      rule.skip_state_update = b->get();
    } else if (auto r = read_gate_key(key, node, key_path, rule.gate); !r) {
      return r;
    }
  }
  // Checks that the key was present, not that it has content: an empty `id` string is accepted.
  if (!have_id)
    return std::unexpected(fmt::format("missing field `id` in `{}`{}", path, at(table)));
  return {};
}

std::expected<std::vector<RawRule>, std::string> read_manifest(std::string_view text) {
  toml::table doc;
  // toml++ reports syntax errors by throwing here. parse_error derives from std::exception, so it
  // has to be caught first or its position would be lost.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(),
                                       e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::vector<RawRule> rules;
  const toml::node* node = doc.get("rules");
  // A document without `rules` is valid and gives an empty list, whereas a `rules` that is no
  // array is an error.
  if (node == nullptr) return rules;
  const toml::array* array = node->as_array();
  if (array == nullptr) return std::unexpected(invalid_type(*node, "a sequence of rules", "rules"));
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& item = *array->get(i);
    const toml::table* table = item.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(item, "a rule table", "rules"));
    RawRule rule;
    if (auto r = read_rule(*table, fmt::format("rules[{}]", i), rule); !r) {
      return std::unexpected(r.error());
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// ---- Compiling: depth first, all / any / not before the gate's own phrases and patterns.

std::expected<void, DetectError> compile_gate(const RawGate& raw, CompiledGate& out) {
  // Recurses into compile_gate for each nested gate. The first failure is passed up unchanged and
  // leaves `out` partly filled, so callers must drop it.
  const auto subs = [](const std::vector<RawGate>& from,
                       std::vector<CompiledGate>& to) -> std::expected<void, DetectError> {
    for (const RawGate& g : from) {
      CompiledGate compiled;
      if (auto r = compile_gate(g, compiled); !r) return r;
      to.push_back(std::move(compiled));
    }
    return {};
  };
  const auto patterns =
      [](const std::vector<std::string>& from,
         std::vector<std::unique_ptr<const RE2>>& to) -> std::expected<void, DetectError> {
    for (const std::string& p : from) {
      // Patterns are compiled as written, without lower-casing; they later run against the
      // original text of the region.
      auto re = compile_pattern(p);
      if (!re) return std::unexpected(DetectError{re.error()});
      to.push_back(std::move(*re));
    }
    return {};
  };
  if (auto r = subs(raw.all, out.all); !r) return r;
  if (auto r = subs(raw.any, out.any); !r) return r;
  if (auto r = subs(raw.none, out.none); !r) return r;
  // Phrases are lower-cased to match the lower-cased region text, which makes `contains` ignore
  // case. A phrase left in mixed case could never be found there.
  for (const std::string& s : raw.contains) out.contains.push_back(base::text::to_lower(s));
  if (auto r = patterns(raw.regex, out.regex); !r) return r;
  return patterns(raw.line_regex, out.line_regex);
}

// ---- Evaluation.

// One region of the snapshot, with its lower-cased copy and (on demand) its lines.
struct Region {
  std::string_view name;
  std::string_view text;
  // Searched only by `contains`; the patterns and the line views work on `text`.
  std::string lower;
  std::optional<std::vector<std::string_view>> lines;

  // Splits on the first call and keeps the result, so regions without a `line_regex` rule never
  // pay for it. The views point into the snapshot's text and not into this object, so they stay
  // valid when the Region is moved.
  const std::vector<std::string_view>& line_views() {
    if (!lines) {
      lines.emplace();
      for (const auto& span : utf8::line_spans(text)) {
        lines->push_back(text.substr(span.start, span.end - span.start));
      }
    }
    return *lines;
  }
};

// Every kind of condition present must hold, and the first that fails ends the check. A gate
// without conditions matches any text, even an empty region. Nested gates are tested against the
// same region as their parent.
bool matches(const CompiledGate& gate, Region& region) {
  for (const std::string& phrase : gate.contains) {
    if (region.lower.find(phrase) == std::string::npos) return false;
  }
  const re2::StringPiece text(region.text.data(), region.text.size());
  for (const auto& re : gate.regex) {
    if (!RE2::PartialMatch(text, *re)) return false;
  }
  // Each pattern needs some line that matches it, but different patterns may be met by different
  // lines.
  for (const auto& re : gate.line_regex) {
    bool any_line = false;
    for (std::string_view line : region.line_views()) {
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re)) {
        any_line = true;
        break;
      }
    }
    if (!any_line) return false;
  }
  for (const CompiledGate& sub : gate.all) {
    if (!matches(sub, region)) return false;
  }
  // An empty `any` counts as absent. Without this test a gate that has no alternatives could never
  // match.
  if (!gate.any.empty()) {
    bool one = false;
    for (const CompiledGate& sub : gate.any) {
      if (matches(sub, region)) {
        one = true;
        break;
      }
    }
    if (!one) return false;
  }
  // One matching sub-gate is enough to reject. An empty gate listed here matches everything and so
  // rejects every region.
  for (const CompiledGate& sub : gate.none) {
    if (matches(sub, region)) return false;
  }
  return true;
}

// ---- The built-in registry.

struct Entry {
  // Tells a program with no bundled manifest (false) from one whose manifest failed to compile
  // (true, with `manifest` empty and `error` set).
  bool present = false;
  std::optional<CompiledManifest> manifest;
  std::string error;
};

std::array<Entry, kAllPrograms.size()> build_registry() {
  std::array<Entry, kAllPrograms.size()> entries;
  for (TerminalProgram program : kAllPrograms) {
    const auto text = builtin_manifest_text(program);
    if (!text) continue;
    // Entries are placed by enum value, and detect() looks them up the same way, so the values in
    // kAllPrograms must stay below its size.
    Entry& entry = entries[static_cast<std::size_t>(program)];
    entry.present = true;
    auto compiled = compile_manifest(*text);
    if (compiled) {
      entry.manifest = std::move(*compiled);
    } else {
      // The failure is stored rather than raised, so one bad manifest leaves the other programs'
      // entries usable.
      entry.error = std::move(compiled.error());
    }
  }
  return entries;
}

// Process-wide, built once on first use and read-only afterwards.
const std::array<Entry, kAllPrograms.size()>& registry() {
  // The language guarantees a single initialisation of a local static even when several threads
  // arrive at once; the later reads need no lock.
  static const auto entries = build_registry();
  return entries;
}

}  // namespace

std::string DetectError::to_string() const {
  return "invalid detection manifest: " + message;
}

std::size_t CompiledManifest::rule_count() const noexcept {
  return impl_->rules.size();
}

// All or nothing: one bad rule fails the whole manifest. Rules keep their order in the text, which
// decides between equal priorities in detect().
std::expected<CompiledManifest, std::string> compile_manifest(std::string_view toml_text) {
  auto raw = read_manifest(toml_text);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto impl = std::make_shared<CompiledManifest::Impl>();
  impl->rules.reserve(raw->size());
  // Turns exceptions thrown while building rules into the same string error that callers already
  // handle.
  try {
    for (const RawRule& r : *raw) {
      CompiledRule rule;
      rule.id = r.id;
      rule.region = r.region;
      rule.priority = r.priority;
      rule.state = r.state;
      rule.skip_state_update = r.skip_state_update;
      if (auto c = compile_gate(r.gate, rule.gate); !c) {
        // Both prefixes end up in the message, as in "rule busy could not be compiled: invalid
        // detection manifest: " followed by the pattern's error.
        return std::unexpected("rule " + r.id + " could not be compiled: " + c.error().to_string());
      }
      impl->rules.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return CompiledManifest(std::move(impl));
}

Detection detect(const CompiledManifest& manifest, const ScreenSnapshot& snapshot) {
  // Rules share regions (most read the whole screen), so each region is cut and lower-cased
  // once per evaluation.
  std::vector<Region> regions;
  regions.reserve(8);
  // The returned reference holds only until a call adds another region, since the vector may then
  // reallocate. detect() finishes each match before asking for the next region. The views inside
  // borrow from the manifest and the snapshot, which outlive this call.
  const auto region_for = [&](std::string_view name) -> Region& {
    for (Region& r : regions) {
      if (r.name == name) return r;
    }
    Region r;
    r.name = name;
    r.text = extract_region(snapshot, name);
    r.lower = base::text::to_lower(r.text);
    return regions.emplace_back(std::move(r));
  };

  const CompiledRule* best = nullptr;
  for (const CompiledRule& rule : manifest.impl().rules) {
    // Skips rules that can no longer win, before their region is cut. With matching rules of
    // priority 10, 20 and 20 in that order, the second replaces the first and the third is not
    // evaluated: on a tie the earlier rule stays.
    if (best != nullptr && best->priority >= rule.priority) continue;
    if (matches(rule.gate, region_for(rule.region))) best = &rule;
  }
  // Having rules but no match is read as idle, with no rule id. It is a result in its own right,
  // apart from the default Detection returned when there is no usable manifest.
  if (best == nullptr) return Detection{std::nullopt, false, DetectedAgentState::idle};
  return Detection{best->id, best->skip_state_update, best->state};
}

Detection detect(TerminalProgram program, const ScreenSnapshot& snapshot) {
  const Entry& entry = registry()[static_cast<std::size_t>(program)];
  if (!entry.present) return Detection{};
  if (!entry.manifest) {
    // Logged on each call, because the registry keeps the error and never retries the compilation.
    base::log::error("agent_detect::manifest", "bundled {} detection manifest is invalid: {}",
                     short_name(program), entry.error);
    return Detection{};
  }
  return detect(*entry.manifest, snapshot);
}

std::optional<std::string_view> builtin_manifest_text(TerminalProgram program) noexcept {
  // There is no default label, so compilers can warn when a new program is missing here. The
  // return after the switch covers values outside the enumerators.
  switch (program) {
    case TerminalProgram::claude_code:
      return builtin::claude;
    case TerminalProgram::codex:
      return builtin::codex;
    case TerminalProgram::antigravity:
      return builtin::agy;
    case TerminalProgram::copilot:
      return builtin::copilot;
    case TerminalProgram::goose:
      // With no text, build_registry leaves the entry absent and detect() returns a default
      // Detection without logging.
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace taluvo::agent_detect
