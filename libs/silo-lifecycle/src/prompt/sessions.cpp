/*
 * Remembers in small text files which session belongs to a silo, caller and thread, and next to it
 * whether that session used the gateway. Reads give no value for a missing, empty or unreadable
 * entry alike, so callers can't tell these apart. Writes report their error, except for the one
 * convenience function that only logs it. The silo name is checked before a path is built from it,
 * and writing also clears away an older file layout.
 */
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"

#include <sys/stat.h>

#include <cassert>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEntryLimit = 4096;

// The silo "north", caller "desk" and thread "main" give acp_sessions/north/desk/main under
// data_dir. The assert disappears in builds with NDEBUG, so callers must have checked the silo
// name themselves.
fs::path session_path(const fs::path& data_dir, std::string_view silo, std::string_view caller,
                      std::string_view thread) {
  assert(core::is_valid_silo_name(silo) &&
         "silo name must be validated before joining session_path");
  return data_dir / "acp_sessions" / std::string(silo) / std::string(caller) / std::string(thread);
}

// Regular file, never followed; trimmed text, none when empty or unreadable.
std::optional<std::string> read_entry(const fs::path& path) {
  // The result has two layers: the outer one is a failed read, the inner one a file that isn't
  // there. Both end as no value.
  auto text = base::files::read_small_file_if_exists(path, kEntryLimit);
  if (!text || !*text) return std::nullopt;
  auto trimmed = base::text::trim_unicode(**text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, SessionStoreError> io_error(std::string text) {
  return std::unexpected(SessionStoreError{SessionStoreError::Kind::Io, std::move(text)});
}

// Replaces the file at `path` with `text`, turning an old pre-thread session file at the
// caller's place into the folder threaded sessions live in.
std::expected<void, SessionStoreError> write_entry(const fs::path& path, std::string_view text) {
  if (!path.has_parent_path() || path.parent_path().empty())
    return io_error("session parent missing");
  auto parent = path.parent_path();
  // lstat looks at the entry itself, so a symbolic link in the folder's place counts as a
  // non-directory; the removal below then deletes the link, not its target.
  struct stat st {};
  if (::lstat(parent.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    base::log::info(
        PROMPT_TARGET,
        "clearing the pre-thread session file at {} so threaded sessions can be recorded",
        parent.string());
    std::error_code ec;
    fs::remove(parent, ec);
    if (ec) return io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  // Must come after the clearing above, since a folder can't be made where a file of the same name
  // still stands.
  if (auto made = base::files::create_dir_all(parent); !made)
    return io_error(made.error().to_string());
  base::files::AtomicWriteOptions options;
  options.sync_dir = false;
  if (auto written = base::files::write_file_atomic(path, text, options); !written)
    return io_error(written.error().to_string());
  return {};
}

}  // namespace

// Allows neither dots nor slashes, so an accepted name is a single path segment, can't be ".." and
// can't end in ".gateway". max counts bytes.
bool is_simple_identifier(std::string_view text, std::size_t max) noexcept {
  if (text.empty() || text.size() > max) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Wider than is_simple_identifier: capitals and dots pass as well, so this test alone does not
// rule out "..".
bool is_identifier_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::optional<std::string> remembered_session(const fs::path& data_dir, std::string_view silo,
                                              std::string_view caller, std::string_view thread) {
  if (!core::is_valid_silo_name(silo)) return std::nullopt;
  return read_entry(session_path(data_dir, silo, caller, thread));
}

std::expected<void, SessionStoreError> persist_session(const fs::path& data_dir,
                                                       std::string_view silo,
                                                       std::string_view caller,
                                                       std::string_view thread,
                                                       std::string_view session_id) {
  if (auto valid = core::validate_silo_name(silo); !valid)
    return std::unexpected(
        SessionStoreError{SessionStoreError::Kind::InvalidInput, valid.error().to_string()});
  return write_entry(session_path(data_dir, silo, caller, thread), session_id);
}

// For callers that can go on without the record: a failure is logged and not returned.
void remember_session(const fs::path& data_dir, std::string_view silo, std::string_view caller,
                      std::string_view thread, std::string_view session_id) {
  if (auto saved = persist_session(data_dir, silo, caller, thread, session_id); !saved)
    base::log::warn(PROMPT_TARGET, "cannot record session for '{}': {}", silo,
                    saved.error().message);
}

// Removes the flag along with the session; left behind, it would be read as belonging to the next
// session recorded for this thread. Errors are ignored, and a file that is already gone is not
// one.
void forget_session(const fs::path& data_dir, std::string_view silo, std::string_view caller,
                    std::string_view thread) {
  if (!core::is_valid_silo_name(silo)) return;
  std::error_code ec;
  fs::remove(session_path(data_dir, silo, caller, thread), ec);
  if (auto gateway = session_gateway_path(data_dir, silo, caller, thread)) fs::remove(*gateway, ec);
}

// Checks all three names, with the thread limited to 128 bytes, and returns no path if one is
// unfit.
std::optional<fs::path> session_gateway_path(const fs::path& data_dir, std::string_view silo,
                                             std::string_view caller, std::string_view thread) {
  if (!core::is_valid_silo_name(silo) || !core::is_valid_silo_name(caller) ||
      !is_simple_identifier(thread, 128))
    return std::nullopt;
  auto path = session_path(data_dir, silo, caller, thread);
  // += extends the file name itself, so "main" becomes "main.gateway" beside the session file; /=
  // would have made it a child of that file.
  path += ".gateway";
  return path;
}

std::expected<void, SessionStoreError> record_session_gateway(const fs::path& data_dir,
                                                              std::string_view silo,
                                                              std::string_view caller,
                                                              std::string_view thread,
                                                              bool gateway) {
  auto path = session_gateway_path(data_dir, silo, caller, thread);
  if (!path)
    return std::unexpected(
        SessionStoreError{SessionStoreError::Kind::InvalidInput, "unusable session gateway path"});
  return write_entry(*path, gateway ? "true" : "false");
}

// Has three answers: no value means the flag is unknown, which is not the same as false.
std::optional<bool> remembered_session_gateway(const fs::path& data_dir, std::string_view silo,
                                               std::string_view caller, std::string_view thread) {
  auto path = session_gateway_path(data_dir, silo, caller, thread);
  if (!path) return std::nullopt;
  auto text = read_entry(*path);
  // An empty optional equals neither literal, so a missing file falls through to the last return,
  // as does any other content.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<std::string> browser_thread_session(const fs::path& data_dir, std::string_view silo,
                                                  std::string_view chat_id) {
  if (!core::is_valid_silo_name(silo)) return std::nullopt;
  // Trimming comes before the check, which refuses spaces: " chat-7 " is looked up as "chat-7".
  // The 64-byte limit is tighter than the 128 allowed for gateway flags.
  auto trimmed = base::text::trim_unicode(chat_id);
  if (!is_simple_identifier(trimmed, 64)) return std::nullopt;
  return remembered_session(data_dir, silo, BROWSER_CALLER, trimmed);
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
