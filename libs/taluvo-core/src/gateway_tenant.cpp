/*
 * Reads the tenant's stored on/off setting from a small JSON file under the data directory. The
 * settings directory is checked first, then the file is read and fed to StrictEnabled, a SAX
 * handler that stops at the first event it does not accept. The result has three outcomes: a
 * boolean, an empty optional when no setting is stored, or an error text. Callers therefore can
 * tell an absent setting from one that is false or corrupt.
 */
#include "gateway_tenant.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core_detail.hpp"
#include "taluvo/base/files.hpp"

namespace taluvo::core::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSettingLimit = 4096;

// Accepts exactly one object with exactly one member `enabled` holding a boolean.
struct StrictEnabled : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  int keys = 0;
  bool saw_enabled = false;
  std::optional<bool> value;
  bool expecting_enabled = false;
  std::string error;

  // Returning false makes the parser stop. The first message is kept, so a later failure cannot
  // hide the original cause.
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool null() override { return fail("invalid type: null, expected a boolean"); }
  bool boolean(bool v) override {
    if (depth != 1 || !expecting_enabled) return fail("invalid type: boolean");
    value = v;
    expecting_enabled = false;
    return true;
  }
  bool number_integer(number_integer_t) override {
    return fail("invalid type: integer, expected a boolean");
  }
  bool number_unsigned(number_unsigned_t) override {
    return fail("invalid type: integer, expected a boolean");
  }
  bool number_float(number_float_t, const string_t&) override {
    return fail("invalid type: floating point, expected a boolean");
  }
  bool string(string_t&) override { return fail("invalid type: string, expected a boolean"); }
  bool binary(binary_t&) override { return fail("invalid type"); }
  bool start_object(std::size_t) override {
    // Just the outermost object is allowed, so {"enabled":{}} fails here at depth 1.
    if (depth != 0) return fail("invalid type: map, expected a boolean");
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (k != "enabled") return fail("unknown field `" + k + "`, expected `enabled`");
    if (saw_enabled) return fail("duplicate field `enabled`");
    saw_enabled = true;
    expecting_enabled = true;
    return true;
  }
  bool end_object() override {
    --depth;
    // Catches an empty object, which would otherwise end without any error.
    if (!saw_enabled) return fail("missing field `enabled`");
    return true;
  }
  bool start_array(std::size_t) override {
    return fail("invalid type: sequence, expected struct StoredSetting");
  }
  bool end_array() override { return fail("invalid type"); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }
};

}  // namespace

std::expected<std::optional<bool>, std::string> read_tenant_gateway_enabled(
    const fs::path& data_dir) {
  const fs::path dir = data_dir / "gateway-settings";
  const fs::path file = dir / "tenant.json";
  // A missing directory is not an error here and falls through to the file read. A link is refused
  // even if it points to a directory, and it gets its own message.
  if (auto st = lstat_path(dir); !st) {
    return std::unexpected(st.error().to_string());
  } else if (*st && !S_ISDIR((*st)->st_mode)) {
    return std::unexpected(S_ISLNK((*st)->st_mode)
                               ? "symlink: " + display(dir)
                               : "corrupt setting: " + display(dir) + ": not a directory");
  }
  auto bytes = base::files::read_small_file_if_exists(file, kSettingLimit);
  if (!bytes) return std::unexpected(bytes.error().to_string());
  // No file means no setting, which is not the same as false.
  if (!*bytes) return std::optional<bool>{};
  StrictEnabled sax;
  // The final argument turns on strict mode, so extra text after the closing brace is an error.
  bool ok = nlohmann::json::sax_parse(**bytes, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.value)
    return std::unexpected("corrupt setting: " + display(file) + ": " + sax.error);
  return std::optional<bool>{*sax.value};
}

}  // namespace taluvo::core::detail
