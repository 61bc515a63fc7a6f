#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace taluvo::core::detail {

// The tenant gateway setting `<data_dir>/gateway-settings/tenant.json`: nothing when absent,
// the stored value otherwise, an error text when it cannot be read (link, not a regular
// file, over 4096 bytes, not exactly {"enabled":<bool>}).
std::expected<std::optional<bool>, std::string> read_tenant_gateway_enabled(
    const std::filesystem::path& data_dir);

}  // namespace taluvo::core::detail
