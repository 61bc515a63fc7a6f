#pragma once

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// What the user interface may offer for one silo.
struct SiloCapabilities {
  bool has_runtime = false;
  bool can_delete = true;  // false for the reserved silo "system"
  bool can_open_dashboard = false;
  bool can_chat = false;  // written only when true
};

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Codec<core::SiloCapabilities> {
  static void write(Writer& w, const core::SiloCapabilities& c);
  static bool read(Reader& r, core::SiloCapabilities& c);
};

}  // namespace taluvo::base::json
