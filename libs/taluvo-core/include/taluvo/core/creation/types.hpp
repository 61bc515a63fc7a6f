#pragma once

#include <string>
#include <string_view>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// A string key of a request record that reads absent or null as empty text; any other
// non-string value fails with the reader's invalid-type error at that key.
template <class Owner>
constexpr auto deserialize_null_default(std::string_view name, std::string Owner::*member) {
  return base::json::field(name, member, base::json::default_init, base::json::null_as_default);
}

}  // namespace taluvo::core
