#pragma once

// A private scratch folder per test, removed with everything in it when the test ends, and a
// byte-exact file reader for checking what the code under test wrote.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace taluvo::testing {

class TempDir {
 public:
  // Creates <parent>/<prefix>XXXXXX. The parent is explicit for callers that need a short path
  // (unix socket names are limited), since temp_directory_path() follows TMPDIR.
  explicit TempDir(std::string_view prefix,
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A parent for scratch folders that the agents' sandbox does not grant wholesale (it grants
// /tmp, /var/tmp and /dev/shm): the build folder unless it lies in one of them (a checkout in
// /tmp), else the home folder; empty when neither is usable.
inline std::filesystem::path outside_granted_temp(const std::filesystem::path& build_dir) {
  auto outside = [](const std::filesystem::path& p) {
    const auto s = std::filesystem::weakly_canonical(p).string();
    for (std::string_view granted : {"/tmp", "/var/tmp", "/dev/shm"})
      if (s == granted || (s.starts_with(granted) && s[granted.size()] == '/')) return false;
    return true;
  };
  std::filesystem::path candidates[2] = {build_dir, {}};
  if (const char* home = std::getenv("HOME")) candidates[1] = home;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!c.empty() && std::filesystem::is_directory(c, ec) && outside(c) &&
        ::access(c.c_str(), W_OK) == 0)
      return c;
  }
  return {};
}

// Writes `text` as the whole file, creating its folders (test fixtures only: not atomic).
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The whole file as bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace taluvo::testing
