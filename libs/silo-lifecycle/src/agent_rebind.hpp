#pragma once

#include <filesystem>
#include <string_view>

namespace taluvo::silo_lifecycle {

// After a silo moved to a new name on disk: its Local agent's record follows it, so the new
// name resolves to the agent again. A failure is logged; the move itself stands. Blocking.
void rebind_local_agents(const std::filesystem::path& data_dir, std::string_view from,
                         std::string_view to, std::string_view log_target);

}  // namespace taluvo::silo_lifecycle
