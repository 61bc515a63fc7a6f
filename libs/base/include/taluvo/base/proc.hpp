#pragma once

// Readers of the Linux process table (/proc) and the identity of a process: a process id alone
// is reused, so a process is named by pid + start time + kernel boot time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::base::proc {

using files::FileResult;

// The fields of /proc/<pid>/stat that we use. The command name may hold spaces and ')' so the
// fields after it are parsed from the last ')'.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = '?';  // R, S, D, Z, T, t, X, I, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t start_time_ticks = 0;  // field 22: clock ticks after boot
  std::uint64_t rss_pages = 0;         // field 24
};

// Parses the text of a /proc/<pid>/stat file.
FileResult<ProcStat> parse_stat(std::string_view text);
FileResult<ProcStat> read_stat(pid_t pid);

// Kernel boot time in whole seconds since the Unix epoch ("btime" of /proc/stat).
FileResult<std::uint64_t> read_boot_time();
// As read_boot_time, 0 when it cannot be read.
std::uint64_t boot_time_secs() noexcept;

// Start time of the process in whole seconds since the Unix epoch: boot time + ticks / CLK_TCK.
// This is the one value recorded and compared as a process's birth time everywhere.
FileResult<std::uint64_t> start_time_secs(pid_t pid);
// Same conversion for an already-read stat and boot time.
std::uint64_t start_time_secs(const ProcStat& stat, std::uint64_t boot_time) noexcept;

FileResult<std::string> comm(pid_t pid);                  // without the trailing newline
FileResult<std::vector<std::string>> cmdline(pid_t pid);  // NUL-separated arguments
FileResult<std::filesystem::path> cwd(pid_t pid);         // readlink of /proc/<pid>/cwd
FileResult<pid_t> ppid(pid_t pid);
FileResult<char> state(pid_t pid);

// Every numeric entry of /proc at the time of the call.
FileResult<std::vector<pid_t>> list_pids();

// True when a process with this pid exists and its start time equals `birth_time` exactly.
bool verify_process(pid_t pid, std::uint64_t birth_time) noexcept;
// True when a process with this pid exists and is not a zombie (nor dead).
bool process_is_live(pid_t pid) noexcept;

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // seconds since the epoch (the "birth time")
  std::uint64_t boot_time = 0;   // seconds since the epoch, of the boot it was taken in

  // Reads the identity of the running process `pid`.
  static FileResult<ProcessIdentity> of(pid_t pid);
  static FileResult<ProcessIdentity> self();

  // True when this identity names a process alive now: recorded in the current boot (a boot
  // time of 0 never matches), and the pid's current start time equals the recorded one.
  // A zombie still counts as the same process; use process_is_live to tell it apart.
  bool is_same_process() const noexcept;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

}  // namespace taluvo::base::proc
