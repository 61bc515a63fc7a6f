/*
 * Removes literal API keys from a silo's models.json files, deletes its .bak files and reads the
 * gateway token file. The scrubbing walks down from the silos folder one descriptor at a time,
 * refusing links from the silo folder on, and then acts relative to those descriptors. A
 * models.json that cannot be read, parsed or rewritten is deleted, so that its keys do not stay
 * behind. The coroutines at the end run the blocking versions through base::blocking and absorb
 * standard exceptions.
 */
#include "taluvo/silo_lifecycle/key_scrub.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "exclusive_write.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {
namespace log = base::log;

namespace {

// canonical needs the path to exist, so a dangling link or missing file yields nullopt.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// Writes the bytes to a fresh temporary file (created exclusively), flushes it and renames it
// over the target; the error text names what failed.
std::expected<void, std::string> detail::replace_exclusive(const fs::path& target,
                                                           const fs::path& temp,
                                                           std::string_view data, bool& renamed,
                                                           mode_t mode) {
  // Tells the caller which stage failed: false means the temporary file was never completed, true
  // means the rename was attempted.
  renamed = false;
  // A leftover from an earlier run would make the O_EXCL open below fail.
  remove_quiet(temp);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked: with 10 bytes and a first result of 4, done becomes
    // 4 and the next call sends the remaining 6.
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is taken before close, which may overwrite errno.
      auto e = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target name does not come to refer to data still waiting to
  // be written out.
  if (::fsync(fd) != 0) {
    auto e = std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  // Set before the call, so a failed rename also reports true. The temporary file then stays in
  // place for the caller to remove.
  renamed = true;
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

// Compares whole path components, so "/a/bc" is not within "/a/b", while a path equal to the root
// is. Works on the text alone: links and ".." are not resolved.
bool path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root of "/a/b/" ends in an empty component; skipping it lets "/a/b" and "/a/b/c" match.
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

namespace {

// 16777216 bytes; a models.json above this counts as unreadable and is deleted.
constexpr std::size_t kModelsLimit = 16 * 1024 * 1024;

// One folder beneath `at`, never through a symbolic link: every later step acts on this
// descriptor, so a folder swapped for a link after the check cannot redirect it.
base::UniqueFd open_dir_at(int at, const char* name) {
  // On failure the result is empty and errno is left for the caller, which uses it to tell a link
  // or non-folder from a missing entry.
  return base::UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void unlink_quiet(int dir, const char* name) {
  (void)::unlinkat(dir, name, 0);
}

std::vector<std::string> entries_of(int dir_fd) {
  std::vector<std::string> out;
  // closedir also closes the descriptor it was given, so a duplicate is used and dir_fd stays
  // open. Both share one read position, so a second listing of the same dir_fd would continue from
  // the end.
  const int fd = ::dup(dir_fd);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Names are collected in full first, so callers can delete entries without disturbing the
    // listing.
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// The silo folder and the OpenClaw folder inside it, each opened without following a link.
// A link on the way is reported by `on_link` with its path.
template <class OnLink>
base::UniqueFd open_openclaw(const fs::path& workspace, std::string_view silo, OnLink on_link) {
  // Links are still followed up to and including "silos"; the strict opening begins with the silo
  // folder below it.
  base::UniqueFd silos(::open((workspace / "silos").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!silos) return {};
  base::UniqueFd root = open_dir_at(silos.get(), std::string(silo).c_str());
  if (!root) return {};  // a silo folder that is a link is never touched
  const auto folder = workspace / "silos" / std::string(silo);
  base::UniqueFd home = open_dir_at(root.get(), ".home");
  if (!home) {
    // A link can show up as either error when O_DIRECTORY and O_NOFOLLOW are combined, and a plain
    // file gives ENOTDIR. A missing folder gives ENOENT and ends quietly.
    if (errno == ELOOP || errno == ENOTDIR) on_link(folder / ".home");
    return {};
  }
  base::UniqueFd openclaw = open_dir_at(home.get(), ".openclaw");
  if (!openclaw && (errno == ELOOP || errno == ENOTDIR)) on_link(folder / ".home" / ".openclaw");
  return openclaw;
}

std::string resolved_or_given(const fs::path& p) {
  auto c = canonical_of(p);
  // For log text: shows where a link leads, or the given path when it cannot be resolved.
  return (c ? *c : p).string();
}

// Ends with the file untouched, rewritten with redacted keys, or deleted. `file` serves only the
// log messages; every operation goes through agent_dir.
void scrub_models_file(int agent_dir, const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a named pipe; the S_ISREG test below then turns it
  // away.
  base::UniqueFd fd(
      ::openat(agent_dir, "models.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    // A link is left in place, since its target lies outside what this scrub may touch.
    if (errno == ELOOP) {
      log::warn(TARGET, "scrub_resolved_keys: path escapes silo boundary, skipping: {}",
                file.string());
      return;
    }
    // Other failures, such as denied permission, leave the content unknown, so the file is removed
    // as if it held keys.
    log::warn(TARGET, "scrub_resolved_keys: unreadable models.json, deleting: {}", file.string());
    unlink_quiet(agent_dir, "models.json");
    return;
  }
  struct stat st {};
  std::string text;
  bool readable = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<std::uint64_t>(st.st_size) <= kModelsLimit;
  if (readable) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The limit is checked again while reading because the file can grow after fstat. The test
      // for n < 0 must come first: cast to size_t, -1 would become a huge number.
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kModelsLimit) {
        readable = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  fd.reset();
  if (!readable) {
    log::warn(TARGET, "scrub_resolved_keys: unreadable models.json, deleting: {}", file.string());
    unlink_quiet(agent_dir, "models.json");
    return;
  }
  // The ordered variant keeps members in their original order when the file is written back.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const std::exception&) {
    log::warn(TARGET, "scrub_resolved_keys: unparseable models.json, deleting: {}", file.string());
    unlink_quiet(agent_dir, "models.json");
    return;
  }
  bool changed = false;
  if (doc.is_object()) {
    auto providers = doc.find("providers");
    if (providers != doc.end() && providers->is_object() && !providers->empty()) {
      for (auto& [name, provider] : providers->items()) {
        if (!provider.is_object()) continue;
        auto key = provider.find("apiKey");
        if (key == provider.end() || !key->is_string()) continue;
        // "env:NAME" stays as it is, whereas a literal such as "abc" is replaced.
        if (key->get_ref<const std::string&>().starts_with("env:")) continue;
        *key = std::string(REDACTED_KEY);
        changed = true;
      }
    }
  }
  // With nothing to redact, the file is not rewritten and keeps its exact bytes.
  if (!changed) return;
  std::string out;
  try {
    out = doc.dump(2);
  } catch (const std::exception&) {
    log::warn(TARGET, "scrub_resolved_keys: serialization failed, deleting: {}", file.string());
    unlink_quiet(agent_dir, "models.json");
    return;
  }
  // Both names are removed either way, because the original still holds the literal keys; the flag
  // only selects the log message.
  auto fail = [&](bool renamed, const std::string& why) {
    if (!renamed)
      log::warn(TARGET, "scrub_resolved_keys: write failed, deleting original: {}; {}",
                file.string(), why);
    else
      log::warn(TARGET, "scrub_resolved_keys: rename failed, deleting both: {}; {}", file.string(),
                why);
    unlink_quiet(agent_dir, "models.tmp");
    unlink_quiet(agent_dir, "models.json");
  };
  // Clears a leftover so the exclusive create below can succeed.
  unlink_quiet(agent_dir, "models.tmp");
  base::UniqueFd tmp(::openat(agent_dir, "models.tmp",
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!tmp) return fail(false, std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(tmp.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(false, std::error_code(errno, std::generic_category()).message());
    done += static_cast<std::size_t>(n);
  }
  // The new content is flushed before it takes over the name models.json.
  if (::fsync(tmp.get()) != 0)
    return fail(false, std::error_code(errno, std::generic_category()).message());
  tmp.reset();
  if (::renameat(agent_dir, "models.tmp", agent_dir, "models.json") != 0)
    fail(true, std::error_code(errno, std::generic_category()).message());
}

}  // namespace

// Visits agents/<name>/agent/models.json for each entry, opening every level relative to its
// parent. One bad entry is skipped without stopping the others.
void scrub_resolved_keys_blocking(const fs::path& workspace, std::string_view silo,
                                  const std::function<void()>& after_open) {
  const auto folder = workspace / "silos" / std::string(silo);
  auto escaped = [&](const fs::path& link) {
    log::warn(TARGET, "scrub_resolved_keys: agents dir escapes silo root, aborting: {}",
              resolved_or_given(link));
  };
  base::UniqueFd openclaw = open_openclaw(workspace, silo, escaped);
  if (!openclaw) return;
  const auto agents_path = folder / ".home" / ".openclaw" / "agents";
  base::UniqueFd agents = open_dir_at(openclaw.get(), "agents");
  if (!agents) {
    if (errno == ELOOP || errno == ENOTDIR) escaped(agents_path);
    return;
  }
  // The optional callback runs once the agents folder is open but before it is listed; replacing
  // that path now does not change which folder is scrubbed.
  if (after_open) after_open();
  for (const auto& name : entries_of(agents.get())) {
    const auto file = agents_path / name / "agent" / "models.json";
    base::UniqueFd entry = open_dir_at(agents.get(), name.c_str());
    base::UniqueFd agent = entry ? open_dir_at(entry.get(), "agent") : base::UniqueFd();
    // Also reached for a stray plain file in agents or an entry without an "agent" folder, not
    // just for links.
    if (!agent) {
      log::warn(TARGET, "scrub_resolved_keys: path escapes silo boundary, skipping: {}",
                file.string());
      continue;
    }
    scrub_models_file(agent.get(), file);
  }
}

void scrub_config_backups_blocking(const fs::path& workspace, std::string_view silo,
                                   const std::function<void()>& after_open) {
  base::UniqueFd openclaw = open_openclaw(workspace, silo, [](const fs::path& link) {
    log::warn(TARGET, "scrub_config_backups: .openclaw escapes silo root, aborting: {}",
              resolved_or_given(link));
  });
  if (!openclaw) return;
  if (after_open) after_open();
  for (const auto& raw : entries_of(openclaw.get())) {
    // The decoded name serves only the suffix test. Decoding can change invalid bytes, so the
    // system calls below need the raw name.
    auto name = base::text::decode_utf8_lossy(raw);
    // "config.json.bak" and a bare ".bak" qualify; "config.bak.1" does not.
    if (name.size() < 4 || !name.ends_with(".bak")) continue;
    struct stat st {};
    // Looks at the entry itself, not through a link, so a link named *.bak is removed while its
    // target stays. Folders are kept.
    if (::fstatat(openclaw.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode))
      continue;
    unlink_quiet(openclaw.get(), raw.c_str());
  }
}

// Yields the trimmed token, or nullopt when the file is missing, a link, not regular, over 4096
// bytes, unreadable or blank.
std::optional<std::string> read_gateway_token_file_blocking(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size > 4096) {
    log::warn(TARGET, "ignoring unsafe gateway token path: {}", path.string());
    return std::nullopt;
  }
  std::string data;
  // One byte above the limit, so a single full read of 4097 bytes is enough to show that the file
  // is too large.
  char buf[4097];
  while (true) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Catches a file that grew after the size check above.
    if (data.size() > 4096) return std::nullopt;
  }
  auto trimmed = base::text::trim_ascii(data);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The job owns its copies of both arguments. A standard exception is logged and dropped, so the
// caller cannot tell from the result that scrubbing failed.
base::Awaitable<void> scrub_resolved_keys(fs::path workspace, std::string silo) {
  auto job = [workspace = std::move(workspace), silo = std::move(silo)] {
    scrub_resolved_keys_blocking(workspace, silo);
  };
  try {
    co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(TARGET, "scrub_resolved_keys: {}", e.what());
  }
}

base::Awaitable<void> scrub_config_backups(fs::path workspace, std::string silo) {
  auto job = [workspace = std::move(workspace), silo = std::move(silo)] {
    scrub_config_backups_blocking(workspace, silo);
  };
  try {
    co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(TARGET, "scrub_config_backups: {}", e.what());
  }
}

base::Awaitable<std::optional<std::string>> read_gateway_token_file(fs::path path) {
  auto job = [path = std::move(path)] { return read_gateway_token_file_blocking(path); };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception&) {
    // An exception looks the same to the caller as a missing token, and is not logged.
    co_return std::nullopt;
  }
}

}  // namespace taluvo::silo_lifecycle
