#pragma once

// Durable file primitives of silo creation, rename and the trash: a no-follow absence test,
// directory identity, durable directory creation, bounded reads and atomic, flushed writes of
// small JSON state files, a rename that never replaces, and flushes of a directory or a tree.
// Every operation blocks; errors are texts ("creation_conflict: ...", or the I/O error text).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::core::silo_creation {

// Device and inode of a directory entry (not following a final link): notices a directory
// removed and replaced between two steps.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

namespace files {

inline constexpr std::size_t kStateFileLimit = 262144;
inline constexpr std::string_view kTarget = "taluvo_core::silo_creation::files";

std::expected<bool, std::string> absent(const std::filesystem::path& path);
std::expected<DirectoryIdentity, std::string> identity(const std::filesystem::path& path);
std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path);
// Writes already serialised compact JSON; `write` below serialises a record.
std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            const std::string& text);
std::expected<void, std::string> sync_dir(const std::filesystem::path& path);
std::expected<void, std::string> sync_tree(const std::filesystem::path& path);
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
// Removes a tree without ever following a symbolic link (agents write these folders).
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

template <class T>
std::expected<void, std::string> write(const std::filesystem::path& path, const T& record) {
  if (!path.has_parent_path() || path.parent_path().empty())
    return std::unexpected(std::string("missing journal parent"));
  auto text = base::json::try_write(record);
  if (!text) return std::unexpected(text.error().to_string());
  return write_text(path, *text);
}

}  // namespace files
}  // namespace taluvo::core::silo_creation

namespace taluvo::base::json {
template <>
struct Record<core::silo_creation::DirectoryIdentity> {
  using T = core::silo_creation::DirectoryIdentity;
  static constexpr std::string_view expecting = "struct DirectoryIdentity";
  static constexpr auto fields = std::tuple{field("device", &T::device), field("inode", &T::inode)};
};
}  // namespace taluvo::base::json
