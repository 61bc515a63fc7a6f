#pragma once

// The machine's process table and memory pressure, read from /proc. Blocking.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taluvo::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::uint64_t start_time_secs = 0;  // the birth time every process identity records
  std::uint64_t resident_bytes = 0;
  // NAME=value entries; empty when not asked for or not readable (another user's process).
  std::vector<std::string> environment;
};

// Every process that could be read at the time of the call; processes that end meanwhile are
// left out. The environment is read only when asked (it is the costly part).
std::vector<ProcessEntry> read_process_table(bool with_environment,
                                             const std::filesystem::path& proc_root = "/proc");

// Kernel boot time in seconds since the Unix epoch; 0 when unknown.
std::uint64_t machine_boot_time_secs();

enum class MemoryPressure { normal, elevated, critical, unknown };

// From the kernel's pressure-stall information: the share of the last 10 s in which some
// (or all) tasks waited for memory. Under 10 % is normal; from 10 % of "some", or any
// noticeable "full" stall, elevated; from 40 % of "some" or 10 % of "full", critical.
MemoryPressure memory_pressure_from_psi(std::string_view text);
// /proc/pressure/memory; unknown when the kernel does not offer it.
MemoryPressure read_memory_pressure(const std::filesystem::path& file = "/proc/pressure/memory");

}  // namespace taluvo::platform
