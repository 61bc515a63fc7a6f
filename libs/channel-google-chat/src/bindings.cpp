// Reading `google-chat-bindings.toml` and validating its routing.

#include "taluvo/channel_google_chat/bindings.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::channel_google_chat {

namespace {

// Turns a TOML bindings file into a validated registry that maps a space to its silo. Text goes
// through read_text, parse_text and file_of to a BindingsFile, and from_bindings_and_allowlist
// then checks the rules that span several bindings. The helpers that look inside the document
// report plain strings with a line and column; read_file adds the path and turns them into a
// BindingsLoadError of kind Parse. with_overrides leaves its own registry untouched and builds a
// new one through the same checks.
constexpr std::string_view kTarget = "channel_google_chat::bindings";

BindingsLoadError read_error(const std::filesystem::path& path, std::string message) {
  BindingsLoadError e;
  e.kind = BindingsLoadError::Kind::Read;
  e.path = path.string();
  e.message = std::move(message);
  return e;
}

BindingsLoadError parse_error(const std::filesystem::path& path, std::string message) {
  BindingsLoadError e;
  e.kind = BindingsLoadError::Kind::Parse;
  e.path = path.string();
  e.message = std::move(message);
  return e;
}

std::string at(const toml::source_region& where) {
  return " at line " + std::to_string(where.begin.line) + " column " +
         std::to_string(where.begin.column);
}

struct Parsed {
  toml::table table;
};

// toml++ either throws or returns a result object, depending on how it is built. Both branches
// must give the same text, the description followed by the position, because callers pass it on
// unchanged.
std::expected<toml::table, std::string> parse_text(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()) + at(e.source()));
  }
#else
  auto r = toml::parse(text);
  if (!r) return std::unexpected(std::string(r.error().description()) + at(r.error().source()));
  return std::move(r).table();
#endif
}

std::expected<std::string, BindingsLoadError> read_text(const std::filesystem::path& path) {
  auto text = base::files::read_file(path);
  if (!text) return std::unexpected(read_error(path, text.error().to_string()));
  // Invalid UTF-8 is reported as a Read error, not a Parse error, and stops here before the TOML
  // parser sees the text.
  if (!base::text::is_valid_utf8(*text))
    return std::unexpected(read_error(path, "stream did not contain valid UTF-8"));
  return std::move(*text);
}

// A list of strings under `key`; absent is empty.
std::expected<std::vector<std::string>, std::string> strings(const toml::table& t,
                                                             std::string_view key) {
  std::vector<std::string> out;
  const toml::node* node = t.get(key);
  if (!node) return out;
  const toml::array* arr = node->as_array();
  if (!arr)
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected a sequence" +
                           at(node->source()));
  // One entry of the wrong type fails the whole list instead of being skipped, so a mistyped
  // allowlist is reported and not silently shortened.
  for (const auto& item : *arr) {
    auto s = item.value<std::string>();
    if (!item.is_string() || !s)
      return std::unexpected("invalid type for an entry of `" + std::string(key) +
                             "`, expected a string" + at(item.source()));
    out.push_back(*s);
  }
  return out;
}

// Accepts two spellings of a binding: an array such as ["spaces/A", "main", "sub-a"], or a table
// with the keys space, silo and subscription. The index is zero-based and serves only the
// messages, so the second entry is reported as binding[1].
std::expected<Binding, std::string> binding_of(const toml::node& node, std::size_t index) {
  std::string where = "binding[" + std::to_string(index) + "]";
  if (const toml::array* arr = node.as_array()) {
    if (arr->size() != 3)
      return std::unexpected("invalid length " + std::to_string(arr->size()) + " for `" + where +
                             "`, expected 3 elements (space, silo, subscription)" +
                             at(node.source()));
    std::string parts[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const toml::node& item = *arr->get(i);
      if (!item.is_string())
        return std::unexpected("invalid type for an element of `" + where + "`, expected a string" +
                               at(item.source()));
      parts[i] = *item.value<std::string>();
    }
    // Relies on Binding taking space, silo and subscription in this order, the same order the
    // length error names.
    return Binding{parts[0], parts[1], parts[2]};
  }
  const toml::table* t = node.as_table();
  if (!t)
    return std::unexpected("invalid type for `" + where + "`, expected a table" +
                           at(node.source()));
  Binding b;
  // Pointers into b let one loop fill the three fields and stop at the first missing or mistyped
  // key. Other keys in the table are ignored.
  std::pair<std::string_view, std::string*> keys[] = {
      {"space", &b.space}, {"silo", &b.silo}, {"subscription", &b.subscription}};
  for (auto& [key, out] : keys) {
    const toml::node* v = t->get(key);
    if (!v)
      return std::unexpected("missing field `" + std::string(key) + "` in `" + where + "`" +
                             at(node.source()));
    if (!v->is_string())
      return std::unexpected("invalid type for `" + where + "." + std::string(key) +
                             "`, expected a string" + at(v->source()));
    *out = *v->value<std::string>();
  }
  return b;
}

// A missing `binding` key gives an empty list, just as missing allowlists do. Entries keep their
// file order and the first bad one ends the conversion. Repeated spaces pass here and are caught
// later by from_bindings_and_allowlist.
std::expected<BindingsFile, std::string> file_of(const toml::table& root) {
  BindingsFile file;
  if (const toml::node* node = root.get("binding")) {
    const toml::array* arr = node->as_array();
    if (!arr)
      return std::unexpected("invalid type for `binding`, expected a sequence" +
                             at(node->source()));
    for (std::size_t i = 0; i < arr->size(); ++i) {
      auto b = binding_of(*arr->get(i), i);
      if (!b) return std::unexpected(b.error());
      file.binding.push_back(std::move(*b));
    }
  }
  auto switchers = strings(root, "allowed_switchers");
  if (!switchers) return std::unexpected(switchers.error());
  file.allowed_switchers = std::move(*switchers);
  auto commanders = strings(root, "allowed_commanders");
  if (!commanders) return std::unexpected(commanders.error());
  file.allowed_commanders = std::move(*commanders);
  return file;
}

}  // namespace

std::string BindingsLoadError::to_string() const {
  switch (kind) {
    case Kind::Read:
      return "could not read bindings file '" + path + "': " + message;
    case Kind::Parse:
      return "could not parse bindings file '" + path + "': " + message;
    // The two routing errors name no path, because from_bindings_and_allowlist raises them and it
    // sees bindings, not the file they came from.
    case Kind::DuplicateSpace:
      return "space '" + space + "' is bound more than once in the bindings configuration";
    case Kind::SharedSubscription:
      return "subscription '" + subscription +
             "' is shared by bindings pointing at different silos ('" + first_silo + "' and '" +
             second_silo + "') \xE2\x80\x94 a shared subscription must route to one silo";
  }
  return message;
}

std::vector<std::string> normalise_users(std::vector<std::string> users) {
  std::vector<std::string> out;
  for (auto& u : users) {
    auto t = base::text::trim_unicode(u);
    if (!t.empty()) out.emplace_back(t);
  }
  // std::unique drops only neighbouring equals, so the sort has to come first. With both steps {"
  // b ", "a", "", "b"} becomes {"a", "b"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Checks syntax and types only. Silo names stay as written, and conflicts between bindings are
// left to from_file.
std::expected<BindingsFile, BindingsLoadError> BindingRegistry::read_file(
    const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto table = parse_text(*text);
  if (!table) return std::unexpected(parse_error(path, table.error()));
  auto file = file_of(*table);
  if (!file) return std::unexpected(parse_error(path, file.error()));
  return std::move(*file);
}

// Returns the entries as listed, without the duplicate and shared-subscription checks, for callers
// that need the order the registry's map does not promise.
std::expected<std::vector<Binding>, BindingsLoadError> load_bindings_in_file_order(
    const std::filesystem::path& path) {
  auto file = BindingRegistry::read_file(path);
  if (!file) return std::unexpected(file.error());
  return std::move(file->binding);
}

// Gives an empty list for a file that is unreadable, not UTF-8 or not TOML, as well as for a bad
// list, so callers cannot tell failure from "nobody listed". Bindings are not looked at, so a
// malformed binding does not hide the commanders.
std::vector<std::string> read_allowed_commanders(const std::filesystem::path& path) {
  auto text = base::files::read_file(path);
  if (!text || !base::text::is_valid_utf8(*text)) return {};
  auto table = parse_text(*text);
  if (!table) return {};
  auto commanders = strings(*table, "allowed_commanders");
  if (!commanders) return {};
  return normalise_users(std::move(*commanders));
}

// A name that matches no known silo is kept as typed, so an unknown silo does not make the whole
// load fail.
std::string resolve_binding_silo_name(std::span<const std::string> known_silo_names,
                                      std::string_view name) {
  auto r = core::resolve_silo_from_names(known_silo_names, name);
  return r ? *r : std::string(name);
}

// Enforces two rules: a space is bound once, and bindings that share a subscription name the same
// silo. The first conflict ends the build and no partial registry gets out. The commanders are not
// set here, so callers that need them fill them in afterwards.
std::expected<BindingRegistry, BindingsLoadError> BindingRegistry::from_bindings_and_allowlist(
    const std::vector<Binding>& bindings, const std::vector<std::string>& switchers) {
  BindingRegistry r;
  r.bindings_.reserve(bindings.size());
  std::unordered_map<std::string, std::string> subscription_silo;
  for (const auto& b : bindings) {
    if (!r.bindings_.emplace(b.space, b).second) {
      BindingsLoadError e;
      e.kind = BindingsLoadError::Kind::DuplicateSpace;
      e.space = b.space;
      return std::unexpected(e);
    }
    // Remembers the first silo seen for a subscription. With sub-a bound to main, another sub-a
    // binding to main passes, while one to lab fails with first_silo main and second_silo lab.
    auto [it, inserted] = subscription_silo.emplace(b.subscription, b.silo);
    if (!inserted && it->second != b.silo) {
      BindingsLoadError e;
      e.kind = BindingsLoadError::Kind::SharedSubscription;
      e.subscription = b.subscription;
      e.first_silo = it->second;
      e.second_silo = b.silo;
      return std::unexpected(e);
    }
  }
  r.switchers_.insert(switchers.begin(), switchers.end());
  return r;
}

std::expected<BindingRegistry, BindingsLoadError> BindingRegistry::from_file(
    const BindingsFile& file) {
  auto r = from_bindings_and_allowlist(file.binding, file.allowed_switchers);
  if (!r) return r;
  r->commanders_ = normalise_users(file.allowed_commanders);
  return r;
}

std::expected<BindingRegistry, BindingsLoadError> BindingRegistry::load_with_silo_names(
    const std::filesystem::path& path, std::span<const std::string> known_silo_names) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a missing file gives an empty registry, but a link
  // whose target is gone counts as present and fails in read_file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return from_file(BindingsFile{});
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  // Names are resolved before from_file compares them, so two spellings that resolve to one silo
  // do not count as a shared-subscription conflict.
  for (auto& b : file->binding) b.silo = resolve_binding_silo_name(known_silo_names, b.silo);
  return from_file(*file);
}

// Applies (space, silo) pairs on top of the current bindings. An override can only redirect a
// space that is already bound; for an unbound one it is logged and dropped, since there is no
// subscription to go with it.
std::expected<BindingRegistry, BindingsLoadError> BindingRegistry::with_overrides(
    const std::vector<std::pair<std::string, std::string>>& overrides) const {
  std::vector<Binding> bindings;
  bindings.reserve(bindings_.size());
  for (const auto& [space, b] : bindings_) bindings.push_back(b);
  for (const auto& [space, silo] : overrides) {
    auto it = std::find_if(bindings.begin(), bindings.end(),
                           [&](const Binding& b) { return b.space == space; });
    if (it == bindings.end()) {
      base::log::warn(kTarget,
                      "google chat: dropping orphaned /silo override for space '{}' (target "
                      "'{}') \xE2\x80\x94 no static binding exists for it",
                      space, silo);
      continue;
    }
    it->silo = silo;
  }
  std::vector<std::string> switchers(switchers_.begin(), switchers_.end());
  // The checks must run again, because an override can break the subscription rule: if two spaces
  // share sub-a on main and only one moves to lab, the result is a SharedSubscription error.
  auto r = from_bindings_and_allowlist(bindings, switchers);
  if (!r) return r;
  // The rebuilt registry starts without commanders, so they are carried over by hand; leaving this
  // out would empty the list on a rebuild.
  r->commanders_ = commanders_;
  return r;
}

std::optional<std::string> BindingRegistry::resolve(std::string_view space) const {
  auto it = bindings_.find(std::string(space));
  if (it == bindings_.end()) return std::nullopt;
  return it->second.silo;
}

// The match is exact, so the user must be spelled just as in the allowlist, and an empty allowlist
// refuses everyone.
bool BindingRegistry::is_allowed_to_switch(std::string_view user) const {
  return switchers_.contains(std::string(user));
}

}  // namespace taluvo::channel_google_chat
