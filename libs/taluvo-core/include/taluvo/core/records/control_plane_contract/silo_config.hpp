/*
 * Binds the silo configuration request to its JSON keys.
 */
#pragma once

#include <optional>
#include <string>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// The body of /api/silo/config.
struct SiloConfigRequest {
  std::string name;
  // Empty when the request does not mention it, as with the members below; only the name is
  // mandatory.
  std::optional<std::string> profile;
  std::optional<std::string> routing_mode;  // as text
  std::optional<std::string> inference_model;
  std::optional<bool> developer_shell;
};

}  // namespace taluvo::core

// Specialised from the global scope by its qualified name; `field` is still found, because the
// struct belongs to taluvo::base::json.
template <>
struct taluvo::base::json::Record<taluvo::core::SiloConfigRequest> {
  using R = taluvo::core::SiloConfigRequest;
  static constexpr std::string_view expecting = "struct SiloConfigRequest";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("profile", &R::profile),
                                            field("routing_mode", &R::routing_mode),
                                            field("inference_model", &R::inference_model),
                                            field("developer_shell", &R::developer_shell)};
};
