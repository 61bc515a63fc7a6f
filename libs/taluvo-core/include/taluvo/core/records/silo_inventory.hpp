#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

// The valid silo names under `<workspace>/silos`, sorted by bytes. A missing folder is an
// empty list; any other failure to open it or read an entry is returned. Blocking.
std::expected<std::vector<std::string>, IoError> try_silo_names(
    const std::filesystem::path& workspace);

// As try_silo_names, but what cannot be read is treated as absent.
std::vector<std::string> silo_names(const std::filesystem::path& workspace);

// The silo name of one entry of the silos folder: real directories (not symbolic links)
// whose name is valid UTF-8 and a valid silo name. Hidden folders are skipped silently;
// other refused names are warned about once per name per process.
std::optional<std::string> silo_name_from_entry(const std::filesystem::path& entry);

}  // namespace taluvo::core
