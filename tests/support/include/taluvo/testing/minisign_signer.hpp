#pragma once

// A minisign key pair made for this run (never committed), and signatures made with Debian's
// minisign program, in the form the release manifest carries them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/encoding.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::testing {

class MinisignSigner {
 public:
  explicit MinisignSigner(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    minisign({"-G", "-W", "-p", (dir_ / "pub").string(), "-s", (dir_ / "sec").string()});
    std::ifstream in(dir_ / "pub");
    std::getline(in, public_key_);  // the untrusted comment
    std::getline(in, public_key_);
  }
  // The base64 public key.
  const std::string& public_key() const { return public_key_; }
  // The public key file as minisign writes it (an untrusted comment line, then the key).
  std::filesystem::path public_key_file() const { return dir_ / "pub"; }

  // base64 of the .minisig text.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view trusted = "timestamp:1 file:artifact") {
    const auto file = dir_ / "payload";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << data;
    }
    std::vector<std::string> args = {"-S",
                                     "-s",
                                     (dir_ / "sec").string(),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     (dir_ / "payload.minisig").string(),
                                     "-t",
                                     std::string(trusted)};
    if (legacy) args.push_back("-l");
    minisign(args);
    return base::encoding::base64_encode(read_file(dir_ / "payload.minisig"));
  }

 private:
  void minisign(std::vector<std::string> args) {
    base::process::SpawnOptions o;
    o.program = "/usr/bin/minisign";
    o.args = std::move(args);
    o.env = {{"HOME", dir_.string()}};
    auto r = base::process::run(o);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().to_string());
  }
  std::filesystem::path dir_;
  std::string public_key_;
};

}  // namespace taluvo::testing
