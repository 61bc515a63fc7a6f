#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace taluvo::contractgen {

// The repository-relative path of the exporter's source, named in the module's header.
inline constexpr std::string_view kSourcePath = "apps/contractgen/src/main.cpp";

// Where the module goes when no path is given: the web UI's generated sources, found from
// this program's folder as it was at build time.
std::filesystem::path default_output_path();

// Writes the module to `path`, creating missing parent folders. The error is the failure
// message the command line prints.
std::expected<void, std::string> write_module(const std::filesystem::path& path);

}  // namespace taluvo::contractgen

namespace taluvo::contractgen {
// The path as text for people: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);
}  // namespace taluvo::contractgen
