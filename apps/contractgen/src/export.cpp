/*
 * Renders the TypeScript contract module in memory, makes the target's parent folder if needed and
 * then replaces the target file, turning a failure at either disk step into one readable message.
 */
#include "export.hpp"

#include <cerrno>
#include <system_error>

#include "module_text.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::contractgen {

namespace {

// Only the number is passed on, not its category, so the code must be an operating system error,
// as std::filesystem reports.
std::string os_text(const std::error_code& ec) {
  return base::files::os_error(ec.value(), {}, {}).message();
}

std::string quoted(const std::filesystem::path& p) {
  return base::text::debug_quote(base::text::decode_utf8_lossy(p.native()));
}

}  // namespace

std::filesystem::path default_output_path() {
  return std::filesystem::path(TALUVO_CONTRACTGEN_PACKAGE_DIR) / ".." / ".." / "ui-deferred" /
         "src" / "lib" / "generated" / "control-plane.ts";
}

std::expected<void, std::string> write_module(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare name such as "out.ts" has an empty parent, so there is no folder to make.
  if (!parent.empty()) {
    std::error_code ec;
    // Folders that already exist leave `ec` clear, so repeated runs pass.
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected("Failed to create output directory " + quoted(parent) + ": " +
                             os_text(ec));
  }
  auto text = control_plane_module(kSourcePath);
  // Replaced whole or not at all, so a build interrupted here never leaves half a module.
  auto written = base::files::write_file_atomic(path, text);
  if (!written) {
    return std::unexpected("Failed to write " + quoted(path) + ": " + written.error().message());
  }
  return {};
}

}  // namespace taluvo::contractgen

namespace taluvo::contractgen {
std::string display_path(const std::filesystem::path& path) {
  return base::text::decode_utf8_lossy(path.native());
}
}  // namespace taluvo::contractgen
