/*
 * Works out the edits that add or remove one MCP server entry, keyed taluvo, in the config files
 * of five client programs, and writes them on request. The plan functions read the current file,
 * choose the JSON, YAML or TOML editor for the client and return a ConfigChange without writing;
 * apply takes that change and puts it on disk, so it comes second. Failures travel as ClientError
 * values inside ClientResult. JSON is parsed and dumped again, whereas YAML and TOML are edited as
 * text and the result is parsed once more before it is accepted. is_connected only reads the files
 * and folds errors into false.
 */
#include "taluvo/core/settings/mcp_clients.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "detail.hpp"
#include "lines.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/core/settings/toml_edit.hpp"
#include "taluvo/core/settings/yaml_document.hpp"

namespace taluvo::core::mcp_clients {

namespace fs = std::filesystem;
using base::json::Value;
using K = ClientError::Kind;
using namespace settings_detail;

// client_from_id finds a client by comparing against these strings, so each must stay distinct. A
// value outside the enum gives an empty view.
std::string_view client_id(McpClient c) noexcept {
  switch (c) {
    case McpClient::ClaudeCode:
      return "claude-code";
    case McpClient::Codex:
      return "codex";
    case McpClient::Antigravity:
      return "antigravity";
    case McpClient::Goose:
      return "goose";
    case McpClient::Cursor:
      return "cursor";
  }
  return "";
}

std::string_view client_display_name(McpClient c) noexcept {
  switch (c) {
    case McpClient::ClaudeCode:
      return "Claude Code";
    case McpClient::Codex:
      return "Codex";
    case McpClient::Antigravity:
      return "Antigravity";
    case McpClient::Goose:
      return "goose";
    case McpClient::Cursor:
      return "Cursor";
  }
  return "";
}

std::optional<McpClient> client_from_id(std::string_view id) noexcept {
  // This list is kept by hand beside the switches: a client missing here would have an id that
  // never converts back. The comparison is exact, so "Codex" with a capital gives no client.
  for (auto c : {McpClient::ClaudeCode, McpClient::Codex, McpClient::Antigravity, McpClient::Goose,
                 McpClient::Cursor})
    if (client_id(c) == id) return c;
  return std::nullopt;
}

fs::path config_path(McpClient c, const fs::path& h) {
  switch (c) {
    case McpClient::ClaudeCode:
      return h / ".claude.json";
    case McpClient::Codex:
      return h / ".codex" / "config.toml";
    case McpClient::Antigravity:
      return h / ".gemini" / "config" / "mcp_config.json";
    case McpClient::Goose:
      return h / ".config" / "goose" / "config.yaml";
    case McpClient::Cursor:
      return h / ".cursor" / "mcp.json";
  }
  // A value outside the enum yields the home folder itself. read_current sees no regular file
  // there, so planning ends in NotFound.
  return h;
}

namespace {

// Counts documents without building them.
class NoEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// yaml-cpp's LoadAll never ends on a stray ',' after the first document, as in "[a],": it
// keeps finding empty documents, so at most two are looked for here.
std::optional<YAML::Node> load_yaml(const std::string& text) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    // The parser needs a handler, and this one drops its events, since only the number of
    // documents matters here.
    NoEvents events;
    // Exactly one document is accepted: the first call must find one and the second must not. An
    // empty text therefore gives none, and so does a file with two documents separated by "---".
    if (!parser.HandleNextDocument(events) || parser.HandleNextDocument(events))
      return std::nullopt;
    return YAML::Load(text);
  } catch (...) {
    // yaml-cpp reports malformed text by throwing. Turning that into none lets callers treat
    // unreadable and multi-document input alike.
    return std::nullopt;
  }
}

namespace {

enum class Format { Json, Yaml, Toml };
// JSON is the fallback, so a client added to the enum is edited as JSON unless it is named here.
Format format_of(McpClient c) {
  if (c == McpClient::Codex) return Format::Toml;
  if (c == McpClient::Goose) return Format::Yaml;
  return Format::Json;
}

// The wording of what completes the sentence, so callers can pass more than a format name: "TOML
// with an mcp_servers table" ends up as "config is not valid TOML with an mcp_servers table".
ClientError invalid(const fs::path& p, std::string_view what) {
  return {K::InvalidConfig, p.string() + " config is not valid " + std::string(what)};
}

// The values all three formats write into the entry. Without agent_name the TALUVO_AGENT_NAME
// variable is left out altogether, not written empty.
struct Inputs {
  std::string script, data_dir, url;
  std::optional<std::string> agent_name;
};

// None: the file does not exist as a regular file.
ClientResult<std::optional<std::string>> read_current(const fs::path& p) {
  std::error_code ec;
  // The error code overload does not throw. A directory, a dangling link or a path that cannot be
  // examined gives false and so counts as absent, while a link to a regular file is followed and
  // read.
  if (!fs::is_regular_file(p, ec)) return std::optional<std::string>{};
  auto text = base::files::read_file(p);
  if (!text)
    return std::unexpected(
        ClientError(K::ReadFailed, "failed to read " + p.string() + ": " + text.error().message()));
  // The file is read as text: bytes that are not UTF-8 fail the read rather than be edited.
  if (!base::text::is_valid_utf8(*text))
    return std::unexpected(ClientError(
        K::ReadFailed, "failed to read " + p.string() + ": stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

ClientError not_found(McpClient c, const fs::path& p) {
  return {K::NotFound, std::string(client_display_name(c)) + " config not found at " + p.string() +
                           "; is it installed?"};
}

// ---- JSON ----------------------------------------------------------------------------------

std::string json_text(const Value& doc) {
  return doc.dump(2) + "\n";
}

Value json_entry(McpClient c, const Inputs& in, std::uint16_t port) {
  Value e = build_taluvo_mcp_entry(port, in.script, in.data_dir);
  // With ordered keys the name lands after whatever env already holds; operator[] creates env if
  // the built entry has none.
  if (in.agent_name) e["env"]["TALUVO_AGENT_NAME"] = *in.agent_name;
  // Written explicitly, so it takes part in the comparison in json_connect: an entry the user has
  // disabled differs from this one, and connecting again rewrites it as enabled.
  if (c == McpClient::Antigravity) e["disabled"] = false;
  return e;
}

bool same_json(const Value& a, const Value& b) {
  // Member order does not matter here: compare as unordered values.
  return nlohmann::json(a) == nlohmann::json(b);
}

// Replaces the whole taluvo entry, so extra members a user put inside it do not survive a rewrite.
// Other servers and top-level members are carried over by the parsed document.
ClientResult<std::string> json_connect(const fs::path& p, std::string_view t, const Value& entry) {
  Value doc = Value::object();
  // Blank text stands for an empty object. This is also the path for a file that does not exist
  // yet, for which plan passes an empty string.
  if (!base::text::trim_ascii(t).empty()) {
    auto v = base::json::parse(t);
    if (!v || !v->is_object()) return std::unexpected(invalid(p, "JSON"));
    doc = std::move(*v);
  }
  // The root must be an object or the edit is refused, but an mcpServers member that is missing or
  // of another type is simply set to an empty object.
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object())
    doc["mcpServers"] = Value::object();
  Value& servers = doc["mcpServers"];
  // An equal entry returns the original text and not a fresh dump, so a file that is already
  // connected keeps its own spacing byte for byte.
  if (servers.contains("taluvo") && same_json(servers["taluvo"], entry)) return std::string(t);
  servers["taluvo"] = entry;  // an existing member keeps its place
  return json_text(doc);
}

ClientResult<std::string> json_disconnect(const fs::path& p, std::string_view t) {
  auto v = base::json::parse(t);
  if (!v || !v->is_object()) return std::unexpected(invalid(p, "JSON"));
  // The last server moves into the freed place; the others keep theirs.
  if (v->contains("mcpServers") && (*v)["mcpServers"].is_object()) {
    Value& servers = (*v)["mcpServers"];
    if (servers.contains("taluvo")) {
      // The object is rebuilt in order. With members a, taluvo, b, c the last key is c: a is kept,
      // c is put in place of taluvo, b is kept, and c is skipped when the loop reaches it, giving
      // a, c, b. When taluvo is itself last, nothing moves and the others stay in order.
      Value kept = Value::object();
      std::string last;
      for (auto it = servers.begin(); it != servers.end(); ++it) last = it.key();
      for (auto it = servers.begin(); it != servers.end(); ++it) {
        if (it.key() == "taluvo") {
          // Only the value is moved out. The key stays in servers, so the iteration goes on
          // undisturbed and later meets the emptied member, which the next branch passes over.
          if (last != "taluvo") kept[last] = std::move(servers[last]);
        } else if (it.key() != last) {
          kept[it.key()] = std::move(it.value());
        }
      }
      servers = std::move(kept);
    }
  }
  return json_text(*v);
}

// ---- YAML ----------------------------------------------------------------------------------

// Plain when YAML reads the text back as the same string; double-quoted otherwise (a path
// holding ": " or " #", or starting with an indicator, would corrupt the user's file).
std::string yaml_scalar(std::string_view s) {
  // The final test rejects a first character that YAML gives a meaning of its own. A Windows path
  // such as C:\work stays plain because its colon is not followed by a space, while "/srv/a: b"
  // gets quoted.
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' &&
               s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos &&
               !s.ends_with(':') &&
               std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) == std::string_view::npos;
  for (char c : s) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // Control characters become two-digit escapes, one hex digit for each half of the byte: a
      // line feed, 0x0A, gives hex[0] and hex[10], hence \x0A. Bytes from 0x80 up are copied as
      // they are, which leaves UTF-8 sequences whole.
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(hex[(c >> 4) & 0xF]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Builds the entry at a fixed layout of two spaces per level, starting one level deep. yaml_edit
// relies on every line having at least those two leading spaces, and edit_keeps_the_rest on the
// text being valid directly under an "extensions:" line.
std::string yaml_block(const Inputs& in) {
  std::string b =
      "  taluvo:\n    enabled: true\n    type: stdio\n    name: taluvo\n    cmd: node\n"
      "    args:\n";
  b += "      - " + yaml_scalar(in.script) + "\n";
  b += "    envs:\n";
  b += "      TALUVO_DIR: " + yaml_scalar(in.data_dir) + "\n";
  b += "      TALUVO_MCP_URL: " + yaml_scalar(in.url) + "\n";
  if (in.agent_name) b += "      TALUVO_AGENT_NAME: " + yaml_scalar(*in.agent_name) + "\n";
  b += "    env_keys: []\n    timeout: 300\n";
  return b;
}

bool blank(std::string_view line) {
  return base::text::trim_ascii(line).empty();
}

// Counts spaces only, since YAML does not allow tabs as indentation.
std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// A line that holds only a comment.
bool comment_only(std::string_view line) {
  return line.substr(indent_of(line)).starts_with('#');
}

// The key "taluvo" of a block mapping entry at the start of `rest`.
bool taluvo_key(std::string_view rest) {
  // Only the bare spelling is recognised. A quoted "taluvo" key is not found here, so a connect
  // would add a second entry; edit_keeps_the_rest then counts two entries with that key and
  // refuses the edit.
  if (!rest.starts_with("taluvo:")) return false;
  // Seven is the length of "taluvo:". The colon must be followed by white space or the end of the
  // line, because YAML reads "taluvo:x" as one plain scalar and not as a key.
  rest.remove_prefix(7);
  return rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
         rest.front() == '\n';
}

// Structural equality with a budget: anchors may make a small text a very large (or cyclic)
// tree, and such a file is refused rather than walked.
struct YamlCompare {
  // The count runs down over the life of the object. edit_keeps_the_rest uses one instance for the
  // whole document, so the limit covers all its comparisons together.
  std::size_t budget = 200000;

  bool same(const YAML::Node& a, const YAML::Node& b, int depth = 0) {
    // Running out of budget or going deeper than 200 levels reports a difference, which makes the
    // caller refuse the edit.
    if (budget == 0 || depth > 200) return false;
    --budget;
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return true;
      case YAML::NodeType::Scalar:
        // The tag is compared as well because yaml-cpp marks quoted and plain scalars differently:
        // 5 and "5" have the same text but are not the same value.
        return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
      case YAML::NodeType::Sequence: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
          if (!same(a[i], b[i], depth + 1)) return false;
        return a.Tag() == b.Tag();
      }
      case YAML::NodeType::Map: {
        if (a.size() != b.size()) return false;
        // Entries are paired by position, so the same keys in another order count as different.
        // The edits here never reorder anything, so a changed order means something went wrong.
        for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end(); ++i, ++j)
          if (!same(i->first, j->first, depth + 1) || !same(i->second, j->second, depth + 1))
            return false;
        return a.Tag() == b.Tag();
      }
    }
    return false;
  }
};

bool is_key(const YAML::Node& key, std::string_view name) {
  return key.IsScalar() && key.Scalar() == name;
}

// The mapping entries of `extensions` other than "taluvo", in order.
std::vector<std::pair<YAML::Node, YAML::Node>> other_extensions(const YAML::Node& ext) {
  std::vector<std::pair<YAML::Node, YAML::Node>> out;
  if (ext.IsMap())
    for (auto it = ext.begin(); it != ext.end(); ++it)
      if (!is_key(it->first, "taluvo")) out.emplace_back(it->first, it->second);
  return out;
}

// The edited text keeps every key of the original but extensions.taluvo, which is `block`'s
// entry after a connect and absent after a disconnect.
bool edit_keeps_the_rest(const std::string& before, const std::string& after,
                         const std::optional<std::string>& block) {
  const auto old_doc = load_yaml(before);
  const auto new_doc = load_yaml(after);
  if (!old_doc || !new_doc) return false;
  const YAML::Node& old_root = *old_doc;
  const YAML::Node& new_root = *new_doc;
  // Equal sizes let the loop below step both iterators together while testing only the first for
  // its end.
  if (!old_root.IsMap() || !new_root.IsMap() || old_root.size() != new_root.size()) return false;
  YamlCompare cmp;
  bool seen_extensions = false;
  for (auto i = old_root.begin(), j = new_root.begin(); i != old_root.end(); ++i, ++j) {
    if (!cmp.same(i->first, j->first)) return false;
    if (!is_key(i->first, "extensions")) {
      if (!cmp.same(i->second, j->second)) return false;
      continue;
    }
    if (seen_extensions) return false;  // two extensions keys: which one goose reads is unclear
    seen_extensions = true;
    // Copies: the iterators' pairs live only as long as the expression that reads them.
    const YAML::Node old_ext = i->second;
    const YAML::Node new_ext = j->second;
    // Null is allowed on both sides: "extensions:" with nothing under it is null before a first
    // connect, and becomes null again when a disconnect removes its only entry.
    if (!(old_ext.IsMap() || old_ext.IsNull()) || !(new_ext.IsMap() || new_ext.IsNull()))
      return false;
    // The taluvo entry is left out of both lists first, since it may be added, replaced or removed
    // and would otherwise shift the positions compared below.
    const auto old_rest = other_extensions(old_ext);
    const auto new_rest = other_extensions(new_ext);
    if (old_rest.size() != new_rest.size()) return false;
    for (std::size_t k = 0; k < old_rest.size(); ++k)
      if (!cmp.same(old_rest[k].first, new_rest[k].first) ||
          !cmp.same(old_rest[k].second, new_rest[k].second))
        return false;
    std::size_t entries = 0;
    YAML::Node ours;
    if (new_ext.IsMap())
      for (auto it = new_ext.begin(); it != new_ext.end(); ++it)
        if (is_key(it->first, "taluvo")) {
          ++entries;
          ours = it->second;
        }
    if (!block) {
      if (entries != 0) return false;
      continue;
    }
    // The block is parsed in its own two-space layout and compared with the entry found in the
    // edited file. This catches a shift to the file's indentation that changed the meaning of the
    // entry.
    auto wanted = load_yaml("extensions:\n" + *block);
    if (entries != 1 || !wanted || !cmp.same(ours, (*wanted)["extensions"]["taluvo"])) return false;
  }
  // A root without an extensions key fails, even if everything else is equal.
  return seen_extensions;
}

// Connect with a block, disconnect without. None: no edit, or none that could be made without
// changing anything but the entry (the result is parsed and compared with the original).
std::optional<std::string> yaml_edit(std::string_view t, const std::optional<std::string>& block) {
  // The edit works on lines and does not emit the parsed tree again, so the user's comments,
  // quoting and spacing outside the entry stay as they were.
  auto lines = split_lines(t);
  std::optional<std::size_t> ext;
  for (std::size_t i = 0; i < lines.size() && !ext; ++i) {
    auto c = line_content(lines[i]);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    // The key must start in the first column with nothing but white space after it. Forms such as
    // "extensions: {}" do not match, so no edit is attempted on them.
    if (c == "extensions:") ext = i;
  }
  if (!ext) return std::nullopt;
  // The block's entries sit at the indentation of its first line; an empty block takes two
  // spaces. A sequence under the key cannot take a named entry.
  std::size_t indent = 2;
  for (std::size_t i = *ext + 1; i < lines.size(); ++i) {
    const auto c = line_content(lines[i]);
    if (blank(c) || comment_only(c)) continue;
    const std::size_t n = indent_of(c);
    const auto rest = c.substr(n);
    if (rest == "-" || rest.starts_with("- ")) return std::nullopt;
    // A first content line at column zero belongs to the next top-level key or to the end of the
    // mapping, so the default of two is kept.
    if (n > 0) indent = n;
    break;
  }
  std::optional<std::size_t> entry;
  for (std::size_t i = *ext + 1; i < lines.size(); ++i) {
    const auto c = line_content(lines[i]);
    if (blank(c) || comment_only(c)) continue;
    const std::size_t n = indent_of(c);
    // A line indented less than the entries closes the extensions mapping. Without this stop, a
    // taluvo key in a later section could be taken for ours.
    if (n < indent) break;
    // Only the entries' own level counts; a deeper taluvo key is a setting inside some other
    // extension.
    if (n == indent && taluvo_key(c.substr(n))) {
      entry = i;
      break;
    }
  }
  std::string shifted;
  if (block) {
    // The block is written with two spaces per level; it moves to the file's indentation.
    for (const auto& line : split_lines(*block)) {
      // Two spaces are dropped from each line and the file's indentation is put in front. At an
      // indentation of 4, "  taluvo:" starts at column 4 and "    cmd: node" at column 6, so the
      // nesting inside the block is kept.
      shifted.append(indent, ' ');
      shifted += std::string_view(line).substr(2);
    }
  }
  if (entry) {
    // The entry runs over the following lines that are blank or indented deeper than its key. With
    // the key at 2, a "    cmd: node" line and a blank line after it belong to the entry, and "
    // other:" ends it.
    std::size_t end = *entry + 1;
    while (end < lines.size() &&
           (blank(lines[end]) || indent_of(line_content(lines[end])) > indent))
      ++end;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*entry),
                lines.begin() + static_cast<std::ptrdiff_t>(end));
    if (block) {
      if (*entry > 0 && !lines[*entry - 1].ends_with('\n')) lines[*entry - 1].push_back('\n');
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*entry), shifted);
    }
  } else {
    // A disconnect that finds no entry has nothing to edit and gives none. is_connected relies on
    // this to tell whether goose has the entry.
    if (!block) return std::nullopt;
    // A last line "extensions:" without line end gets one before the block.
    if (!lines[*ext].ends_with('\n')) lines[*ext].push_back('\n');
    // A new entry goes straight below the key, ahead of the existing ones, so the end of the
    // mapping need not be found.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*ext) + 1, shifted);
  }
  std::string out = join_lines(lines);
  // The line matching above knows little of YAML, for instance of multi-line strings that merely
  // look like keys. This check decides whether the edit stands.
  if (!edit_keeps_the_rest(std::string(t), out, block)) return std::nullopt;
  return out;
}

// ---- TOML ----------------------------------------------------------------------------------

std::optional<toml::table> parse_toml(std::string_view t) {
#if TOML_EXCEPTIONS
  // toml++ either throws or returns a result object, depending on how it is built. Both branches
  // reduce a syntax error to none.
  try {
    return toml::parse(t);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
#else
  auto r = toml::parse(t);
  if (!r) return std::nullopt;
  return std::move(r).table();
#endif
}

std::string toml_value_text(const toml::node& n);

// Keys come out in the sorted order of toml::table and not in the order of the file. An empty
// table becomes "{}".
std::string toml_inline_table(const toml::table& t) {
  if (t.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ", ";
    first = false;
    out += toml_edit::format_key(k.str()) + " = " + toml_value_text(v);
  }
  return out + " }";
}

// Turns a parsed node back into source text that fits on one line. Nested tables become inline
// tables whatever form they had in the file, and this function and toml_inline_table call each
// other for each level.
std::string toml_value_text(const toml::node& n) {
  if (auto s = n.as_string()) return toml_edit::quote_string(s->get());
  if (auto a = n.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i)
      out += (i ? ", " : "") + toml_value_text(*a->get(i));
    return out + "]";
  }
  if (auto t = n.as_table()) return toml_inline_table(*t);
  std::ostringstream os;
  // Strings, arrays and tables have returned by now, leaving numbers, booleans, dates and times to
  // toml++'s own output. The visitor is compiled for every node type, so the constexpr test keeps
  // the rest away from the stream.
  n.visit([&](const auto& v) {
    if constexpr (toml::is_value<decltype(v)>) os << v;
  });
  return os.str();
}

// Each field holds finished TOML source, quotes and brackets included, ready to stand after "key =
// ".
struct TomlEntry {
  std::string command, args, env, env_vars;
};

TomlEntry toml_entry(const Inputs& in) {
  using toml_edit::quote_string;
  TomlEntry e;
  e.command = quote_string("node");
  e.args = "[" + quote_string(in.script) + "]";
  e.env =
      "{ TALUVO_DIR = " + quote_string(in.data_dir) + ", TALUVO_MCP_URL = " + quote_string(in.url);
  if (in.agent_name) e.env += ", TALUVO_AGENT_NAME = " + quote_string(*in.agent_name);
  e.env += " }";
  e.env_vars = "[" + quote_string("KC_TERMINAL_ID") + "]";
  return e;
}

// Looks only at the four keys this code writes, so other settings in the table do not count as a
// difference.
bool toml_entry_matches(const toml::table& root, const Inputs& in) {
  auto t = root["mcp_servers"]["taluvo"].as_table();
  if (!t) return false;
  auto str_is = [](const toml::node* n, std::string_view v) {
    return n && n->is_string() && n->as_string()->get() == v;
  };
  auto one = [&](const toml::node* n, std::string_view v) {
    auto a = n ? n->as_array() : nullptr;
    return a && a->size() == 1 && str_is(a->get(0), v);
  };
  if (!str_is(t->get("command"), "node") || !one(t->get("args"), in.script) ||
      !one(t->get("env_vars"), "KC_TERMINAL_ID"))
    return false;
  auto env = t->get("env") ? t->get("env")->as_table() : nullptr;
  // The size must match exactly. An entry written with an agent name has three variables, so
  // connecting without a name expects two, finds a mismatch and rewrites env without the name.
  if (!env || env->size() != (in.agent_name ? 3u : 2u)) return false;
  return str_is(env->get("TALUVO_DIR"), in.data_dir) &&
         str_is(env->get("TALUVO_MCP_URL"), in.url) &&
         (!in.agent_name || str_is(env->get("TALUVO_AGENT_NAME"), *in.agent_name));
}

// Overwrites the four keys and leaves any others in the table alone, so settings the user added to
// the entry survive. env is replaced as a whole.
void set_taluvo_keys(toml::table& t, const Inputs& in) {
  t.insert_or_assign("command", "node");
  t.insert_or_assign("args", toml::array{in.script});
  toml::table env;
  env.insert_or_assign("TALUVO_DIR", in.data_dir);
  env.insert_or_assign("TALUVO_MCP_URL", in.url);
  if (in.agent_name) env.insert_or_assign("TALUVO_AGENT_NAME", *in.agent_name);
  env.is_inline(true);
  t.insert_or_assign("env", std::move(env));
  t.insert_or_assign("env_vars", toml::array{"KC_TERMINAL_ID"});
}

using toml_edit::Document;
using toml_edit::Item;
using toml_edit::KeyPath;

// Removes every header section whose path starts with `prefix`.
void erase_sections(Document& d, const KeyPath& prefix) {
  d.erase_sections_if([&](const Item& it) { return toml_edit::starts_with_path(it.key, prefix); });
}

// Removes the entries of a section whose key starts with `prefix`.
void erase_entries(Document& d, std::optional<std::size_t> header, const KeyPath& prefix) {
  // A header of none stands for the keys at the root of the file, which is why callers then pass
  // the full path beginning with mcp_servers.
  d.erase_if(d.section_begin(header), d.section_end(header), [&](const Item& it) {
    return it.kind == Item::Kind::KeyValue && toml_edit::starts_with_path(it.key, prefix);
  });
}

void trim_trailing_blank(Document& d) {
  auto& items = d.items();
  // Stops at a comment, since only blank trivia is dropped, and leaves at least one item in the
  // document.
  while (items.size() > 1 && items.back().kind == Item::Kind::Trivia &&
         base::text::trim_ascii(items.back().text).empty())
    items.pop_back();
}

// Gives the text to append so that one blank line stands before a new table: "a = 1" needs two
// line feeds, "a = 1" with its line end needs one, and a text already ending in a blank line, or a
// blank text, needs none.
std::string separated_prefix(std::string_view t) {
  if (base::text::trim_ascii(t).empty()) return "";
  if (t.ends_with("\n\n") || t.ends_with("\r\n\r\n")) return "";
  if (t.ends_with("\n")) return "\n";
  return "\n\n";
}

// The parsed tree in root tells which form the existing entry has, and the lexed document carries
// out the change in the text. The cases run from an inline mcp_servers, over an inline taluvo and
// a headed taluvo table, to a new table at the end.
ClientResult<std::string> toml_connect(const fs::path& p, std::string_view t, const Inputs& in) {
  auto root = parse_toml(t);
  if (!root) return std::unexpected(invalid(p, "TOML"));
  if (toml_entry_matches(*root, in)) return std::string(t);
  auto doc = Document::lex(t);
  if (!doc) return std::unexpected(invalid(p, "TOML"));
  const KeyPath ms_path{"mcp_servers"}, taluvo_path{"mcp_servers", "taluvo"};
  toml::node* ms = root->get("mcp_servers");
  if (ms && !ms->is_table()) return std::unexpected(invalid(p, "TOML with an mcp_servers table"));
  // TOML does not let a header extend an inline table, so the new entry must go inside the braces
  // and the whole value is written again.
  if (ms && ms->as_table()->is_inline()) {
    auto entry = doc->find_entry(std::nullopt, ms_path);
    if (!entry) return std::unexpected(invalid(p, "TOML with an mcp_servers table"));
    toml::table copy = *ms->as_table();
    toml::table taluvo;
    // Starting from the old table keeps the user's extra settings; an old value that is not a
    // table is dropped.
    if (auto* old = copy.get("taluvo"); old && old->is_table()) taluvo = *old->as_table();
    set_taluvo_keys(taluvo, in);
    copy.insert_or_assign("taluvo", std::move(taluvo));
    doc->set_value(*entry, toml_inline_table(copy));
    return doc->print();
  }
  const auto ms_header = doc->find_table(ms_path);
  toml::node* taluvo = ms ? ms->as_table()->get("taluvo") : nullptr;
  const TomlEntry e = toml_entry(in);
  if (taluvo && taluvo->is_table() && taluvo->as_table()->is_inline()) {
    // `taluvo = { ... }` in the [mcp_servers] section, or a dotted `mcp_servers.taluvo` entry.
    std::optional<std::size_t> entry;
    // The key is spelled relative to its section: plain taluvo below [mcp_servers], the full
    // dotted path at the root.
    if (ms_header) entry = doc->find_entry(ms_header, {"taluvo"});
    if (!entry) entry = doc->find_entry(std::nullopt, taluvo_path);
    if (entry) {
      toml::table copy = *taluvo->as_table();
      set_taluvo_keys(copy, in);
      doc->set_value(*entry, toml_inline_table(copy));
      return doc->print();
    }
  }
  if (taluvo && taluvo->is_table() && !taluvo->as_table()->is_inline()) {
    for (auto k : {"command", "args", "env", "env_vars"}) {
      // A section such as [mcp_servers.taluvo.env] would define env a second time next to the
      // inline env written below, which TOML rejects.
      erase_sections(*doc, {"mcp_servers", "taluvo", k});
    }
    // Looked up only after the sections above are gone, because removing items shifts the
    // positions behind them. If taluvo has no header of its own, control falls through to the new
    // table at the end.
    if (auto header = doc->find_table(taluvo_path)) {
      for (auto k : {"command", "args", "env", "env_vars"}) {
        // Dotted keys under one of ours (env.X = ...) go; the plain key is rewritten.
        doc->erase_if(doc->section_begin(header), doc->section_end(header), [&](const Item& it) {
          return it.kind == Item::Kind::KeyValue && it.key.size() > 1 && it.key[0] == k;
        });
      }
      const std::pair<const char*, const std::string*> keys[] = {
          {"command", &e.command}, {"args", &e.args}, {"env", &e.env}, {"env_vars", &e.env_vars}};
      for (const auto& [k, v] : keys) {
        // An existing key keeps its place and only its value changes; a missing one is added to
        // the section.
        if (auto entry = doc->find_entry(header, {k})) {
          doc->set_value(*entry, *v);
        } else {
          doc->append_entry(header, k, *v);
        }
      }
      return doc->print();
    }
  }
  // Missing, another value, or a table known only through its sub-tables: a new explicit table,
  // after every other table.
  if (ms_header) erase_entries(*doc, ms_header, {"taluvo"});
  // Remaining keys such as mcp_servers.taluvo.command would already define the table, and the
  // header appended below would then be a duplicate.
  erase_entries(*doc, std::nullopt, taluvo_path);
  std::string text = doc->print();
  text += separated_prefix(text);
  text += "[mcp_servers.taluvo]\ncommand = " + e.command + "\nargs = " + e.args +
          "\nenv = " + e.env + "\nenv_vars = " + e.env_vars + "\n";
  return text;
}

ClientResult<std::string> toml_disconnect(const fs::path& p, std::string_view t) {
  auto root = parse_toml(t);
  if (!root) return std::unexpected(invalid(p, "TOML"));
  toml::node* ms = root->get("mcp_servers");
  // Nothing to remove, so the text goes back unchanged.
  if (!ms || !ms->is_table() || !ms->as_table()->contains("taluvo")) return std::string(t);
  auto doc = Document::lex(t);
  if (!doc) return std::unexpected(invalid(p, "TOML"));
  const KeyPath ms_path{"mcp_servers"};
  // With taluvo as the only server the value becomes "{}"; the mcp_servers key itself stays.
  if (ms->as_table()->is_inline()) {
    auto entry = doc->find_entry(std::nullopt, ms_path);
    if (!entry) return std::unexpected(invalid(p, "TOML"));
    toml::table copy = *ms->as_table();
    copy.erase("taluvo");
    doc->set_value(*entry, toml_inline_table(copy));
    return doc->print();
  }
  const std::size_t before = doc->items().size();
  // Worked out before the removal, while the headers are still there. Walking backwards, the first
  // header met is the last section of the file.
  const bool last_section_ours = [&] {
    for (std::size_t i = doc->items().size(); i-- > 0;) {
      const Item& it = doc->items()[i];
      if (it.kind == Item::Kind::Table || it.kind == Item::Kind::ArrayTable)
        return toml_edit::starts_with_path(it.key, {"mcp_servers", "taluvo"});
    }
    return false;
  }();
  erase_sections(*doc, {"mcp_servers", "taluvo"});
  // The header is looked up after the sections are erased, since their removal moves the items
  // that follow.
  if (auto h = doc->find_table(ms_path)) erase_entries(*doc, h, {"taluvo"});
  erase_entries(*doc, std::nullopt, {"mcp_servers", "taluvo"});
  // When our section closed the file, the blank line toml_connect put before it is left dangling
  // and is trimmed. Otherwise the user's own trailing blank lines are not touched.
  if (last_section_ours && doc->items().size() != before) trim_trailing_blank(*doc);
  return doc->print();
}

// An edit whose text no longer parses (a table rewritten inline can nest deeper than the
// parser takes, where the original used dotted keys) is refused rather than written.
ClientResult<std::string> checked_toml(const fs::path& p, ClientResult<std::string> edited) {
  if (edited && !parse_toml(*edited)) return std::unexpected(invalid(p, "TOML"));
  return edited;
}

// ---- planning ------------------------------------------------------------------------------

Inputs make_inputs(const fs::path& s, const fs::path& d, std::uint16_t port,
                   const std::optional<std::string>& name) {
  return {s.string(), d.string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp", name};
}

// Common path of the four connect functions, which differ only in the agent name and in whether a
// missing file may be created. Nothing is written here.
ClientResult<ConfigChange> plan(McpClient c, const fs::path& home, const Inputs& in,
                                std::uint16_t port, bool creating) {
  const fs::path p = config_path(c, home);
  auto cur = read_current(p);
  if (!cur) return std::unexpected(cur.error());
  // Even when creation is asked for, it applies to Codex and Antigravity alone. The other clients
  // report NotFound when their file is missing.
  const bool may_create = creating && (c == McpClient::Codex || c == McpClient::Antigravity);
  if (!*cur && !may_create) return std::unexpected(not_found(c, p));
  const std::string t = cur->value_or("");
  ClientResult<std::string> after = std::string{};
  switch (format_of(c)) {
    case Format::Json:
      after = json_connect(p, t, json_entry(c, in, port));
      break;
    case Format::Toml:
      after = checked_toml(p, toml_connect(p, t, in));
      break;
    case Format::Yaml: {
      auto edited = yaml_edit(t, yaml_block(in));
      if (!edited) return std::unexpected(invalid(p, "YAML with an extensions: block"));
      after = std::move(*edited);
      break;
    }
  }
  if (!after) return std::unexpected(after.error());
  // The original is passed on as an optional, so a file that was absent stays distinct from one
  // that was empty.
  return ConfigChange{p, *cur, std::move(*after), c};
}

// No name is valid and means the entry carries none. The named functions call this first, so a bad
// name fails before any file is read.
ClientResult<void> check_name(const std::optional<std::string>& name) {
  if (!name) return {};
  if (auto v = validate_outside_session_name(*name); !v)
    return std::unexpected(
        ClientError(K::InvalidAgentName, "invalid agent name: \"" + *name + "\": " + v.error()));
  return {};
}

}  // namespace

ClientResult<ConfigChange> plan_connect(McpClient c, const fs::path& home, const fs::path& s,
                                        const fs::path& d, std::uint16_t port) {
  return plan(c, home, make_inputs(s, d, port, std::nullopt), port, false);
}

namespace create {
ClientResult<ConfigChange> plan_connect_creating(McpClient c, const fs::path& home,
                                                 const fs::path& s, const fs::path& d,
                                                 std::uint16_t port) {
  return plan(c, home, make_inputs(s, d, port, std::nullopt), port, true);
}
}  // namespace create

namespace outside {
ClientResult<ConfigChange> plan_connect_named(McpClient c, const fs::path& home, const fs::path& s,
                                              const fs::path& d, std::uint16_t port,
                                              const std::optional<std::string>& name) {
  if (auto v = check_name(name); !v) return std::unexpected(v.error());
  return plan(c, home, make_inputs(s, d, port, name), port, false);
}
ClientResult<ConfigChange> plan_connect_creating_named(McpClient c, const fs::path& home,
                                                       const fs::path& s, const fs::path& d,
                                                       std::uint16_t port,
                                                       const std::optional<std::string>& name) {
  if (auto v = check_name(name); !v) return std::unexpected(v.error());
  return plan(c, home, make_inputs(s, d, port, name), port, true);
}
}  // namespace outside

// A missing file is NotFound for every client here, since there is nothing to remove and no file
// is ever created.
ClientResult<ConfigChange> plan_disconnect(McpClient c, const fs::path& home) {
  const fs::path p = config_path(c, home);
  auto cur = read_current(p);
  if (!cur) return std::unexpected(cur.error());
  if (!*cur) return std::unexpected(not_found(c, p));
  const std::string& t = **cur;
  ClientResult<std::string> after = std::string{};
  switch (format_of(c)) {
    case Format::Json:
      after = json_disconnect(p, t);
      break;
    case Format::Toml:
      after = checked_toml(p, toml_disconnect(p, t));
      break;
    case Format::Yaml: {
      auto edited = yaml_edit(t, std::nullopt);
      if (!edited) return std::unexpected(invalid(p, "YAML with an extensions: block"));
      after = std::move(*edited);
      break;
    }
  }
  if (!after) return std::unexpected(after.error());
  return ConfigChange{p, t, std::move(*after), c};
}

ClientResult<void> apply(const ConfigChange& change) {
  if (change.is_noop()) return {};
  // Captures change by reference to name the path the user knows, even when the write goes to a
  // link's target.
  auto fail = [&](std::string text) {
    return std::unexpected(
        ClientError(K::WriteFailed, "failed to write " + change.path.string() + ": " + text));
  };
  // Many users keep these files as links into a dotfiles folder: write the file the link
  // points to and keep the link.
  fs::path target = change.path;
  std::error_code ec;
  if (fs::is_symlink(change.path, ec)) {
    target = fs::weakly_canonical(change.path, ec);
    if (ec) return fail(base::files::os_error_text(ec.value()));
  }
  // The folder may not exist yet when a config is being created, for example .codex in the home
  // folder.
  if (auto d = base::files::create_dir_all(target.parent_path()); !d)
    return fail(d.error().message());
  base::files::AtomicWriteOptions opt;
  // Octal: read and write for the owner, nothing for group and others.
  opt.mode = 0600;
  if (auto w = base::files::write_file_atomic(target, change.after, opt); !w)
    return fail(w.error().message());
  return {};
}

namespace connected {
namespace {
bool json_has_entry(const std::optional<std::string>& text) {
  if (!text) return false;
  auto v = base::json::parse(*text);
  // The order matters: operator[] on a non-const object inserts a missing member, so contains is
  // asked before each access, and is_object before each contains.
  return v && v->is_object() && v->contains("mcpServers") && (*v)["mcpServers"].is_object() &&
         (*v)["mcpServers"].contains("taluvo");
}
std::optional<std::string> read_quiet(const fs::path& p) {
  auto r = read_current(p);
  // A failed read and a missing file look the same to is_connected, which has no way to report an
  // error.
  return r ? *r : std::nullopt;
}
}  // namespace

// Reports whether an entry named taluvo is present, not whether its script, port or data folder
// are current.
bool is_connected(McpClient c, const fs::path& home, const fs::path& folder) noexcept {
  try {
    auto text = read_quiet(config_path(c, home));
    switch (c) {
      case McpClient::ClaudeCode: {
        // Three places count for this client, tried in turn: the servers at the top of the home
        // config, those under the project keyed by the folder, and the folder's own .mcp.json.
        if (json_has_entry(text)) return true;
        if (text) {
          auto v = base::json::parse(*text);
          // The key must equal the folder's path text exactly, so the same folder written with a
          // trailing slash is not found.
          const std::string key = folder.string();
          if (v && v->is_object() && v->contains("projects") && (*v)["projects"].is_object() &&
              (*v)["projects"].contains(key)) {
            const Value& proj = (*v)["projects"][key];
            if (proj.is_object() && proj.contains("mcpServers") && proj["mcpServers"].is_object() &&
                proj["mcpServers"].contains("taluvo"))
              return true;
          }
        }
        return json_has_entry(read_quiet(folder / ".mcp.json"));
      }
      case McpClient::Codex: {
        if (!text) return false;
        auto root = parse_toml(*text);
        return root && (*root)["mcp_servers"].is_table() &&
               (*root)["mcp_servers"].as_table()->contains("taluvo");
      }
      case McpClient::Goose:
        if (!text) return false;
        // A trial disconnect whose result is thrown away: a text that differs means there was an
        // entry to remove. A file yaml_edit will not edit therefore counts as not connected.
        if (auto e = yaml_edit(*text, std::nullopt)) return *e != *text;
        return false;
      case McpClient::Antigravity:
      case McpClient::Cursor:
        return json_has_entry(text);
    }
  } catch (...) {
  }
  return false;
}
}  // namespace connected

}  // namespace taluvo::core::mcp_clients
