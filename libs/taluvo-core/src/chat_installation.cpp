#include "taluvo/core/records/chat_installation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core_detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/uuid.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "chat-installation-id";
// A UUID in any accepted spelling plus surrounding white space stays far below this.
constexpr std::size_t kReadLimit = 4096;

std::expected<std::string, IoError> parse(std::string_view text) {
  auto uuid = base::Uuid::parse(base::text::trim_unicode(text));
  if (!uuid) return std::unexpected(IoError::invalid_data(uuid.error().to_string()));
  return uuid->hyphenated();
}

// The identifier file is read like every small file of ours: no symbolic link, no FIFO, with
// a size limit, so a planted file cannot hang or flood start-up.
std::expected<std::optional<std::string>, IoError> read_file(const fs::path& path) {
  auto r = base::files::read_small_file_if_exists(path, kReadLimit);
  if (!r) return std::unexpected(IoError::from_file(r.error()));
  return std::move(*r);
}

}  // namespace

std::expected<std::string, IoError> read_installation_id(const fs::path& data_dir) {
  auto text = read_file(data_dir / kFileName);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text)
    return std::unexpected(IoError::from_errno(ENOENT, detail::display(data_dir / kFileName)));
  return parse(**text);
}

std::expected<std::string, IoError> installation_id(const fs::path& data_dir) {
  const fs::path target = data_dir / kFileName;
  if (auto text = read_file(target); !text) {
    return std::unexpected(std::move(text.error()));
  } else if (*text) {
    return parse(**text);
  }
  if (auto r = detail::create_dir_all(data_dir); !r) return std::unexpected(std::move(r.error()));

  const std::string id = base::Uuid::new_v4().hyphenated();
  auto moved = detail::write_atomic(target, id, 0600, ".chat-installation-id.", ".tmp",
                                    /*replace=*/false);
  if (moved) return id;
  if (moved.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(moved.error());
  // Another creator won: adopt its identifier.
  auto text = read_file(target);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(IoError::from_errno(ENOENT, detail::display(target)));
  return parse(**text);
}

}  // namespace taluvo::core
