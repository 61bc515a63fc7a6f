#pragma once

// Runs wacli, one child process per operation: arguments only, empty standard input, both
// outputs read whole. The process is always gone when a run returns, and a caller that gives up
// kills it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::channel_whatsapp {

struct WhatsAppBinding;

struct WacliOutput {
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;
  bool exited = false;    // ended by exiting, not by a signal
  std::uint8_t code = 0;  // meaningful when exited
};

struct WacliRunError {
  enum class Kind { Spawn, Io, TimedOut };
  Kind kind = Kind::Io;
  std::string text;  // Spawn, Io
  std::string to_string() const;
};

class WacliRunner {
 public:
  WacliRunner(std::filesystem::path program, std::string account,
              std::shared_ptr<base::time::Clock> clock = base::time::system_clock());
  // The binding's wacli_path, else `wacli` from the search path, for the binding's account.
  static WacliRunner from_binding(
      const WhatsAppBinding& binding,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  // Runs the program with `--account <account>` and `args`; the deadline covers the exit and
  // the end of both outputs.
  base::Awaitable<std::expected<WacliOutput, WacliRunError>> run(
      std::vector<std::string> args, base::time::Duration deadline) const;

  const std::filesystem::path& program() const { return program_; }
  const std::string& account() const { return account_; }
  const std::shared_ptr<base::time::Clock>& clock() const { return clock_; }

 private:
  std::filesystem::path program_;
  std::string account_;
  std::shared_ptr<base::time::Clock> clock_;
};

// 60 s plus one second per started MiB (at most 2340), for file sends and document downloads.
base::time::Duration size_deadline(std::uint64_t size);
// A deadline as wacli's `--timeout` value: seconds in shortest decimal form, then "s".
std::string timeout_arg(base::time::Duration d);

}  // namespace taluvo::channel_whatsapp
