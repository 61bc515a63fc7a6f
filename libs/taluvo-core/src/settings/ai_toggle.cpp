/*
 * Reads and writes the small settings that decide whether AI runs, whether the network is cut off
 * and whether cloud use is on. The toggle leans towards on: only a file that parses with state
 * "off" yields a value, while a missing, broken or unknown one yields nullopt. The trust settings
 * lean the other way, since a file that exists but can't be used gives the closed configuration.
 * The cloud switch comes from an environment variable and stays off unless that holds an accepted
 * word.
 */
#include "taluvo/core/settings/ai_toggle.hpp"

#include "detail.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/settings/trust_config.hpp"

namespace taluvo::core {
namespace {

// write fills running_set exactly when state is "off", and read ignores it for any other state.
struct ToggleFile {
  std::string state;
  std::optional<std::vector<std::string>> running_set;
};

struct TrustFile {
  std::uint32_t schema_version = 1;
  bool network_blackhole = false;
};

}  // namespace
}  // namespace taluvo::core

namespace taluvo::base::json {
template <>
struct Record<core::ToggleFile> {
  using T = core::ToggleFile;
  static constexpr std::string_view expecting = "struct ToggleFile";
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("running_set", &T::running_set)};
};
template <>
struct Record<core::TrustFile> {
  using T = core::TrustFile;
  static constexpr std::string_view expecting = "struct TrustConfig";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version),
                 field("network_blackhole", &T::network_blackhole, default_value(false))};
};
}  // namespace taluvo::base::json

namespace taluvo::core {

namespace fs = std::filesystem;
using namespace settings_detail;

namespace ai_toggle {

constexpr std::string_view kTarget = "taluvo_core::ai_toggle";

// The optional is the switch itself: nullopt means on, and a vector, even an empty one, means off.
// An "off" file without running_set therefore comes back as an empty vector, not as nullopt.
std::optional<std::vector<std::string>> read(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  auto text = base::files::read_file(path);
  if (!text) {
    base::log::warn(kTarget, "ai-toggle state file not found at {}: {}", path.string(),
                    text.error().message());
    return std::nullopt;
  }
  auto file = base::json::read<ToggleFile>(*text);
  if (!file) {
    base::log::warn(kTarget, "failed to parse ai-toggle state file {}: {}", path.string(),
                    file.error().to_string());
    return std::nullopt;
  }
  if (file->state == "off") return file->running_set.value_or(std::vector<std::string>{});
  if (file->state != "on")
    base::log::warn(kTarget, "unknown ai-toggle state value: {}", file->state);
  return std::nullopt;
}

// The state follows from whether running_set holds a value: a list, empty or not, stores "off" and
// nullopt stores "on", which read maps back the same way.
std::expected<void, std::string> write(const fs::path& data_dir,
                                       const std::optional<std::vector<std::string>>& running_set) {
  ToggleFile f;
  f.state = running_set ? "off" : "on";
  f.running_set = running_set;
  const std::string bytes = base::json::write(f);
  // Flushed file and folder: a switched-off AI must stay off across a crash.
  TempWrite opt;
  opt.sync_file = true;
  opt.sync_dir = true;
  auto r = write_via_temp(data_dir / kFileName, bytes, opt);
  if (!r) return std::unexpected(base::files::os_error_text(r.error().err));
  return {};
}

}  // namespace ai_toggle

namespace trust_config {

constexpr std::string_view kTarget = "taluvo_core::trust_config";

TrustConfig load_or_default(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  // Only ENOENT counts as not configured and gives a default TrustConfig; every later failure
  // returns this value, with network_blackhole set.
  const TrustConfig closed{1, true};
  auto fd = open_read_nofollow(path);
  if (!fd && fd.error() == ENOENT) return TrustConfig{};
  if (!fd) {
    base::log::warn(kTarget, "trust-config open failed at {}: {}; using defaults", path.string(),
                    base::files::os_error_text(fd.error()));
    return closed;
  }
  // Asked of the open descriptor, so the answer belongs to the very file that is read. A FIFO
  // opens without waiting because of O_NONBLOCK and is turned away here.
  if (auto st = fstat_fd(fd->get()); !st || !S_ISREG(st->st_mode)) {
    base::log::warn(kTarget, "trust-config read failed at {}: {}; using defaults", path.string(),
                    "not a regular file");
    return closed;
  }
  auto bytes = read_at_most(fd->get(), 65536);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) {
    base::log::warn(kTarget, "trust-config read failed at {}: {}; using defaults", path.string(),
                    bytes ? std::string("stream did not contain valid UTF-8")
                          : base::files::os_error_text(bytes.error()));
    return closed;
  }
  // read_at_most stops at the cap and can't tell a full file from a cut one, so exactly 65536
  // bytes is refused and 65535 is the largest size accepted.
  if (bytes->size() == 65536) {
    base::log::warn(kTarget, "trust-config at {} hit {}-byte read cap; treating as malformed",
                    path.string(), 65536);
    return closed;
  }
  auto file = base::json::read<TrustFile>(*bytes);
  if (!file) {
    base::log::warn(kTarget, "trust-config parse failed at {}: {}; using defaults", path.string(),
                    file.error().to_string());
    return closed;
  }
  return TrustConfig{file->schema_version, file->network_blackhole};
}

TrustConfig load_for_silo(const fs::path& data_dir, std::string_view silo) {
  const auto own = data_dir / "silo_metadata" / std::string(silo);
  std::error_code ec;
  // symlink_status doesn't follow the last component, so even a dangling link counts as present;
  // load_or_default then fails to open it and returns the closed configuration.
  const auto st = fs::symlink_status(own / kFileName, ec);
  // Anything at the silo's own path decides (an unusable file fails closed there too).
  if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none)
    return load_or_default(own);
  return load_or_default(data_dir);
}

}  // namespace trust_config

namespace cloud_switch {

// Accepts "1" or "true" in any ASCII letter case after trimming: " TRUE " gives true, while "yes",
// "01" and an unset value give false.
bool cloud_enabled_from_env(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  auto t = base::text::trim_ascii(*value);
  if (t == "1") return true;
  // Keeps t[i] in range below and rejects longer words that merely begin with "true".
  if (t.size() != 4) return false;
  static constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool cloud_enabled_from_process_env() noexcept {
  const char* v = std::getenv("TALUVO_CLOUD_ENABLED");
  if (!v) return false;
  std::string_view s(v);
  if (!base::text::is_valid_utf8(s)) return false;
  return cloud_enabled_from_env(s);
}

}  // namespace cloud_switch
}  // namespace taluvo::core
