#pragma once

// Content compiled in from libs/taluvo-core/assets/settings (see taluvo_embed_files).

#include <string_view>

namespace taluvo::core::settings_assets {
extern const std::string_view persona_recipe_json;
extern const std::string_view goose_package_json;
extern const std::string_view goose_package_sha256;
extern const std::string_view goose_package_content_hash;
}  // namespace taluvo::core::settings_assets
