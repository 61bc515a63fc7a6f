#pragma once

#include <filesystem>

namespace taluvo::platform {

// This user's data directory for the application: `$XDG_DATA_HOME/taluvo-os` (`~/.local/share`
// when XDG_DATA_HOME is unset, empty or relative). Without a home it is a path that does not
// exist, so every use fails with a clear path in its error.
std::filesystem::path user_data_dir();

}  // namespace taluvo::platform
