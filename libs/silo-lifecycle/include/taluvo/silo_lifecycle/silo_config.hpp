#pragma once

// Changing how a stopped silo will next be launched: its goose profile, model route, inference
// model and developer shell.

#include <optional>
#include <string>

#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

struct SiloConfigChange {
  std::optional<std::string> profile;
  std::optional<std::string> routing_mode;
  std::optional<std::string> inference_model;
  std::optional<bool> developer_shell;
};

base::Awaitable<std::expected<void, std::string>> set_silo_config(LifecycleContext ctx,
                                                                  std::string silo,
                                                                  SiloConfigChange change);

// oMLX must serve `model` at `base_url`; the refusal as the operation reports it.
base::Awaitable<std::expected<void, std::string>> check_omlx_model(std::string base_url,
                                                                   std::string model);

}  // namespace taluvo::silo_lifecycle
