/*
 * Turns the text of proc's stat and meminfo files into a CPU usage percentage and a figure for
 * used bytes. The parsers work on plain text, and the sampler methods read the files under proc_
 * and pass them on. refresh_cpu needs two good readings before it can set usage_, as it compares
 * the counters with those kept in last_. used_memory keeps nothing and gives 0 when reading or
 * parsing fails.
 */
#include "taluvo/platform/system_sampler.hpp"

#include <charconv>
#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::platform {
namespace {

constexpr std::size_t kProcFileLimit = 1 << 20;

// Takes the number off the front of text, so that repeated calls walk along a line.
std::optional<std::uint64_t> number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return v;
}

std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    // The colon must follow the key directly, so a longer name that begins with the key does not
    // match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    return number(line);
  }
  return std::nullopt;
}

std::optional<std::string> read_proc(const std::filesystem::path& p) {
  auto text = base::files::read_small_file(p, kProcFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<CpuTimes> cpu_times_from_stat(std::string_view text) {
  if (!text.starts_with("cpu ")) return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::uint64_t> fields;
  while (auto v = number(text)) {
    fields.push_back(*v);
    if (!text.empty() && text.front() == '\n') break;
  }
  // user nice system idle iowait irq softirq steal (guest time is inside user already).
  if (fields.size() < 4) return std::nullopt;
  CpuTimes t;
  for (std::size_t i = 0; i < fields.size() && i < 8; ++i) t.total += fields[i];
  // Waiting for I/O counts as idle: fields 10 0 5 80 5 give total 100, idle 85 and busy 15.
  std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  t.busy = t.total - idle;
  return t;
}

std::optional<std::uint64_t> used_memory_from_meminfo(std::string_view text) {
  auto total = meminfo_kib(text, "MemTotal");
  auto available = meminfo_kib(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return (*total > *available ? *total - *available : 0) * 1024;
}

void SystemSampler::refresh_cpu() {
  auto text = read_proc(proc_ / "stat");
  if (!text) return;
  auto now = cpu_times_from_stat(*text);
  if (!now) return;
  // Counters that fell would wrap in the unsigned subtraction, and an unchanged total would divide
  // by zero; then usage_ keeps its value. From busy 15 of 100 to 45 of 200 is 30 percent.
  if (last_ && now->total > last_->total && now->busy >= last_->busy)
    usage_ = 100.0f * static_cast<float>(now->busy - last_->busy) /
             static_cast<float>(now->total - last_->total);
  last_ = now;
}

std::uint64_t SystemSampler::used_memory() const {
  auto text = read_proc(proc_ / "meminfo");
  if (!text) return 0;
  return used_memory_from_meminfo(*text).value_or(0);
}

}  // namespace taluvo::platform
