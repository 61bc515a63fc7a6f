#pragma once

// The machine's CPU use and used memory, read from /proc. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace taluvo::platform {

// The "cpu" line of /proc/stat: busy and total jiffies since boot.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> cpu_times_from_stat(std::string_view text);
// MemTotal minus MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> used_memory_from_meminfo(std::string_view text);

class SystemSampler {
 public:
  explicit SystemSampler(std::filesystem::path proc_root = "/proc") : proc_(std::move(proc_root)) {}
  // Reads the CPU counters; the usage is measured between two refreshes.
  void refresh_cpu();
  // Percent of the whole machine busy between the last two refreshes (0 before the second).
  float global_cpu_usage() const { return usage_; }
  std::uint64_t used_memory() const;

 private:
  std::filesystem::path proc_;
  std::optional<CpuTimes> last_;
  float usage_ = 0;
};

}  // namespace taluvo::platform
