/*
 * Finds, downloads, checks, installs and announces new versions of the app. A background loop
 * calls check_pass, which takes the staging lock, reads the feed, downloads a newer archive into
 * the install root and unpacks it into a folder of its own before one rename switches `current` to
 * it. An archive is accepted only if its digest, signature and signed version all agree with the
 * feed. The staging lock also guards the record of what is staged, so passes and a restart exclude
 * each other. After a success the version goes to a shared slot and, through the event loop, to
 * the tray menu.
 */
#include "taluvo/app_shell/update_checker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "taluvo/app_shell/tray.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/minisign.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::app_shell::update_checker {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::update_checker";
constexpr std::size_t kFeedLimit = 256 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view strip_v(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Takes decimal digits without a leading zero: "0" passes, "01" does not. The limit of 19 digits
// prevents overflow, since 9999999999999999999 still fits in 64 unsigned bits. After a bad
// character `out` may hold part of a number, so look at the result first.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::optional<Semver> parse_semver(std::string_view text) {
  text = strip_v(text);
  // Build data is cut first, as it may hold a dash that would otherwise be taken for the start of
  // a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Semver v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto part = i < 2 ? text.substr(0, dot) : text;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *parts[i]))
      return std::nullopt;
    if (i < 2) text = text.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    if (dot != std::string_view::npos && pre.empty()) return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1. An empty list, meaning a full release, ranks above a pre-release. Otherwise
// the first difference decides: numbers compare by value, so rc.2 comes before rc.10, and a number
// ranks below a word. When one list is the start of the other, the shorter is lower, so "alpha"
// comes before "alpha.1".
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    std::uint64_t x = 0, y = 0;
    bool nx = parse_number(a[i], x), ny = parse_number(b[i], y);
    if (nx && ny && x != y) return x < y ? -1 : 1;
    if (nx != ny) return nx ? -1 : 1;
    if (!nx && a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The key line of a minisign public key: given bare, or as the base64 of the two-line file.
std::expected<core::minisign::PublicKey, std::string> update_key(std::string_view configured) {
  configured = trim(configured);
  if (auto direct = core::minisign::PublicKey::from_base64(configured)) return direct;
  auto decoded = base::encoding::base64_decode(configured);
  if (!decoded) return std::unexpected(std::string("the update key is not valid base64"));
  std::string_view file(*decoded);
  auto nl = file.find('\n');
  if (nl == std::string_view::npos)
    return std::unexpected(std::string("the update key is not a minisign public key"));
  // The first line of a minisign key file is a comment, so the key is on the second. Later lines
  // are dropped, and trim also removes the carriage return of a CRLF line end.
  auto line = trim(file.substr(nl + 1));
  if (auto eol = line.find('\n'); eol != std::string_view::npos) line = trim(line.substr(0, eol));
  return core::minisign::PublicKey::from_base64(line);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ----- configuration -------------------------------------------------------------------------

FeedEnv FeedEnv::from_process() {
  return {getenv_opt("TALUVO_ISOLATED"), getenv_opt("TALUVO_UPDATE_ENDPOINT"),
          getenv_opt("TALUVO_UPDATE_PUBLIC_KEY")};
}

// The endpoint and key variables count only when TALUVO_ISOLATED is exactly "1"; otherwise they
// are ignored and the build's own feed applies. In an isolated instance a missing or blank
// endpoint means off, not the default feed, and a malformed one gives Invalid with a message.
UpdateFeed feed_from_env(const FeedEnv& env) {
  if (env.isolated != "1") return {UpdateFeed::Default{}};
  if (!env.endpoint) return {UpdateFeed::Off{}};
  auto text = trim(*env.endpoint);
  if (text.empty()) return {UpdateFeed::Off{}};
  std::optional<std::string> key;
  if (env.public_key && !trim(*env.public_key).empty()) key = std::string(trim(*env.public_key));
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url)
    return {
        UpdateFeed::Invalid{"TALUVO_UPDATE_ENDPOINT is not a valid URL: " + url.error().message()}};
  auto scheme = lower(std::string(url->scheme()));
  if (scheme == "http") {
    // The host must be the literal IPv4 address, so "localhost" is refused over http.
    if (url->host_type() == boost::urls::host_type::ipv4 && url->host() == "127.0.0.1")
      return {UpdateFeed::Custom{std::string(text), std::move(key)}};
    return {UpdateFeed::Invalid{"TALUVO_UPDATE_ENDPOINT may use http only for 127.0.0.1"}};
  }
  if (scheme == "https" && !url->host().empty())
    return {UpdateFeed::Custom{std::string(text), std::move(key)}};
  return {UpdateFeed::Invalid{"TALUVO_UPDATE_ENDPOINT must be an https URL or http://127.0.0.1"}};
}

UpdateFeed feed_from_env() {
  return feed_from_env(FeedEnv::from_process());
}

// Both sides lose a leading v, so "v1.5.0" matches "1.5.0". This tests for equal text and not for
// order, so any other offered version is downloaded even when one is staged.
bool decide_update_action(const std::optional<std::string>& staged, std::string_view offered) {
  if (!staged) return false;
  return strip_v(*staged) == strip_v(offered);
}

// Returns nullopt if either text is not a version, which must not be read as equal. 1.4.0 against
// 1.4.0-rc.2 gives 1: the numbers tie, then compare_pre sees an empty list on the left. Build data
// is ignored, so 1.4.0+a and 1.4.0+b compare equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto t1 = std::tie(x->major, x->minor, x->patch), t2 = std::tie(y->major, y->minor, y->patch);
  if (t1 != t2) return t1 < t2 ? -1 : 1;
  return compare_pre(x->pre, y->pre);
}

// Splits the comment at spaces and tabs and takes what follows kSignedVersionKey in the word that
// starts with it. No such word, an empty value or a second such word gives nullopt, and download
// then refuses the archive.
std::optional<std::string> signed_release_version(std::string_view trusted_comment) {
  std::optional<std::string> found;
  while (!trusted_comment.empty()) {
    auto sp = trusted_comment.find_first_of(" \t");
    auto word = trusted_comment.substr(0, sp);
    trusted_comment =
        sp == std::string_view::npos ? std::string_view() : trusted_comment.substr(sp + 1);
    if (!word.starts_with(kSignedVersionKey)) continue;
    // Two versions in one comment name no single release.
    if (found) return std::nullopt;
    found = std::string(word.substr(kSignedVersionKey.size()));
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string update_label(std::string_view version) {
  return "Restart to Update (v" + std::string(strip_v(version)) + ")";
}

UpdaterConfig default_updater_config(std::string current_version) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  return c;
}

// Merges the feed choice into a copy of the build's settings. A custom feed replaces the endpoint,
// but the build's key stays unless the feed brings one, so the archives must then verify against
// the build's key. A blank endpoint or key is an error.
std::expected<UpdaterConfig, std::string> effective_config(const UpdaterConfig& build,
                                                           const UpdateFeed& feed) {
  if (std::holds_alternative<UpdateFeed::Off>(feed.value) ||
      std::holds_alternative<UpdateFeed::Invalid>(feed.value))
    return std::unexpected(std::string("updates are off in this isolated instance"));
  UpdaterConfig c = build;
  if (auto* custom = std::get_if<UpdateFeed::Custom>(&feed.value)) {
    c.endpoint = custom->url;
    if (custom->public_key) c.public_key = *custom->public_key;
  }
  if (trim(c.endpoint).empty() || trim(c.public_key).empty())
    return std::unexpected(std::string(kNotConfigured));
  return c;
}

std::expected<Updater, std::string> build_updater(const UpdaterConfig& base,
                                                  const UpdateFeed& feed) {
  auto c = effective_config(base, feed);
  if (!c) return std::unexpected(c.error());
  // The parsed key is not kept, as download parses it again; the test here reports an unusable key
  // before the feed is fetched.
  if (auto key = update_key(c->public_key); !key)
    return std::unexpected("the update public key is unusable: " + key.error());
  return Updater(std::move(*c));
}

// canonical resolves links first, so a start through `current` leads to the real version folder.
// The walk then goes up until a folder holds the marker. At the filesystem root parent_path
// returns the same path, which ends the search.
std::optional<fs::path> find_install_root(const fs::path& executable) {
  std::error_code ec;
  auto exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  for (auto dir = exe.parent_path();; dir = dir.parent_path()) {
    if (fs::exists(dir / kInstallRootMarker, ec)) return dir;
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

// ----- the updater ---------------------------------------------------------------------------

base::Awaitable<std::expected<std::optional<OfferedUpdate>, std::string>> Updater::check() const {
  // The answer has three forms: an error, an empty optional when the feed's version is not newer,
  // or a full offer. The digest and signature are only copied here; download checks them.
  net::RemoteClient client(
      {.connect_timeout = std::chrono::seconds(30), .total_timeout = std::chrono::seconds(60)});
  net::RemoteRequest req("GET", config_.endpoint);
  req.max_response_bytes = kFeedLimit;
  req.follow_redirects = true;
  auto requesting = client.request(std::move(req));
  auto resp = co_await std::move(requesting);
  if (!resp)
    co_return std::unexpected("could not fetch the update feed: " + resp.error().to_string());
  if (resp->status != 200)
    co_return std::unexpected("the update feed answered HTTP " + std::to_string(resp->status));
  nlohmann::json feed = nlohmann::json::parse(resp->body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object())
    co_return std::unexpected(std::string("the update feed is not a JSON object"));
  // A member that is missing or not a string reads as nullopt. That is accepted for notes and
  // date, while version, url, sha256 and signature are required.
  auto text = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(feed, "version");
  if (!version) co_return std::unexpected(std::string("the update feed has no version"));
  auto order = compare_versions(*version, config_.current_version);
  if (!order) co_return std::unexpected("the update feed's version is not a version: " + *version);
  if (*order <= 0) co_return std::nullopt;
  auto platform = feed.find("linux-x86_64");
  if (platform == feed.end() || !platform->is_object())
    co_return std::unexpected(std::string("the update feed has no linux-x86_64 entry"));
  OfferedUpdate u;
  u.info = {std::string(strip_v(*version)), text(feed, "notes"), text(feed, "date")};
  u.current_version = config_.current_version;
  auto url = text(*platform, "url"), sha = text(*platform, "sha256"),
       sig = text(*platform, "signature");
  if (!url || !sha || !sig)
    co_return std::unexpected(
        std::string("the update feed's linux-x86_64 entry needs url, sha256 and signature"));
  u.url = *url;
  u.sha256 = lower(*sha);
  u.signature = *sig;
  co_return u;
}

// The key and signature are parsed before the network is used, so a bad one costs no transfer.
// Once the partial file exists, each failure removes it; after a success the caller owns it at the
// returned path.
base::Awaitable<std::expected<fs::path, std::string>> Updater::download(
    OfferedUpdate update, ChunkCallback on_chunk, std::function<void()> on_done) const {
  auto root = find_install_root(config_.executable);
  if (!root)
    co_return std::unexpected(
        std::string("this copy is not in an install root; it cannot update itself"));
  auto key = update_key(config_.public_key);
  if (!key) co_return std::unexpected("the update public key is unusable: " + key.error());
  auto sig_text = base::encoding::base64_decode(trim(update.signature));
  if (!sig_text) co_return std::unexpected(std::string("the update signature is not valid base64"));
  auto sig = core::minisign::Signature::parse(*sig_text);
  if (!sig)
    co_return std::unexpected("the update signature is not a minisign signature: " + sig.error());
  auto verifier = core::minisign::Verifier::begin(*key, *sig);
  if (!verifier)
    co_return std::unexpected("the update signature cannot be checked: " + verifier.error());

  auto partial = *root / (".download-" + update.info.version + ".partial");
  // O_TRUNC drops what an earlier attempt left under this name, O_NOFOLLOW refuses a link in place
  // of the file itself, and mode 0600 leaves access to this user alone.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    co_return std::unexpected(base::files::os_error(errno, partial, "create").to_string());
  auto file = std::make_shared<base::UniqueFd>(fd);
  auto hasher = std::make_shared<base::crypto::Sha256>();
  auto ver = std::make_shared<core::minisign::Verifier>(std::move(*verifier));
  auto total = std::make_shared<std::optional<std::uint64_t>>();
  auto write_failed = std::make_shared<bool>(false);
  auto remove_partial = [partial] {
    std::error_code ec;
    fs::remove(partial, ec);
  };

  net::RemoteClient client(
      {.connect_timeout = std::chrono::seconds(30), .total_timeout = config_.timeout});
  net::RemoteRequest req("GET", update.url);
  req.follow_redirects = true;
  // An answer other than 200 is turned down here and reported by the status test after the stream.
  // A content-length that is missing or does not parse leaves `total` empty, and the size check is
  // then skipped.
  std::function<bool(const net::RemoteStreamed&)> on_head = [total](const net::RemoteStreamed& h) {
    if (h.status != 200) return false;
    if (auto len = net::find_header(h.headers, "content-length")) {
      std::uint64_t n = 0;
      if (parse_number(trim(*len), n)) *total = n;
    }
    return true;
  };
  net::RemoteBodySink sink = [file, hasher, ver, total, write_failed,
                              on_chunk](std::string_view chunk) {
    std::string_view rest = chunk;
    // write may take only part of a chunk, so the loop goes on with the rest and repeats a call
    // that a signal broke off. The hash and the verifier see a chunk only after all of it is
    // written.
    while (!rest.empty()) {
      ssize_t n = ::write(file->get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *write_failed = true;
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    hasher->update(chunk);
    ver->update(chunk);
    if (on_chunk) on_chunk(chunk.size(), *total);
    return true;
  };
  auto streaming = client.stream(std::move(req), std::move(on_head), std::move(sink));
  auto streamed = co_await std::move(streaming);
  // Tested before the stream's own result, because stopping the sink may make the stream report a
  // failure too, while the disk is the real cause.
  if (*write_failed) {
    remove_partial();
    co_return std::unexpected(std::string("could not write the update to disk"));
  }
  if (!streamed) {
    remove_partial();
    co_return std::unexpected("the update download failed: " + streamed.error().to_string());
  }
  if (streamed->status != 200) {
    remove_partial();
    co_return std::unexpected("the update download answered HTTP " +
                              std::to_string(streamed->status));
  }
  if (*total && streamed->body_bytes != **total) {
    remove_partial();
    co_return std::unexpected(std::string("the update download was cut short"));
  }
  if (on_done) on_done();
  // The digest comes from the feed, so it only shows that the transfer matches the feed. The
  // signature below ties the archive to the key.
  auto digest = hasher->finish();
  if (base::crypto::to_hex(digest) != update.sha256) {
    remove_partial();
    co_return std::unexpected(std::string("the update's SHA-256 digest does not match the feed"));
  }
  if (auto ok = ver->finish(); !ok) {
    remove_partial();
    co_return std::unexpected("the update's signature does not verify: " + ok.error());
  }
  // The feed's label is not signed; the trusted comment is. Both must name the same release,
  // and it must be newer than this one, or an old signed archive could pass for a new one.
  auto signed_version = signed_release_version(sig->trusted_comment);
  if (!signed_version) {
    remove_partial();
    co_return std::unexpected(std::string("the update's signature names no version"));
  }
  if (strip_v(*signed_version) != strip_v(update.info.version)) {
    remove_partial();
    co_return std::unexpected("the update's signed version (" + *signed_version +
                              ") does not match the feed's (" + update.info.version + ")");
  }
  // A version that cannot be compared is refused, and so is an equal one: with 1.4.0 running,
  // 1.4.0 is refused and 1.4.1 passes.
  if (auto order = compare_versions(*signed_version, config_.current_version);
      !order || *order <= 0) {
    remove_partial();
    co_return std::unexpected("the update's signed version (" + *signed_version +
                              ") is not newer than the running one (" + config_.current_version +
                              ")");
  }
  if (::fsync(file->get()) != 0) {
    remove_partial();
    co_return std::unexpected(std::string("could not write the update to disk"));
  }
  co_return partial;
}

namespace {

// Whether `target`, taken relative to the folder of `entry`, stays inside the tree.
bool link_stays_inside(const fs::path& entry, const fs::path& target) {
  if (target.is_absolute()) return false;
  // Depth counts the folders below the tree's root along the path text. For entry bin/a with
  // target ../lib/b it runs 1, 0, 1, 2 and passes; with ../../etc it runs 1, 0, -1 and fails.
  int depth = 0;
  for (const auto& part : entry.parent_path() / target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

bool safe_entry_path(const fs::path& p) {
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// Entries are checked here and written below `into` (made canonical, so the libarchive check
// against symbolic links in the written paths holds for the whole path).
std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& staging) {
  std::error_code ec;
  auto into = fs::canonical(staging, ec);
  if (ec) return std::unexpected("the update cannot be unpacked: " + ec.message());
  std::unique_ptr<::archive, decltype(&archive_read_free)> in(archive_read_new(),
                                                              archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(std::string("the update archive cannot be read: ") +
                           archive_error_string(in.get()));
  std::unique_ptr<::archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                                archive_write_free);
  // SECURE_SYMLINKS refuses to write through a symbolic link on the way to an entry, and
  // SECURE_NODOTDOT refuses a path that contains "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // An install tree is far below these; an archive that unpacks past them is refused.
  constexpr std::uint64_t kMaxBytes = 4ull << 30;
  constexpr std::uint64_t kMaxEntries = 200'000;
  std::uint64_t bytes = 0, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return std::unexpected(std::string("the update archive is damaged: ") +
                             archive_error_string(in.get()));
    fs::path name(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    name = name.lexically_normal();
    // The archive's own root entry stands for the staging folder, which exists already. An entry
    // without a name is an empty path and fails the next test instead.
    if (name == "." || name == "./") continue;
    if (!safe_entry_path(name))
      return std::unexpected("the update archive has an entry outside its tree: " + name.string());
    auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected("the update archive has a special file: " + name.string());
    if (archive_entry_hardlink(e))
      return std::unexpected("the update archive has a hard link: " + name.string());
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      if (!t || !link_stays_inside(name, t))
        return std::unexpected("the update archive has a link out of its tree: " + name.string());
    }
    archive_entry_set_pathname(e, (into / name).c_str());
    // Counts the size that each header declares and takes a negative one as 0. The test comes
    // before the write, so the entry that passes 4 GiB or 200000 entries is not written.
    bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
    if (++entries > kMaxEntries || bytes > kMaxBytes)
      return std::unexpected(std::string("the update archive unpacks past its limits"));
    // Leaves at most full access for the owner and read and execute for others: 04777 becomes 0755
    // and 0664 becomes 0644. Set-id bits and write access for others are dropped.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK)
      return std::unexpected(std::string("the update cannot be unpacked: ") +
                             archive_error_string(out.get()));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK)
        return std::unexpected(std::string("the update archive is damaged: ") +
                               archive_error_string(in.get()));
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return std::unexpected(std::string("the update cannot be unpacked: ") +
                               archive_error_string(out.get()));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(std::string("the update cannot be unpacked: ") +
                             archive_error_string(out.get()));
  }
  // Closing applies folder times and permissions that libarchive held back until the contents were
  // written, so it can still fail and has to be checked.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(std::string("the update cannot be unpacked: ") +
                           archive_error_string(out.get()));
  return {};
}

}  // namespace

// Builds the new version beside the old ones and touches `current` last. The work blocks on the
// disk, so check_pass runs it through base::blocking. The caller must hold the staging lock,
// because the sweep below deletes every staging folder, even one that another install is filling.
std::expected<void, std::string> Updater::install(const OfferedUpdate& update,
                                                  const fs::path& archive) const {
  auto root = find_install_root(config_.executable);
  if (!root)
    return std::unexpected(
        std::string("this copy is not in an install root; it cannot update itself"));
  auto version = update.info.version;
  if (version.empty() || version.find('/') != std::string::npos || version == "." ||
      version == "..")
    return std::unexpected("the update's version cannot name a folder: " + version);
  auto versions = *root / "versions";
  if (auto d = base::files::create_dir_all(versions); !d)
    return std::unexpected(d.error().to_string());
  // What an install cut short (the process killed) left behind; `current` never pointed there.
  {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(versions, ec)) {
      auto n = e.path().filename().string();
      if (n.starts_with(".") && n.find(".staging-") != std::string::npos)
        (void)base::files::remove_all_no_follow(e.path());
    }
  }
  // The sweep above finds leftovers by this leading dot and ".staging-", so the two places must
  // change together.
  auto made = base::files::create_private_dir(versions, "." + version + ".staging-");
  if (!made) return std::unexpected(made.error().to_string());
  fs::path staging = std::move(*made);
  auto cleanup = [&] { (void)base::files::remove_all_no_follow(staging); };
  if (auto r = unpack(archive, staging); !r) {
    cleanup();
    return r;
  }
  std::error_code ec;
  // relaunch_target starts this path below `current`, so an archive without it is turned away
  // before the switch.
  if (!fs::is_regular_file(staging / "bin" / "taluvo-os", ec)) {
    cleanup();
    return std::unexpected(std::string("the update archive holds no bin/taluvo-os"));
  }
  auto final_dir = versions / version;
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    // A leftover of an earlier install of the same version that `current` does not use.
    auto current = fs::read_symlink(*root / "current", ec);
    // The link may hold a relative target, as this method writes it, or an absolute one. If it
    // already names this version, the installed tree is kept and the call succeeds.
    if (!ec && (current == fs::path("versions") / version || current == final_dir)) {
      cleanup();
      return {};
    }
    (void)base::files::remove_all_no_follow(final_dir);
  }
  // The tree gets its final name in one step and only once it is complete. If the name is still
  // taken, for instance because the removal above failed, the install fails and nothing is
  // overwritten.
  if (auto r = base::files::rename_no_replace(staging, final_dir); !r) {
    cleanup();
    return std::unexpected(r.error().to_string());
  }
  (void)base::files::sync_directory(versions);
  // The switch is one rename of a symbolic link: a crash leaves either version whole.
  auto link_tmp = *root / ".current.new";
  // A crash between creating and renaming the link leaves this name behind, and creating it again
  // would fail. An error here is ignored, since the next call reports a name that is still taken.
  fs::remove(link_tmp, ec);
  fs::create_directory_symlink(fs::path("versions") / version, link_tmp, ec);
  if (ec) return std::unexpected("could not switch to the new version: " + ec.message());
  if (::rename(link_tmp.c_str(), (*root / "current").c_str()) != 0)
    return std::unexpected(base::files::os_error(errno, *root / "current", "rename").to_string());
  (void)base::files::sync_directory(*root);
  fs::remove(archive, ec);
  return {};
}

// ----- staging lock --------------------------------------------------------------------------

StagingLock::StagingLock() {
  // The lock is a channel with room for one token: a token inside means held, an empty channel
  // means free.
  auto [tx, rx] = base::channel<int>(1);
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
}

// self_ lets hold and try_hold give out an owning pointer to the lock, so a Hold keeps it alive.
// Without this assignment the holds would be empty.
std::shared_ptr<StagingLock> StagingLock::create() {
  std::shared_ptr<StagingLock> l(new StagingLock());
  l->self_ = l;
  return l;
}

base::Awaitable<StagingLock::Hold> StagingLock::hold() {
  co_await tx_->send(0);
  co_return Hold(self_.lock());
}

StagingLock::Hold StagingLock::try_hold() {
  int token = 0;
  // The attempt does not wait. An empty Hold means that the lock is taken, so test it before
  // calling staged.
  if (!tx_->try_send(std::move(token))) return Hold();
  return Hold(self_.lock());
}

StagingLock::Hold& StagingLock::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    this->~Hold();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

StagingLock::Hold::~Hold() {
  if (!lock_) return;
  // This hold may be the lock's last owner: the lock, and the mutex in it, must outlive the
  // guard that unlocks that mutex.
  auto lock = std::move(lock_);
  // The token put in for this hold is still in the channel, so taking it out frees the lock
  // without waiting.
  std::lock_guard g(lock->rx_mutex_);
  (void)lock->rx_->try_receive();
}

// Needs a hold that owns the lock, as lock_ is followed without a test. Use the reference only
// while the hold lives; the value stays in the lock and outlasts the hold.
std::optional<std::string>& StagingLock::Hold::staged() {
  return lock_->staged_;
}

// ----- the checker ---------------------------------------------------------------------------

std::string UpdateCheckOutcome::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UpToDate>)
          return "UpToDate { current_version: \"" + v.current_version + "\" }";
        else if constexpr (std::is_same_v<T, Ready>)
          return "Ready { version: \"" + v.version + "\" }";
        else if constexpr (std::is_same_v<T, Failed>)
          return "Failed { reason: \"" + v.reason + "\" }";
        else
          return "IsolatedOff";
      },
      value);
}

// Runs one pass and turns each failure it meets into an outcome. `logged` becomes true only once
// the feed is usable and the state is found, so the loop prints nothing for a pass that ended
// earlier.
base::Awaitable<UpdateCheckOutcome> check_pass(AppHandle app, bool* logged) {
  if (logged) *logged = false;
  auto feed = feed_from_env();
  if (auto* inv = std::get_if<UpdateFeed::Invalid>(&feed.value))
    co_return UpdateCheckOutcome{UpdateCheckOutcome::Failed{inv->message}};
  if (std::holds_alternative<UpdateFeed::Off>(feed.value))
    co_return UpdateCheckOutcome{UpdateCheckOutcome::IsolatedOff{}};
  auto state = app->shell.state<UpdateState>();
  if (!state)
    co_return UpdateCheckOutcome{UpdateCheckOutcome::Failed{"update checker not started"}};
  if (logged) *logged = true;
  auto running = state->config.current_version;
  // Held to the end of the pass, so no other pass or restart can come between reading and writing
  // the staged version. Each co_return below releases it.
  auto hold = co_await state->staging->hold();
  auto updater = build_updater(state->config, feed);
  if (!updater) co_return UpdateCheckOutcome{UpdateCheckOutcome::Failed{updater.error()}};
  auto offered = co_await updater->check();
  if (!offered) co_return UpdateCheckOutcome{UpdateCheckOutcome::Failed{offered.error()}};
  if (!*offered) co_return UpdateCheckOutcome{UpdateCheckOutcome::UpToDate{running}};
  auto& update = **offered;
  // A staged version is still newer than the running one, so the feed goes on offering it until
  // the restart. This test keeps later passes from downloading it again.
  if (decide_update_action(hold.staged(), update.info.version)) {
    base::log::info(kTarget, "update v{} already staged", update.info.version);
    co_return UpdateCheckOutcome{UpdateCheckOutcome::Ready{update.info.version}};
  }
  base::log::info(kTarget, "downloading update v{} (current: {})", update.info.version, running);
  ChunkCallback on_chunk = [](std::size_t n, std::optional<std::uint64_t> total) {
    base::log::debug(kTarget, "update download: {} / {}", n,
                     total ? "Some(" + std::to_string(*total) + ")" : std::string("None"));
  };
  std::function<void()> on_done = [] {
    base::log::info(kTarget, "update download complete, installing...");
  };
  auto downloading = updater->download(update, std::move(on_chunk), std::move(on_done));
  auto file = co_await std::move(downloading);
  if (!file) co_return UpdateCheckOutcome{UpdateCheckOutcome::Failed{file.error()}};
  auto u = *updater;
  auto offer = update;
  auto path = *file;
  auto install = [u, offer, path] { return u.install(offer, path); };
  auto installing = base::blocking(std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed) {
    std::error_code ec;
    fs::remove(path, ec);
    co_return UpdateCheckOutcome{UpdateCheckOutcome::Failed{installed.error()}};
  }
  // Recorded only after the install succeeded, so a failed pass is tried again in full. The
  // `installed` flag is stored last with release order, so a reader that sees it with an acquire
  // load also finds the slot filled.
  hold.staged() = update.info.version;
  {
    std::lock_guard lock(state->available->mutex);
    state->available->value = update.info;
  }
  state->installed->store(true, std::memory_order_release);
  co_return UpdateCheckOutcome{UpdateCheckOutcome::Ready{update.info.version}};
}

// The item's id is kept only after the insert worked, so a failed insert is tried again on a later
// call. Once it is kept, a newer version changes the label and adds no second entry.
void upsert_update_menu_item_on_main_thread(const AppHandle& app, std::string_view version) {
  auto tray_state = app->shell.state<tray::TrayMenuState>();
  if (!tray_state) return;
  auto label = update_label(version);
  std::lock_guard lock(tray_state->update_mutex);
  if (tray_state->update) {
    if (auto r = app->shell.set_item_text(*tray_state->update, label); !r)
      base::log::warn(kTarget, "failed to relabel update menu item: {}", r.error());
    return;
  }
  if (auto r = app->shell.insert_item(0, {std::string(tray::kUpdate), label, true}); !r) {
    base::log::warn(kTarget, "failed to insert update menu item: {}", r.error());
    return;
  }
  base::log::info(kTarget, "tray menu: '{}' inserted", label);
  tray_state->update = std::string(tray::kUpdate);
}

namespace {

base::Awaitable<void> run_update_checker(AppHandle app) {
  co_await app->clock->sleep_for(kFirstPass);
  for (;;) {
    bool logged = false;
    auto pass = check_pass(app, &logged);
    auto outcome = co_await std::move(pass);
    if (logged) {
      if (auto* f = std::get_if<UpdateCheckOutcome::Failed>(&outcome.value))
        base::log::warn(kTarget, "update check failed: {}", f->reason);
      else
        base::log::info(kTarget, "update check: {}", outcome.debug());
      if (std::holds_alternative<UpdateCheckOutcome::Ready>(outcome.value)) {
        auto state = app->shell.state<UpdateState>();
        // check_pass gave the lock back when it ended, so the staged version is read under a new
        // hold. If a restart has kept its hold for good, this waits and the menu is left alone.
        // `state` is not null here, as Ready is returned only after it was found.
        auto hold = co_await state->staging->hold();
        if (auto staged = hold.staged()) {
          std::weak_ptr<App> weak = app;
          std::string v = *staged;
          if (!app->shell.post([weak, v] {
                if (auto a = weak.lock()) upsert_update_menu_item_on_main_thread(a, v);
              }))
            base::log::warn(kTarget, "failed to dispatch update menu item to main thread: {}",
                            "the event loop has ended");
        }
      }
    }
    co_await app->clock->sleep_for(kPause);
  }
}

}  // namespace

void spawn_update_checker(const AppHandle& app, UpdaterConfig config,
                          std::shared_ptr<core::UpdateSlot> slot) {
  auto state = std::make_shared<UpdateState>();
  state->config = std::move(config);
  state->available = std::move(slot);
  // Registered before the feed is looked at, so try_hold_staging finds the state and its lock even
  // where background checks stay off.
  app->shell.manage(state);
  auto feed = feed_from_env();
  if (auto* inv = std::get_if<UpdateFeed::Invalid>(&feed.value)) {
    base::log::warn(kTarget, "update feed misconfigured: {}", inv->message);
  } else if (std::holds_alternative<UpdateFeed::Off>(feed.value)) {
    base::log::info(kTarget,
                    "isolated: background update checks off (TALUVO_UPDATE_ENDPOINT unset)");
    return;
  } else if (auto c = effective_config(state->config, feed); !c) {
    // Without a feed and a key of our own nothing is asked and nothing is downloaded.
    base::log::info(kTarget, "{}", c.error());
    return;
  }
  app->spawn(run_update_checker(app));
}

}  // namespace taluvo::app_shell::update_checker
