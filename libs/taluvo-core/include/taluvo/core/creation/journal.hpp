#pragma once

// The creation journal `silo_metadata/.creations/<name>.json`: what a creation asked for, its
// fingerprint and how far it got; the paths of one silo name; and the checks of a staged or
// published silo. Blocking; errors are texts led by a code word.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/base/json.hpp"
#include "taluvo/core/creation/files.hpp"
#include "taluvo/core/creation/records.hpp"

namespace taluvo::core::silo_creation {

enum class Phase { Preparing, Ready };

struct Journal {
  std::uint32_t schema_version = 1;
  CreationIntent intent;
  std::string fingerprint;
  Phase phase = Phase::Preparing;
  std::string stage_id;
  std::optional<DirectoryIdentity> workspace;
  std::optional<DirectoryIdentity> metadata;
  bool prepared = false;
  std::optional<std::string> model;
  std::optional<std::string> selection_digest;
};

// The places of one silo name (W = workspace root, M = metadata root).
struct Paths {
  std::filesystem::path workspace_root;
  std::filesystem::path metadata_root;
  std::string name;
  std::filesystem::path workspace;  // W/silos/<name>
  std::filesystem::path metadata;   // M/silo_metadata/<name>
  std::filesystem::path journal;    // M/silo_metadata/.creations/<name>.json

  static std::expected<Paths, std::string> create(const std::filesystem::path& workspace_root,
                                                  const std::filesystem::path& metadata_root,
                                                  std::string_view name);
  // None when no journal file exists.
  std::expected<std::optional<Journal>, std::string> load_journal() const;
  std::expected<void, std::string> reject_existing() const;
  std::expected<void, std::string> reject_case_sibling() const;
  // <parent of target>/.creating-<stage id>
  static std::filesystem::path stage(const std::filesystem::path& target, const Journal& journal);
};

struct LivePaths {
  std::filesystem::path workspace;
  std::filesystem::path metadata;
  std::filesystem::path journal;
  // (workspace stage, metadata stage) when a stage id was given.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> stages;
};

struct StageOwnership {
  std::string stage_id;
  bool workspace_stage_owned = false;
  bool metadata_stage_owned = false;
};

namespace journal {

std::string fingerprint(const CreationIntent& intent);
// Checks the consistency rules for a journal loaded under `name`.
bool consistent(const Journal& journal, std::string_view name);
std::expected<Journal, std::string> parse(std::string_view bytes);

std::expected<void, std::string> owned(const std::filesystem::path& dir,
                                       const std::optional<DirectoryIdentity>& recorded);
std::expected<void, std::string> present_directory(const std::filesystem::path& dir);
std::expected<void, std::string> validate_markers(const std::filesystem::path& dir,
                                                  const CreationIntent& intent);
std::expected<void, std::string> validate_final(const Paths& paths, const Journal& journal,
                                                bool strict);
std::expected<bool, std::string> is_preparing(const Paths& paths);
// A stage id must be a canonical (lower-case, hyphenated, non-nil) UUID.
std::expected<void, std::string> check_stage_id(const std::string& stage_id);
std::expected<LivePaths, std::string> live_paths(const std::filesystem::path& workspace_root,
                                                 const std::filesystem::path& metadata_root,
                                                 std::string_view name,
                                                 const std::optional<std::string>& stage_id);
std::expected<std::optional<StageOwnership>, std::string> stage_ownership(
    const std::filesystem::path& workspace_root, const std::filesystem::path& metadata_root,
    std::string_view name);
// True when rewritten, false when it already named `new_name`.
std::expected<bool, std::string> rewrite_name(const std::filesystem::path& journal_file,
                                              std::string_view new_name);
CreationReceipt receipt(const Journal& journal, CreationState state);

}  // namespace journal
}  // namespace taluvo::core::silo_creation

namespace taluvo::base::json {

template <>
struct Enum<core::silo_creation::Phase> {
  using E = core::silo_creation::Phase;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Preparing, "preparing"}, {E::Ready, "ready"}}};
};

template <>
struct Record<core::silo_creation::Journal> {
  using T = core::silo_creation::Journal;
  static constexpr std::string_view expecting = "struct Journal";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version),
                 field("intent", &T::intent),
                 field("fingerprint", &T::fingerprint),
                 field("phase", &T::phase),
                 field("stage_id", &T::stage_id),
                 field("workspace", &T::workspace, write_null),
                 field("metadata", &T::metadata, write_null),
                 field("prepared", &T::prepared),
                 field("model", &T::model, write_null),
                 field("selection_digest", &T::selection_digest, write_null)};
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace taluvo::base::json
