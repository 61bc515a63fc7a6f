/*
 * Finds the executables the program runs and checks their SHA-256 hashes. Lookup prefers the
 * installed copy under the data directory and turns to the system PATH only when an environment
 * variable permits it. One streaming hash function serves both kinds of check: comparison with a
 * pinned hash passed in by the caller, and comparison with a baseline file written earlier for two
 * paths. The baseline must be written before it can be verified, and both steps derive their keys
 * from the paths in the same way.
 */
#include "taluvo/process_manager/runtime_binaries.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/process.hpp"

namespace taluvo::process_manager {

namespace fs = std::filesystem;
using core::AppError;

namespace {

// Takes the errno value as an argument, so ENOENT reads "No such file or directory (os error 2)"
// on common platforms.
std::string os_error(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// The result keeps its JSON quotes and escapes, which suits messages; path_text returns the same
// text without them.
std::string lossy(const fs::path& p) {
  // Keys and messages carry the path as text; bytes that are not UTF-8 become U+FFFD.
  return nlohmann::json(p.native()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Dumping replaces invalid bytes and parsing then removes the quotes and escapes. The baseline
// keys are made here, so a change would stop existing baselines from matching such paths.
std::string path_text(const fs::path& p) {
  auto quoted =
      nlohmann::json(p.native()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative char values.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns a view into the caller's buffer, which has to outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The text takes three placeholders in this order: path, actual hash, expected hash. The format
// type lets the compiler check them at each call. Letter case is ignored, so a pin may be written
// in upper or lower case.
std::expected<void, AppError> verify_pinned(
    const fs::path& path, std::string_view expected,
    fmt::format_string<std::string, std::string&, std::string_view&> text) {
  auto actual = file_sha256(path);
  if (!actual) return std::unexpected(actual.error());
  if (iequal_ascii(*actual, expected)) return {};
  return std::unexpected(AppError::runtime(fmt::format(text, path.string(), *actual, expected)));
}

}  // namespace

// A name outside the table and a listed file that is absent are handled alike: both go on to the
// PATH lookup if it is enabled.
std::expected<fs::path, AppError> resolve_binary(std::string_view name, const fs::path& data_dir) {
  static constexpr std::pair<std::string_view, std::string_view> kInstalled[] = {
      {"goose", "runtime/goose"},
      {"node", "runtime/node"},
      {"openclaw", "runtime/node_modules/.bin/openclaw"},
      {"korvo-core", "runtime/korvo-core"},
      {"agentgateway", "runtime/agentgateway"}};
  for (const auto& [n, rel] : kInstalled) {
    if (n != name) continue;
    auto p = data_dir / rel;
    std::error_code ec;
    // The error_code overload turns a missing file into false instead of an exception. Symbolic
    // links are followed, so a link to a regular file counts.
    if (fs::is_regular_file(p, ec)) return p;
  }
  const char* dev = std::getenv("TALUVO_DEV_RESOLVE_PATH");
  // Only the exact text "1" enables the fallback; "true" or an empty value does not.
  if (!dev || std::string_view(dev) != "1")
    return std::unexpected(AppError::runtime(fmt::format(
        "binary '{}' not found at bundled path; system PATH fallback is disabled in release builds "
        "(set TALUVO_DEV_RESOLVE_PATH=1 to override)",
        name)));
  base::process::SpawnOptions o;
  o.program = "which";
  o.args = {std::string(name)};
  if (const char* path = std::getenv("PATH")) o.env = {{"PATH", path}};
  auto run = base::process::run(o);
  if (!run)
    return std::unexpected(AppError::runtime(
        fmt::format("failed to run `which {}`: {}", name, run.error().message())));
  if (run->status.success()) {
    // The output of which ends in a newline that must not become part of the path. The view points
    // into run, so it is copied before returning.
    auto out = trim(run->stdout_data);
    if (!out.empty()) return fs::path(std::string(out));
  }
  return std::unexpected(AppError::runtime(fmt::format(
      "binary '{}' not found (checked bundled at {} and system PATH)", name, lossy(data_dir))));
}

// Reads in 8 KiB pieces, so memory use does not grow with the file. An empty file is not an error
// and yields the hash of no bytes.
std::expected<std::string, AppError> file_sha256(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        AppError::runtime(fmt::format("cannot open '{}': {}", path.string(), os_error(errno))));
  base::crypto::Sha256 h;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; nothing was consumed, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(
          AppError::runtime(fmt::format("cannot read '{}': {}", path.string(), os_error(errno))));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return base::crypto::to_hex(h.finish());
}

// A file that cannot be read fails with the error from file_sha256 instead of this text.
std::expected<void, AppError> verify_goose_hash(const fs::path& path, std::string_view expected) {
  return verify_pinned(
      path, expected,
      "the Goose binary at '{}' does not match the build this release was published against: it "
      "hashes to {}, expected {}. Refusing to launch it. The repair_machine_goose_runtime MCP tool "
      "re-fetches and reinstalls the pinned binary for this machine; alternatively, update the pin "
      "if a newer build is intended.");
}

std::expected<void, AppError> verify_korvo_core_hash(const fs::path& path,
                                                     std::string_view expected) {
  return verify_pinned(path, expected,
                       "the korvo-core binary at '{}' does not match the pinned release: it hashes "
                       "to {}, expected {}. Refusing to use it.");
}

std::expected<void, AppError> verify_agentgateway_hash(const fs::path& path,
                                                       std::string_view expected) {
  return verify_pinned(path, expected,
                       "the agentgateway binary at '{}' does not match the pinned release: it "
                       "hashes to {}, expected {}. Refusing to use it.");
}

namespace integrity {

std::string IntegrityError::to_string() const {
  switch (kind) {
    case Kind::Mismatch:
      return "integrity mismatch: " + detail;
    case Kind::BaselineNotFound:
      return "integrity baseline not found";
    case Kind::Io:
      return "integrity io error: " + detail;
  }
  return {};
}

// Both files are hashed before anything is written, so a failure on either leaves an existing
// baseline untouched.
std::expected<void, std::string> write_baseline(const fs::path& dir, const fs::path& first,
                                                const fs::path& second) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto* f : {&first, &second}) {
    auto d = file_sha256(*f);
    if (!d) return std::unexpected(d.error().to_string());
    // The key is the path as given, not resolved, so verify needs the same spelling. Passing one
    // path twice leaves a single entry.
    doc[path_text(*f)] = *d;
  }
  auto w = base::files::write_file_atomic(dir / kBaselineFile, doc.dump(2));
  if (!w) return std::unexpected(w.error().to_string());
  return {};
}

// Stops at the first problem. The error kind separates a baseline that was never written from one
// that cannot be read and from a hash that differs.
std::expected<void, IntegrityError> verify(const fs::path& dir, const fs::path& first,
                                           const fs::path& second) {
  using K = IntegrityError::Kind;
  const auto file = dir / kBaselineFile;
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only ENOENT means there is no baseline; a permission problem, for example, is reported as
    // Io.
    if (errno == ENOENT) return std::unexpected(IntegrityError{K::BaselineNotFound, {}});
    return std::unexpected(IntegrityError{K::Io, os_error(errno)});
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IntegrityError{K::Io, os_error(errno)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(IntegrityError{K::Io, "baseline is not a JSON object of texts"});
  // Every entry is checked, also those for other paths, so the get<std::string>() below cannot
  // throw.
  for (const auto& [k, v] : doc.items())
    if (!v.is_string())
      return std::unexpected(IntegrityError{K::Io, "baseline value for " + k + " is not a text"});
  for (const auto* f : {&first, &second}) {
    const auto key = path_text(*f);
    auto it = doc.find(key);
    // A path without an entry counts as a mismatch, whereas a file that cannot be hashed counts as
    // Io.
    if (it == doc.end())
      return std::unexpected(
          IntegrityError{K::Mismatch, fmt::format("path {} not found in baseline", key)});
    auto actual = file_sha256(*f);
    if (!actual) return std::unexpected(IntegrityError{K::Io, actual.error().to_string()});
    const auto stored = it->get<std::string>();
    // The comparison is exact, unlike the pin check: both sides come from file_sha256 and share
    // its letter case.
    if (stored != *actual)
      return std::unexpected(IntegrityError{
          K::Mismatch, fmt::format("{}: expected {}, got {}", key, stored, *actual)});
  }
  return {};
}

}  // namespace integrity

}  // namespace taluvo::process_manager
