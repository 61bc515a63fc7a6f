#pragma once

// Cross-origin resource sharing as a layer. Preflights (OPTIONS with Origin and
// Access-Control-Request-Method) are answered here, before any later layer such as an
// authentication check runs; browsers send them without credentials. Other requests pass on and
// get the allow-origin header when their Origin is on the list.

#include <string>
#include <vector>

#include "taluvo/net/router.hpp"

namespace taluvo::net {

struct CorsOptions {
  // Exact origins ("http://127.0.0.1:3333"); compared byte for byte.
  std::vector<std::string> allowed_origins;
  std::vector<Method> allowed_methods;
  // Lower-case header names.
  std::vector<std::string> allowed_headers;
};

Layer cors_layer(CorsOptions options);

}  // namespace taluvo::net
