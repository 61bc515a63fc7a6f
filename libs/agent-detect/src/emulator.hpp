#pragma once

// The terminal screen emulator behind both detectors: libvterm with no scrollback, behind a
// guard that hands it only what it survives (vt_guard.hpp), fed in slices (one very large
// write overflows libvterm's stack).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vt_guard.hpp"

struct VTerm;
struct VTermScreen;

namespace taluvo::agent_detect {

class Emulator {
 public:
  // With `track_screen` the emulator keeps the visible text up to date through damage
  // callbacks; without it only bells are counted.
  Emulator(std::uint16_t rows, std::uint16_t cols, bool track_screen);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void write(std::string_view bytes);
  void write_byte(char byte);
  void resize(std::uint16_t rows, std::uint16_t cols);

  // Re-reads the rows damaged since the last call; true when the visible text may differ from
  // what it was then (a row reads differently, or the size changed).
  bool update_text();
  // The visible screen, one line per row without trailing blanks; trailing empty rows dropped.
  // Updates first.
  std::string screen_text();
  std::uint64_t bells() const noexcept { return bells_; }

  // libvterm callbacks.
  void on_damage(int start_row, int end_row) noexcept;
  void on_bell() noexcept { ++bells_; }
  void on_all_damaged() noexcept;

 private:
  struct Free {
    void operator()(VTerm* vt) const noexcept;
  };

  void write_slices(std::string_view bytes);
  void write_raw(std::string_view bytes);
  // Reads one row into its kept text; true when that text changed.
  bool read_row(int row);

  std::unique_ptr<VTerm, Free> vt_;
  VTermScreen* screen_ = nullptr;
  bool track_screen_;
  int rows_;
  int cols_;
  std::vector<std::string> row_text_;
  std::vector<bool> row_dirty_;
  bool any_dirty_ = true;
  bool text_changed_ = false;
  std::string row_buffer_;  // one row as libvterm gives it, reused between rows
  VtGuard guard_;
  std::string guarded_;  // the guard's output and its write boundaries, reused between writes
  std::vector<std::size_t> cuts_;
  std::uint64_t bells_ = 0;
};

// Runs f as a contained emulator call: the thread carries the mark while f runs, and an
// exception from f is caught. True when f failed.
template <class F>
bool run_contained(F&& f) noexcept;

namespace detail {
class ContainedCallMark {
 public:
  ContainedCallMark() noexcept;
  ~ContainedCallMark();
  ContainedCallMark(const ContainedCallMark&) = delete;
  ContainedCallMark& operator=(const ContainedCallMark&) = delete;

 private:
  bool saved_;
};
}  // namespace detail

template <class F>
bool run_contained(F&& f) noexcept {
  detail::ContainedCallMark mark;
  try {
    f();
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace taluvo::agent_detect
