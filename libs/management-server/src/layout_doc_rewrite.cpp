// Pure rewrites of the layout document so that panels and pane intents keep pointing at the
// right silo folders and agents after a rename or delete. Members of unexpected JSON types are
// left alone and count as no change.

#include <set>
#include <string>

#include "taluvo/management_server/layout_doc_store.hpp"

namespace taluvo::management_server {

namespace json = base::json;

namespace {

// Exact, case-sensitive match that accepts null, so the result of `member` can be passed straight
// in: a missing key or a non-string value simply does not match.
bool is_text(const json::Value* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

// Gives null both for a missing key and for an `obj` that is not an object, and never inserts the
// key the way `operator[]` would. The pointer goes into `obj`, so it is stale once that member is
// erased.
json::Value* member(json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A `named` made up of whitespace alone counts as no custom name, so "  " still lets the panel
// title follow a rename.
bool has_custom_name(json::Value& params) {
  auto* named = member(params, "named");
  if (!named || !named->is_string()) return false;
  const auto& s = named->get_ref<const std::string&>();
  return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

// Selects which panel parameters `rewrite_layout` compares. Folder mode also re-keys the settings
// panel and the views that refer to it; agent mode leaves panel ids as they are.
enum class Mode { agent, folder };

// activeView and views at any depth below grid / floatingGroups / popoutGroups.
bool rewrite_views(json::Value& v, const std::string& old_id, const std::string& new_id) {
  bool changed = false;
  if (v.is_array()) {
    for (auto& item : v) changed |= rewrite_views(item, old_id, new_id);
    return changed;
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "activeView" && is_text(&it.value(), old_id)) {
      it.value() = new_id;
      changed = true;
    } else if (it.key() == "views" && it.value().is_array()) {
      // Entries of a `views` array are compared as ids and not descended into; every other value
      // goes through the recursion below.
      auto& views = it.value();
      bool touched = false;
      for (auto& view : views) {
        if (is_text(&view, old_id)) {
          view = new_id;
          touched = true;
        }
      }
      // The new id may already be in the list. With a renamed to b, ["silo-settings:a",
      // "silo-settings:b"] becomes two equal ids, and the first one is kept so that a group does
      // not list one panel twice. Entries that are not strings are all kept, and an untouched list
      // is not deduplicated.
      if (touched) {
        changed = true;
        json::Value dedup = json::Value::array();
        std::set<std::string> seen;
        for (auto& view : views) {
          if (view.is_string()) {
            if (!seen.insert(view.get<std::string>()).second) continue;
          }
          dedup.push_back(view);
        }
        views = std::move(dedup);
      }
    } else {
      changed |= rewrite_views(it.value(), old_id, new_id);
    }
  }
  return changed;
}

// Works in place on one layout, and first on a layout nested under `dockview`, so both the wrapped
// and the bare form are handled. Returns true if something was rewritten, which decides whether
// the document is stored again.
bool rewrite_layout(json::Value& layout, std::string_view old_name, std::string_view new_name,
                    Mode mode) {
  if (!layout.is_object()) return false;
  bool changed = false;
  if (auto* nested = member(layout, "dockview"))
    changed |= rewrite_layout(*nested, old_name, new_name, mode);
  // Panels refer to a folder in two forms: `siloName` holds the bare name, such as "api", and
  // `folder` holds the key "silos/api". Each is compared in its own form.
  std::string old_key = "silos/" + std::string(old_name);
  std::string new_key = "silos/" + std::string(new_name);
  auto* panels = member(layout, "panels");
  if (panels && panels->is_object()) {
    for (auto& [id, panel] : panels->items()) {
      auto* params = member(panel, "params");
      if (!params || !params->is_object()) continue;
      // Set when the panel itself belongs to the renamed agent or folder. A match on `folder`
      // alone changes that parameter but leaves the panel title as it is.
      bool counts = false;
      if (mode == Mode::agent) {
        if (is_text(member(*params, "type"), "terminal") &&
            is_text(member(*params, "agent"), old_name)) {
          counts = true;
          (*params)["agent"] = std::string(new_name);
          // The title is replaced only while it still equals the old name, so a title with other
          // text survives the rename.
          if (is_text(member(*params, "title"), old_name))
            (*params)["title"] = std::string(new_name);
        }
      } else {
        if (is_text(member(*params, "siloName"), old_name)) {
          (*params)["siloName"] = std::string(new_name);
          counts = true;
        }
        if (is_text(member(*params, "folder"), old_key)) {
          (*params)["folder"] = new_key;
          changed = true;
        }
      }
      if (counts) {
        changed = true;
        if (!has_custom_name(*params) && is_text(member(panel, "title"), old_name))
          panel["title"] = std::string(new_name);
      }
    }
  }
  // The settings panel id is built from the folder name, so an agent that shares its name with a
  // folder must not reach the steps below.
  if (mode == Mode::agent) return changed;
  std::string old_id = "silo-settings:" + std::string(old_name);
  std::string new_id = "silo-settings:" + std::string(new_name);
  if (panels && panels->is_object()) {
    // The id is both the key in `panels` and the panel's own `id`, so both change together. The
    // panel is moved out before the erase because erasing destroys the element. A panel already
    // stored under the new id is replaced.
    auto it = panels->find(old_id);
    if (it != panels->end()) {
      json::Value panel = std::move(*it);
      panels->erase(it);
      if (panel.is_object()) panel["id"] = new_id;
      (*panels)[new_id] = std::move(panel);
      changed = true;
    }
  }
  // These parts refer to panels by id. Without this step they would still name the key that was
  // just removed from `panels`.
  for (std::string_view key : {"grid", "floatingGroups", "popoutGroups"}) {
    if (auto* part = member(layout, key)) changed |= rewrite_views(*part, old_id, new_id);
  }
  return changed;
}

// Replaces `field` in each pane intent whose value equals `from`; an intent that is not an object
// fails the match, so the indexing below only touches objects.
bool rewrite_intents(json::Value& value, std::string_view field, std::string_view from,
                     std::string_view to) {
  auto* intents = member(value, "paneIntents");
  if (!intents || !intents->is_array()) return false;
  bool changed = false;
  for (auto& intent : *intents) {
    if (is_text(member(intent, field), from)) {
      intent[std::string(field)] = std::string(to);
      changed = true;
    }
  }
  return changed;
}

// Visits the layout of every folder, not just the one renamed, because a panel in any of them may
// refer to the old name.
bool rewrite_folder_layouts(json::Value& value, std::string_view old_name,
                            std::string_view new_name, Mode mode) {
  auto* folders = member(value, "folders");
  if (!folders || !folders->is_object()) return false;
  bool changed = false;
  for (auto& [key, entry] : folders->items()) {
    if (auto* layout = member(entry, "layout"))
      changed |= rewrite_layout(*layout, old_name, new_name, mode);
  }
  return changed;
}

}  // namespace

// An agent can appear in an intent as `agent` or as `parent`, so both fields are rewritten. `|=`
// does not short-circuit, so each pass runs even when an earlier one has changed something.
bool rewrite_renamed_agent(json::Value& value, std::string_view old_name,
                           std::string_view new_name) {
  if (old_name == new_name || !value.is_object()) return false;
  bool changed = rewrite_folder_layouts(value, old_name, new_name, Mode::agent);
  changed |= rewrite_intents(value, "agent", old_name, new_name);
  changed |= rewrite_intents(value, "parent", old_name, new_name);
  return changed;
}

bool rewrite_renamed_folder(json::Value& value, std::string_view old_silo,
                            std::string_view new_silo) {
  std::string old_key = "silos/" + std::string(old_silo);
  std::string new_key = "silos/" + std::string(new_silo);
  // With equal names the entry would be moved onto itself and reported as a change, causing a
  // needless new version.
  if (old_key == new_key || !value.is_object()) return false;
  bool changed = false;
  auto* folders = member(value, "folders");
  if (folders && folders->is_object() && folders->contains(old_key)) {
    json::Value old_entry = std::move((*folders)[old_key]);
    folders->erase(old_key);
    std::optional<json::Value> existing;
    if (folders->contains(new_key)) {
      existing = std::move((*folders)[new_key]);
      folders->erase(new_key);
    }
    json::Value result;
    // Merging needs objects on both sides. If either entry is something else, the old entry moves
    // over whole and replaces what was under the new key.
    if (!old_entry.is_object() || (existing && !existing->is_object())) {
      result = std::move(old_entry);
    } else {
      // Start from the entry already under the new key, or from an empty object, and take `layout`
      // and `workspace` from the old entry. One that the old entry lacks is erased, so the result
      // does not mix the layout of one folder with the workspace of the other.
      result = existing ? std::move(*existing) : json::Value::object();
      for (std::string_view k : {"layout", "workspace"}) {
        auto it = old_entry.find(k);
        if (it != old_entry.end())
          result[std::string(k)] = *it;
        else
          result.erase(std::string(k));
      }
    }
    (*folders)[new_key] = std::move(result);
    changed = true;
  }
  // Runs after the move, so the layout now under the new key is rewritten along with the others.
  changed |= rewrite_folder_layouts(value, old_silo, new_silo, Mode::folder);
  changed |= rewrite_intents(value, "folder", old_key, new_key);
  return changed;
}

// Matches on `agent` alone; an intent that names the agent as its `parent` is kept. Survivors are
// moved in order into a new array, and a smaller size means something was dropped.
bool drop_agent_pane_intents(json::Value& value, std::string_view agent) {
  auto* intents = member(value, "paneIntents");
  if (!intents || !intents->is_array()) return false;
  auto before = intents->size();
  json::Value kept = json::Value::array();
  for (auto& intent : *intents)
    if (!is_text(member(intent, "agent"), agent)) kept.push_back(std::move(intent));
  *intents = std::move(kept);
  return intents->size() != before;
}

// Drops an intent if its folder matches or its agent is in `agents`. `folder_key` is compared with
// the stored text as is, so it needs the "silos/" prefix that `rewrite_renamed_folder` writes
// there.
bool drop_folder_pane_intents(json::Value& value, std::string_view folder_key,
                              const std::set<std::string>& agents) {
  auto* intents = member(value, "paneIntents");
  if (!intents || !intents->is_array()) return false;
  auto before = intents->size();
  json::Value kept = json::Value::array();
  for (auto& intent : *intents) {
    if (is_text(member(intent, "folder"), folder_key)) continue;
    auto* a = member(intent, "agent");
    if (a && a->is_string() && agents.contains(a->get<std::string>())) continue;
    kept.push_back(std::move(intent));
  }
  *intents = std::move(kept);
  return intents->size() != before;
}

}  // namespace taluvo::management_server
