// contractgen: writes the management API contract as a TypeScript module for the web UI's
// build. One optional argument, the output file.

#include <cstdio>
#include <filesystem>
#include <string>

#include "export.hpp"
#include "taluvo/base/text.hpp"

int main(int argc, char** argv) {
  namespace cg = taluvo::contractgen;
  // The argument is a path byte for byte; only the first one counts.
  std::filesystem::path out =
      argc > 1 ? std::filesystem::path(std::string(argv[1])) : cg::default_output_path();
  auto written = cg::write_module(out);
  if (!written) {
    std::string line = "Error: " + taluvo::base::text::debug_quote(written.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  std::string line = cg::display_path(out) + "\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}
