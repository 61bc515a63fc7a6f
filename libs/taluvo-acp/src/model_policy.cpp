/*
 * Brings a session into line with a required provider, model and set of extensions, and fails
 * unless the peer's own replies confirm the result. apply sets the provider option, checks
 * provider and model in the options returned, lists the session's extensions, removes and adds
 * those that differ, then lists them again. Both listings are searched by lower-cased name and
 * judged by the same equivalence test. The requests run one after another on a single connection,
 * and the first error ends the work without rolling back changes already made.
 */
#include "taluvo/acp/model_policy.hpp"

#include <fmt/format.h>

#include "taluvo/acp/connection.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::acp {

using base::json::Value;

namespace extension_policy {

base::Awaitable<std::expected<Value, ProtocolError>> call(Connection& conn, std::string method,
                                                          Value params) {
  co_return co_await conn.request(std::move(method), std::move(params));
}

// Types are compared before values because the JSON library's == converts between number kinds: 1
// and 1.0 are equal there but differ here. The recursion applies the same rule at every depth.
bool strict_equal(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!strict_equal(a[i], b[i])) return false;
      return true;
    case Value::value_t::object:
      // With equal sizes, finding every key of a in b proves that the key sets match, so no lookup
      // in the other direction is needed.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !strict_equal(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

// Only type, name and available_tools decide; a difference in any other member does not count as a
// change. A missing type or name equals an explicit null, but an available_tools present on one
// side only is a mismatch, even if it is null.
bool equivalent(const Value& current, const Value& desired) {
  auto get = [](const Value& v, const char* name) -> const Value* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  static const Value null_value;
  for (const char* name : {"type", "name"}) {
    const Value* a = get(current, name);
    const Value* b = get(desired, name);
    if (!strict_equal(a ? *a : null_value, b ? *b : null_value)) return false;
  }
  const Value* a = get(current, "available_tools");
  const Value* b = get(desired, "available_tools");
  if (!a && !b) return true;
  if (!a || !b) return false;
  return strict_equal(*a, *b);
}

}  // namespace extension_policy

namespace model_policy {

namespace {
ProtocolError fail(std::string text) {
  return ProtocolError::internal(std::move(text));
}

// Entries of the wrong shape, id or value are skipped rather than treated as fatal, so a later
// entry with the same id can still confirm the option.
bool confirmed(const Value& options, std::string_view id, std::string_view expected) {
  if (!options.is_array()) return false;
  for (const auto& o : options) {
    if (!o.is_object()) continue;
    auto oid = o.find("id"), type = o.find("type"), value = o.find("currentValue");
    if (oid == o.end() || !oid->is_string() || *oid != id) continue;
    if (type == o.end() || !type->is_string() || *type != "select") continue;
    if (value == o.end() || !value->is_string() || *value != expected) continue;
    return true;
  }
  return false;
}

// A reply without an extensions array is an error, not an empty inventory. Treating it as empty
// would let apply take unwanted extensions as already gone.
base::Awaitable<std::expected<Value, ProtocolError>> inventory(Connection& conn,
                                                               const std::string& session_id) {
  std::string method = "_goose/unstable/session/extensions/list";
  Value params{{"sessionId", session_id}};
  auto r = co_await extension_policy::call(conn, std::move(method), std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!r->is_object() || !r->contains("extensions") || !(*r)["extensions"].is_array())
    co_return std::unexpected(fail("Invalid session extension inventory"));
  co_return std::move((*r)["extensions"]);
}

// The pointers returned refer into entries, so that value must outlive them and stay unmodified.
// Several entries can match, since names that differ only in letter case count as the same.
std::vector<const Value*> matches(const Value& entries, const std::string& key) {
  std::vector<const Value*> out;
  auto lower_key = base::text::to_lower(key);
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto ext = entry.find("extension");
    if (ext == entry.end() || !ext->is_object()) continue;
    auto name = ext->find("name");
    if (name == ext->end() || !name->is_string()) continue;
    if (base::text::to_lower(name->get_ref<const std::string&>()) == lower_key)
      out.push_back(&entry);
  }
  return out;
}

const Value& extension_of(const Value& entry) {
  // Static storage gives the returned reference something that outlives the call when the member
  // is absent.
  static const Value null_value;
  auto it = entry.find("extension");
  return it == entry.end() ? null_value : *it;
}
}  // namespace

// A policy extension without a desired value must be absent from the session; one with a value
// must be present exactly once and equivalent to it.
base::Awaitable<std::expected<void, ProtocolError>> apply(Connection& conn,
                                                          const std::string& session_id,
                                                          const ModelPolicy& policy) {
  // The provider option is always set to the agent's own provider; only the options the reply
  // reports are relied on.
  std::string set_method = "session/set_config_option";
  Value set_params{{"sessionId", session_id}, {"configId", "provider"}, {"value", "goose"}};
  auto set = co_await conn.request(std::move(set_method), std::move(set_params));
  if (!set) co_return std::unexpected(std::move(set.error()));
  // A reply without configOptions becomes an empty list, which makes the confirmation below fail
  // instead of being passed over.
  Value options =
      set->is_object() && set->contains("configOptions") ? (*set)["configOptions"] : Value::array();
  // Provider is tested before model, so the error names the provider when both are wrong.
  for (auto [id, expected] :
       {std::pair<std::string_view, const std::string*>{"provider", &policy.provider},
        {"model", &policy.model}})
    if (!confirmed(options, id, *expected))
      co_return std::unexpected(
          fail(fmt::format("Running {} could not be confirmed; conversation retained", id)));

  auto current = co_await inventory(conn, session_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  for (const auto& [key, desired] : policy.extensions) {
    auto found = matches(*current, key);
    // A single equivalent entry is left alone. Otherwise every match is removed before the desired
    // one is added, so two copies of one name end up as one, and an unwanted extension is removed
    // with nothing added.
    if (found.size() == 1 && desired &&
        extension_policy::equivalent(extension_of(*found[0]), *desired))
      continue;
    for (const Value* entry : found) {
      // An entry without an extensionKey is still submitted for removal, with a null key.
      Value handle = entry->contains("extensionKey") ? (*entry)["extensionKey"] : Value();
      std::string method = "_goose/unstable/session/extensions/remove";
      Value params{{"sessionId", session_id}, {"extensionKey", std::move(handle)}};
      auto r = co_await extension_policy::call(conn, std::move(method), std::move(params));
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    if (desired) {
      std::string method = "_goose/unstable/session/extensions/add";
      Value params{{"sessionId", session_id}, {"extension", *desired}};
      auto r = co_await extension_policy::call(conn, std::move(method), std::move(params));
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
  }

  // The first inventory is stale once extensions have been changed, so the verdict rests on a new
  // one. Extensions that the policy does not name are ignored in both.
  auto after = co_await inventory(conn, session_id);
  if (!after) co_return std::unexpected(std::move(after.error()));
  for (const auto& [key, desired] : policy.extensions) {
    auto found = matches(*after, key);
    bool ok = desired ? found.size() == 1 &&
                            extension_policy::equivalent(extension_of(*found[0]), *desired)
                      : found.empty();
    if (!ok)
      co_return std::unexpected(
          fail(fmt::format("Session extension {} could not be confirmed", key)));
  }
  co_return std::expected<void, ProtocolError>{};
}

}  // namespace model_policy
}  // namespace taluvo::acp
