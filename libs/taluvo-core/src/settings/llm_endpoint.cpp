/*
 * Keeps one optional LLM endpoint setting per silo as a JSON file and turns it into the view, the
 * probe target and the data label built from it. Upsert requests, stored files and writes all pass
 * through validate_endpoint_config, which normalises the address and checks the locality override
 * against it. The storage functions handle the file alone, while the API key is looked up
 * separately through an McpSecretStore. An absent file is a normal result, not an error: the view
 * then falls back to a built-in local default and the probe target is empty.
 */
#include "taluvo/core/settings/llm_endpoint.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "detail.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/provider_validation.hpp"
#include "taluvo/core/credentials/token_manager.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::core::llm_endpoint {

namespace fs = std::filesystem;
using namespace settings_detail;
using K = LlmEndpointError::Kind;

// Io text is passed on without a prefix, since callers hand in a ready system error message; the
// other named kinds get a prefix naming what was wrong.
LlmEndpointError LlmEndpointError::make(Kind k, std::string t) {
  switch (k) {
    case Kind::InvalidSilo:
      return {k, "invalid silo: " + t};
    case Kind::InvalidUrl:
      return {k, "invalid URL: " + t};
    case Kind::InvalidOverride:
      return {k, "invalid override: " + t};
    case Kind::InvalidSecret:
      return {k, "invalid secret: " + t};
    case Kind::Corrupt:
      return {k, "corrupt endpoint setting: " + t};
    case Kind::Io:
      return {k, std::move(t)};
    case Kind::SecretStore:
      return {k, "secret store: " + t};
  }
  // Reached only if k holds a value outside the cases above.
  return {k, std::move(t)};
}

namespace {
std::unexpected<LlmEndpointError> err(K k, std::string t) {
  return std::unexpected(LlmEndpointError::make(k, std::move(t)));
}
}  // namespace

std::string_view data_label_text(EndpointDataLabel l) noexcept {
  switch (l) {
    case EndpointDataLabel::ThisMac:
      return "this Mac";
    case EndpointDataLabel::AnotherMac:
      return "another Mac you own";
    case EndpointDataLabel::LeavesYourMacs:
      return "leaves your Macs";
  }
  return "";
}

// The silo is the scope and the other two parts are constants, so a silo has exactly one endpoint
// key. Changing either constant would make keys stored under the old reference unfindable.
mcp_servers::McpSecretRef llm_endpoint_secret_ref(std::string_view silo) {
  return {mcp_servers::SiloScope{std::string(silo)}, "_llm_endpoint", "API_KEY"};
}

// The bool reports whether the address itself is loopback, and an override never changes it; the
// label is what the override can move. For example, a loopback URL marked Remote gives {true,
// LeavesYourMacs}, as a local port may forward elsewhere. An override that merely repeats the
// default, or contradicts the address, is refused.
LlmResult<std::pair<bool, EndpointDataLabel>> endpoint_data_label(
    std::string_view url, std::optional<EndpointLocalityOverride> o) {
  const bool loopback = is_loopback_endpoint_url(url);
  if (loopback) {
    if (!o) return std::pair{true, EndpointDataLabel::ThisMac};
    if (*o == EndpointLocalityOverride::Remote)
      return std::pair{true, EndpointDataLabel::LeavesYourMacs};
    return err(K::InvalidOverride, "an address on this Mac can only be marked remote");
  }
  if (!o) return std::pair{false, EndpointDataLabel::LeavesYourMacs};
  if (*o == EndpointLocalityOverride::AnotherMac)
    return std::pair{false, EndpointDataLabel::AnotherMac};
  return err(K::InvalidOverride,
             "an address off this Mac can only be marked as another Mac you own");
}

// Returns the normalised URL, not the address as typed. The override is checked against that
// normalised form, so the label and the URL in use cannot disagree.
LlmResult<std::string> validate_endpoint_config(const FolderLlmEndpointConfig& c) {
  auto url = validate_and_normalise_openai_endpoint_url(c.address);
  if (!url) return err(K::InvalidUrl, url.error());
  if (auto l = endpoint_data_label(*url, c.locality_override); !l)
    return std::unexpected(l.error());
  return *url;
}

LlmResult<FolderLlmEndpointConfig> validate_endpoint_upsert(
    const FolderLlmEndpointUpsertRequest& r) {
  // Checked first because the two wishes contradict each other and neither could be given
  // precedence.
  if (r.api_key && r.clear_api_key)
    return err(K::InvalidSecret, "a key cannot be set and cleared at once");
  if (r.api_key)
    if (auto v = mcp_servers::validate_mcp_secret_value("API_KEY", *r.api_key); !v)
      return err(K::InvalidSecret, v.error().to_string());
  // The trimmed address is kept as the user wrote it. The normalised URL is not stored but derived
  // again on each use.
  FolderLlmEndpointConfig c{std::string(base::text::trim_ascii(r.address)), r.locality_override};
  if (auto v = validate_endpoint_config(c); !v) return std::unexpected(v.error());
  return c;
}

// These literals must agree with what build_llm_endpoint_view would derive for a loopback address
// without override, including the text from data_label_text. The leading false is what tells this
// default from a stored setting, where that function puts true.
FolderLlmEndpointView default_llm_endpoint_view(bool has_api_key) {
  return {false,
          "http://127.0.0.1:8000",
          "http://127.0.0.1:8000/v1",
          true,
          std::nullopt,
          EndpointDataLabel::ThisMac,
          "this Mac",
          has_api_key,
          true};
}

// Validates again even for a config that came from storage, because the normalised URL is needed
// here and callers may pass a config from elsewhere.
LlmResult<FolderLlmEndpointView> build_llm_endpoint_view(
    const std::optional<FolderLlmEndpointConfig>& c, bool has_api_key) {
  if (!c) return default_llm_endpoint_view(has_api_key);
  auto url = validate_endpoint_config(*c);
  if (!url) return std::unexpected(url.error());
  auto l = endpoint_data_label(*url, c->locality_override);
  if (!l) return std::unexpected(l.error());
  return FolderLlmEndpointView{true,
                               c->address,
                               *url,
                               l->first,
                               c->locality_override,
                               l->second,
                               std::string(data_label_text(l->second)),
                               has_api_key,
                               true};
}

namespace storage {

// The name is validated before it becomes part of a path, so a rejected silo never reaches the
// file system. The functions below that take a silo get their path here.
LlmResult<fs::path> silo_llm_endpoint_path(const fs::path& data_dir, std::string_view silo) {
  if (auto v = validate_silo_name(silo); !v) return err(K::InvalidSilo, v.error().to_string());
  return data_dir / "llm-endpoints" / (std::string(silo) + ".json");
}

LlmResult<std::optional<std::string>> read_silo_llm_endpoint_raw(const fs::path& data_dir,
                                                                 std::string_view silo) {
  auto p = silo_llm_endpoint_path(data_dir, silo);
  if (!p) return std::unexpected(p.error());
  const std::string ps = p->string();
  const std::string too_big = ps + ": exceeds 16384 bytes";
  // This first look separates "no setting" from real failures and turns away irregular or
  // oversized files before anything is opened.
  auto st = lstat_path(*p);
  if (st.absent()) return std::optional<std::string>{};
  if (!st.exists()) return err(K::Io, base::files::os_error_text(st.err));
  if (!S_ISREG(st.st.st_mode)) return err(K::Corrupt, ps + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st.st_size) > kEndpointLimit) return err(K::Corrupt, too_big);
  auto fd = open_read_nofollow(*p);
  if (!fd) return err(K::Io, base::files::os_error_text(fd.error()));
  // The path may have been replaced between the look above and the open, so the type is checked
  // again on the descriptor actually being read.
  auto fst = fstat_fd(fd->get());
  if (!fst) return err(K::Io, base::files::os_error_text(fst.error()));
  if (!S_ISREG(fst->st_mode)) return err(K::Corrupt, ps + ": not a regular file");
  // One byte beyond the limit is requested so that a file which grew after the size check shows up
  // as too big instead of being cut off at the limit and parsed.
  auto bytes = read_at_most(fd->get(), kEndpointLimit + 1);
  if (!bytes) return err(K::Io, base::files::os_error_text(bytes.error()));
  if (bytes->size() > kEndpointLimit) return err(K::Corrupt, too_big);
  return std::optional<std::string>(std::move(*bytes));
}

LlmResult<std::optional<FolderLlmEndpointConfig>> read_silo_llm_endpoint(const fs::path& data_dir,
                                                                         std::string_view silo) {
  auto raw = read_silo_llm_endpoint_raw(data_dir, silo);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<FolderLlmEndpointConfig>{};
  // The raw read has already accepted this silo name, so the result holds a value and can be
  // dereferenced.
  const std::string ps = silo_llm_endpoint_path(data_dir, silo)->string();
  auto c = base::json::read<FolderLlmEndpointConfig>(**raw);
  if (!c) return err(K::Corrupt, ps + ": " + c.error().to_string());
  // An invalid URL or override found here came from the file, not from a request, so it is
  // reported as Corrupt with the path in front.
  if (auto v = validate_endpoint_config(*c); !v)
    return err(K::Corrupt, ps + ": " + v.error().to_string());
  return std::optional<FolderLlmEndpointConfig>(std::move(*c));
}

LlmResult<void> write_silo_llm_endpoint(const fs::path& data_dir, std::string_view silo,
                                        const FolderLlmEndpointConfig& config) {
  // Validation and the size check come before any directory or file is touched, so a refused
  // config leaves the stored one as it was.
  if (auto v = validate_endpoint_config(config); !v) return std::unexpected(v.error());
  auto p = silo_llm_endpoint_path(data_dir, silo);
  if (!p) return std::unexpected(p.error());
  const std::string text = base::json::write_pretty(config);
  if (text.size() > kEndpointLimit) return err(K::InvalidUrl, "setting exceeds 16384 bytes");
  const fs::path dir = p->parent_path();
  auto st = lstat_path(dir);
  if (st.absent()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(K::Io, base::files::os_error_text(ec.value()));
  } else if (!st.exists()) {
    return err(K::Io, base::files::os_error_text(st.err));
  } else if (!S_ISDIR(st.st.st_mode)) {
    return err(K::Corrupt, dir.string() + ": not a directory");
  }
  // Runs on every write, also for a directory that already existed, so its mode is brought back to
  // owner-only. Parents made by create_directories are not changed.
  if (::chmod(dir.c_str(), 0700) != 0) return err(K::Io, base::files::os_error_text(errno));
  if (auto w = atomic_write_file(*p, text); !w) return err(K::Io, w.error().message());
  return {};
}

LlmResult<void> delete_silo_llm_endpoint(const fs::path& data_dir, std::string_view silo) {
  auto p = silo_llm_endpoint_path(data_dir, silo);
  if (!p) return std::unexpected(p.error());
  // A missing file counts as deleted, so repeating the call succeeds. The API key in the secret
  // store is not touched.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT)
    return err(K::Io, base::files::os_error_text(errno));
  return {};
}

// Works from file names alone and opens nothing, so a listed silo may still fail to read as
// corrupt.
LlmResult<std::vector<std::string>> list_configured_llm_endpoint_silos(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / "llm-endpoints", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return err(K::Io, base::files::os_error_text(ec.value()));
  }
  std::vector<std::string> out;
  // A failed increment sets ec and makes the iterator equal to end, which stops the loop; the
  // check after it then reports the error instead of returning a partial list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::text::is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    // Drops the five characters of ".json": "notes.json" has 10, so the first 5 remain and give
    // "notes".
    std::string stem = name.substr(0, name.size() - 5);
    if (is_valid_silo_name(stem)) out.push_back(std::move(stem));
  }
  if (ec) return err(K::Io, base::files::os_error_text(ec.value()));
  // Directory iteration has no defined order, so sorting keeps the result stable between calls.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace storage

// Gives the normalised URL and the key lookup's result. With nothing configured the result is
// empty, so the built-in default address is not offered as a target, and the secret store is not
// consulted.
LlmResult<std::optional<std::pair<std::string, std::optional<std::string>>>>
folder_endpoint_probe_target(const fs::path& data_dir, std::string_view silo,
                             mcp_secrets::McpSecretStore& secrets) {
  using Out = std::optional<std::pair<std::string, std::optional<std::string>>>;
  auto c = storage::read_silo_llm_endpoint(data_dir, silo);
  if (!c) return std::unexpected(c.error());
  if (!*c) return Out{};
  auto url = validate_endpoint_config(**c);
  if (!url) return std::unexpected(url.error());
  auto key = secrets.get(llm_endpoint_secret_ref(silo));
  if (!key) return err(K::SecretStore, key.error().to_string());
  return Out(std::pair{std::move(*url), std::move(*key)});
}

}  // namespace taluvo::core::llm_endpoint
