/*
 * Walks a proc-style directory into a list of process entries and grades memory pressure from PSI
 * text. Files are read whole by one helper that gives nullopt when they cannot be opened, so a
 * process that exits during the walk is skipped rather than failing the call. Pressure parsing is
 * split from file reading so that it can run on plain text.
 */
#include "taluvo/platform/process_table.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "taluvo/base/proc.hpp"

namespace taluvo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to end of stream instead of asking for a size, because procfs files report a size of
  // zero.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces are dropped: "A=1\0\0B=2\0" gives "A=1" and "B=2". A last piece without a
    // terminator is kept.
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<ProcessEntry> read_process_table(bool with_environment, const fs::path& proc_root) {
  std::vector<ProcessEntry> out;
  std::uint64_t boot = base::proc::boot_time_secs();
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::error_code ec;
  // The error_code overloads keep the walk from throwing. An unreadable root gives an empty table,
  // and a later failure ends the loop with the entries gathered so far.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    pid_t pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "self" fails to parse, and "12a" stops before the end.
    if (perr != std::errc() || p != name.data() + name.size()) continue;
    auto stat_text = slurp(it->path() / "stat");
    if (!stat_text) continue;
    auto stat = base::proc::parse_stat(*stat_text);
    if (!stat) continue;
    ProcessEntry e;
    e.pid = pid;
    e.ppid = stat->ppid;
    e.start_time_secs = base::proc::start_time_secs(*stat, boot);
    // With 4096-byte pages, 250 resident pages become 1,024,000 bytes; 4096 also stands in if
    // sysconf fails.
    e.resident_bytes = stat->rss_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    // An environ file that cannot be opened, as with another user's process, still leaves the
    // entry in the table.
    if (with_environment)
      if (auto env = slurp(it->path() / "environ")) e.environment = split_nul(*env);
    out.push_back(std::move(e));
  }
  return out;
}

std::uint64_t machine_boot_time_secs() {
  return base::proc::boot_time_secs();
}

MemoryPressure memory_pressure_from_psi(std::string_view text) {
  std::optional<double> some, full;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, field;
    words >> kind;
    while (words >> field) {
      if (!field.starts_with("avg10=")) continue;
      // stod throws on text that is not a number; that field is then ignored and parsing goes on.
      try {
        double v = std::stod(field.substr(6));
        (kind == "some" ? some : full) = v;
      } catch (...) {
      }
    }
  }
  // Without a usable "some" value the result is unknown, even if "full" was read. A missing "full"
  // counts as 0.
  if (!some) return MemoryPressure::unknown;
  double f = full.value_or(0);
  // Either figure alone can raise the level: some=12.5 with full=0 is elevated, while some=12.5
  // with full=10 is critical.
  if (*some >= 40 || f >= 10) return MemoryPressure::critical;
  if (*some >= 10 || f >= 1) return MemoryPressure::elevated;
  return MemoryPressure::normal;
}

MemoryPressure read_memory_pressure(const fs::path& file) {
  auto text = slurp(file);
  if (!text) return MemoryPressure::unknown;
  return memory_pressure_from_psi(*text);
}

}  // namespace taluvo::platform
