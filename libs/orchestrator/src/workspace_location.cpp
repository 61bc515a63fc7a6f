/*
 * Stores, reads and validates the user's chosen workspace directory. The choice lives in a small
 * JSON file inside a given directory. Validation applies one set of location rules twice, to the
 * path as given and to the path with its existing part resolved, so that a symlinked parent cannot
 * lead into a forbidden place.
 */
#include "taluvo/orchestrator/workspace_location.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "text_helpers.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;

namespace {

// Component-wise: `path` is `base` or lies below it.
bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Containment both ways means equal components, so spellings such as /a//b and /a/b match although
// their strings differ.
bool same(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || (within(a, b) && within(b, a));
}

// Works on the path text alone and does not look at the disk. With home /home/u, the home itself
// and /home/u/Documents/x are refused while /home/u/work passes. An absent or empty home skips the
// home rules; the system prefixes and the .taluvo component are checked regardless.
std::expected<void, OrchestratorError> check_rules(const fs::path& path,
                                                   const std::optional<fs::path>& home) {
  auto fail = [](std::string text) {
    return std::unexpected(OrchestratorError::runtime(std::move(text)));
  };
  if (home && !home->empty()) {
    if (same(path, *home)) return fail("workspace path cannot be the home directory");
    for (std::string_view folder : {"Documents", "Desktop"}) {
      if (within(path, *home / folder))
        return fail(fmt::format("workspace path cannot be inside ~/{}", folder));
    }
  }
  for (std::string_view prefix : {"/System", "/Library", "/Applications", "/usr", "/etc"}) {
    if (within(path, fs::path(prefix)))
      return fail(fmt::format("workspace path cannot be under {}", prefix));
  }
  for (const auto& part : path)
    if (part == ".taluvo") return fail("workspace path cannot contain .taluvo/");
  return {};
}

}  // namespace

// An unreadable file, bad JSON, a non-object or a missing or non-string entry all give nullopt, so
// the caller cannot tell them apart. The version field is not examined.
std::optional<std::string> read_workspace_path(const fs::path& dir) {
  auto text = base::files::read_file(dir / WORKSPACE_PATH_FILE);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("workspace");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, OrchestratorError> write_workspace_path(const fs::path& dir,
                                                            const fs::path& workspace) {
  if (auto made = base::files::create_dir_all(dir); !made)
    return std::unexpected(OrchestratorError::runtime(
        fmt::format("failed to create data dir: {}", made.error().to_string())));
  nlohmann::ordered_json doc;
  // nlohmann's dump throws on strings that are not valid UTF-8, and a native path may hold
  // arbitrary bytes, hence the conversion first.
  doc["workspace"] = base::text::decode_utf8_lossy(workspace.native());
  doc["version"] = 1;
  const std::string text = doc.dump(2);
  // Replaced atomically: a half-written pointer file would lose the user's chosen workspace.
  if (auto w = base::files::write_file_atomic(dir / WORKSPACE_PATH_FILE, text); !w)
    return std::unexpected(OrchestratorError::runtime(
        fmt::format("failed to write workspace path: {}", w.error().to_string())));
  return {};
}

std::expected<void, OrchestratorError> validate_workspace_path(
    const fs::path& path, const std::optional<fs::path>& home) {
  struct stat st {};
  // stat follows links and so tells whether something exists at the path; lstat then looks at the
  // entry itself, which is what reveals a symlink.
  if (::stat(path.c_str(), &st) == 0) {
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(OrchestratorError::runtime(fmt::format(
          "failed to stat workspace path: {}", std::generic_category().message(errno))));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(OrchestratorError::runtime("workspace path must not be a symlink"));
  }
  // The deepest existing ancestor, canonicalised, with the components that do not exist yet
  // put back: judging the bare ancestor would refuse every new folder directly in home.
  fs::path ancestor = path;
  std::vector<fs::path> missing;
  // Climbs until something exists, collecting names from the deepest up. For /home/u/new/ws with
  // just /home/u present, missing becomes ws, new.
  while (!ancestor.empty() && ::stat(ancestor.c_str(), &st) != 0) {
    fs::path parent = ancestor.parent_path();
    // The root is its own parent, so without this test the loop would not end if stat failed there
    // too.
    if (parent == ancestor) {
      ancestor.clear();
      break;
    }
    missing.push_back(ancestor.filename());
    ancestor = std::move(parent);
  }
  // Reached for a relative path with no existing component: the path is then judged as it was
  // written.
  if (ancestor.empty()) {
    ancestor = path;
    missing.clear();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(ancestor, ec);
  if (ec) resolved = ancestor;
  // Names were collected deepest first, so they are put back in reverse: new, then ws.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  if (auto ok = check_rules(path, home); !ok) return ok;
  // Skipped when resolving changed nothing, since the same rules have just passed.
  if (!same(resolved, path)) return check_rules(resolved, home);
  return {};
}

// An unset or empty HOME is passed on as no home, which turns off the home rules and leaves the
// others in force.
std::expected<void, OrchestratorError> validate_workspace_path(const fs::path& path) {
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = fs::path(h);
  return validate_workspace_path(path, home);
}

}  // namespace taluvo::orchestrator
