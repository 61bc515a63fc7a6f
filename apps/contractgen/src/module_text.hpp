#pragma once

#include <string>
#include <string_view>

namespace taluvo::contractgen {

// The management API contract as one TypeScript module for the web UI: ports, route texts and
// the shapes of request, response and event bodies. `source_path` is the exporter's source
// file as the header comment names it.
std::string control_plane_module(std::string_view source_path);

}  // namespace taluvo::contractgen
