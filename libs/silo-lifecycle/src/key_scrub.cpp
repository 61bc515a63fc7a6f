#include "taluvo/silo_lifecycle/key_scrub.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

bool symlink_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

// Writes the bytes to a fresh temporary file (created exclusively), flushes it and renames it
// over the target; the error text names what failed.
std::expected<void, std::string> detail::replace_exclusive(const fs::path& target,
                                                           const fs::path& temp,
                                                           std::string_view data, bool& renamed,
                                                           mode_t mode) {
  renamed = false;
  remove_quiet(temp);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  renamed = true;
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

bool path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void scrub_resolved_keys_blocking(const fs::path& workspace, std::string_view silo) {
  auto root = workspace / "silos" / std::string(silo);
  if (symlink_at(root)) return;
  auto croot = canonical_of(root);
  if (!croot) return;
  auto agents = root / ".home" / ".openclaw" / "agents";
  if (auto cagents = canonical_of(agents); cagents && !path_within(*croot, *cagents)) {
    log::warn(TARGET, "scrub_resolved_keys: agents dir escapes silo root, aborting: {}",
              cagents->string());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(agents, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto file = it->path() / "agent" / "models.json";
    bool inside = false;
    if (auto cf = canonical_of(file)) {
      inside = path_within(*croot, *cf);
    } else if (auto cp = canonical_of(file.parent_path())) {
      inside = path_within(*croot, *cp);
    }
    if (!inside) {
      log::warn(TARGET, "scrub_resolved_keys: path escapes silo boundary, skipping: {}",
                file.string());
      continue;
    }
    // The file itself must not be a link, even one that stays inside.
    auto text = base::files::read_small_file_if_exists(file, 16 * 1024 * 1024);
    if (!text) {
      log::warn(TARGET, "scrub_resolved_keys: unreadable models.json, deleting: {}", file.string());
      remove_quiet(file);
      continue;
    }
    if (!*text) continue;
    nlohmann::ordered_json doc;
    try {
      doc = nlohmann::ordered_json::parse(**text);
    } catch (const std::exception&) {
      log::warn(TARGET, "scrub_resolved_keys: unparseable models.json, deleting: {}",
                file.string());
      remove_quiet(file);
      continue;
    }
    bool changed = false;
    if (doc.is_object()) {
      auto providers = doc.find("providers");
      if (providers != doc.end() && providers->is_object() && !providers->empty()) {
        for (auto& [name, provider] : providers->items()) {
          if (!provider.is_object()) continue;
          auto key = provider.find("apiKey");
          if (key == provider.end() || !key->is_string()) continue;
          if (key->get_ref<const std::string&>().starts_with("env:")) continue;
          *key = std::string(REDACTED_KEY);
          changed = true;
        }
      }
    }
    if (!changed) continue;
    std::string out;
    try {
      out = doc.dump(2);
    } catch (const std::exception&) {
      log::warn(TARGET, "scrub_resolved_keys: serialization failed, deleting: {}", file.string());
      remove_quiet(file);
      continue;
    }
    auto temp = file;
    temp.replace_extension("tmp");
    bool renamed = false;
    auto written = detail::replace_exclusive(file, temp, out, renamed, 0666);
    if (!written) {
      if (!renamed) {
        log::warn(TARGET, "scrub_resolved_keys: write failed, deleting original: {}; {}",
                  file.string(), written.error());
      } else {
        log::warn(TARGET, "scrub_resolved_keys: rename failed, deleting both: {}; {}",
                  file.string(), written.error());
      }
      remove_quiet(temp);
      remove_quiet(file);
    }
  }
}

void scrub_config_backups_blocking(const fs::path& workspace, std::string_view silo) {
  auto root = workspace / "silos" / std::string(silo);
  if (symlink_at(root)) return;
  auto croot = canonical_of(root);
  if (!croot) return;
  auto openclaw = root / ".home" / ".openclaw";
  if (auto c = canonical_of(openclaw); c && !path_within(*croot, *c)) {
    log::warn(TARGET, "scrub_config_backups: .openclaw escapes silo root, aborting: {}",
              c->string());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(openclaw, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto name = base::text::decode_utf8_lossy(it->path().filename().string());
    if (name.size() < 4 || !name.ends_with(".bak")) continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) remove_quiet(p);
}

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
  char buf[4097];
  while (true) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > 4096) return std::nullopt;
  }
  auto trimmed = base::text::trim_ascii(data);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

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
    co_return std::nullopt;
  }
}

}  // namespace taluvo::silo_lifecycle
