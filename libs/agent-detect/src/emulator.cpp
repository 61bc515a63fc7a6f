#include "emulator.hpp"

#include <vterm.h>

#include <algorithm>

#include "taluvo/agent_detect/emulator_guard.hpp"
#include "utf8.hpp"

namespace taluvo::agent_detect {
namespace {

thread_local bool contained_call = false;

// Small enough that libvterm's per-write buffers stay far below any thread's stack.
constexpr std::size_t kSliceBytes = 4096;

Emulator& self(void* user) {
  return *static_cast<Emulator*>(user);
}

int on_damage(VTermRect rect, void* user) {
  self(user).on_damage(rect.start_row, rect.end_row);
  return 1;
}

int on_bell(void* user) {
  self(user).on_bell();
  return 1;
}

int on_settermprop(VTermProp prop, VTermValue*, void* user) {
  // Switching between the primary and alternate screens changes every row.
  if (prop == VTERM_PROP_ALTSCREEN) self(user).on_all_damaged();
  return 1;
}

int on_resize(int, int, void* user) {
  self(user).on_all_damaged();
  return 1;
}

constexpr VTermScreenCallbacks kTrackingCallbacks = {
    .damage = on_damage,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = on_settermprop,
    .bell = on_bell,
    .resize = on_resize,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

constexpr VTermScreenCallbacks kBellCallbacks = {
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = nullptr,
    .bell = on_bell,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

// Replies the terminal would send back (device attributes, cursor reports) are not wanted.
void discard_output(const char*, std::size_t, void*) {}

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Bytes at the end of `s` that start a multi-byte sequence not yet complete.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t limit = std::min<std::size_t>(3, s.size());
  for (std::size_t back = 1; back <= limit; ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (is_continuation(b)) continue;
    const std::size_t len = sequence_length(b);
    return len > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool in_contained_emulator_call() noexcept {
  return contained_call;
}

detail::ContainedCallMark::ContainedCallMark() noexcept : saved_(contained_call) {
  contained_call = true;
}
detail::ContainedCallMark::~ContainedCallMark() {
  contained_call = saved_;
}

void Emulator::Free::operator()(VTerm* vt) const noexcept {
  vterm_free(vt);
}

Emulator::Emulator(std::uint16_t rows, std::uint16_t cols, bool track_screen)
    : track_screen_(track_screen),
      rows_(std::max<int>(1, rows)),
      cols_(std::max<int>(1, cols)),
      row_text_(static_cast<std::size_t>(rows_)),
      row_dirty_(static_cast<std::size_t>(rows_), true) {
  vt_.reset(vterm_new(rows_, cols_));
  vterm_set_utf8(vt_.get(), 1);
  vterm_output_set_callback(vt_.get(), discard_output, nullptr);
  screen_ = vterm_obtain_screen(vt_.get());
  vterm_screen_set_callbacks(screen_, track_screen ? &kTrackingCallbacks : &kBellCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  if (track_screen) vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCREEN);
  vterm_screen_reset(screen_, 1);
}

Emulator::~Emulator() = default;

void Emulator::on_damage(int start_row, int end_row) noexcept {
  start_row = std::clamp(start_row, 0, rows_);
  end_row = std::clamp(end_row, 0, rows_);
  for (int r = start_row; r < end_row; ++r) row_dirty_[static_cast<std::size_t>(r)] = true;
  if (start_row < end_row) any_dirty_ = true;
}

void Emulator::on_all_damaged() noexcept {
  std::fill(row_dirty_.begin(), row_dirty_.end(), true);
  any_dirty_ = true;
}

void Emulator::write_raw(std::string_view bytes) {
  if (bytes.empty()) return;
  vterm_input_write(vt_.get(), bytes.data(), bytes.size());
}

void Emulator::write_slices(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kSliceBytes);
    if (n < bytes.size()) {
      // End the slice on a sequence boundary.
      std::size_t cut = n;
      for (int k = 0; k < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(bytes[cut]));
           ++k) {
        --cut;
      }
      if (cut > 0 && !is_continuation(static_cast<unsigned char>(bytes[cut]))) n = cut;
    }
    write_raw(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

void Emulator::write(std::string_view bytes) {
  if (!carry_.empty()) {
    // Complete the held-back sequence with the continuation bytes that follow.
    const std::size_t need = sequence_length(static_cast<unsigned char>(carry_[0]));
    while (carry_.size() < need && !bytes.empty() &&
           is_continuation(static_cast<unsigned char>(bytes.front()))) {
      carry_ += bytes.front();
      bytes.remove_prefix(1);
    }
    if (carry_.size() < need && bytes.empty()) return;  // still incomplete
    std::string pending;
    pending.swap(carry_);
    write_raw(pending);
  }
  const std::size_t tail = incomplete_tail(bytes);
  write_slices(bytes.substr(0, bytes.size() - tail));
  carry_.assign(bytes.substr(bytes.size() - tail));
  if (track_screen_) vterm_screen_flush_damage(screen_);
}

void Emulator::write_byte(char byte) {
  vterm_input_write(vt_.get(), &byte, 1);
  if (track_screen_) vterm_screen_flush_damage(screen_);
}

void Emulator::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = std::max<int>(1, rows);
  cols_ = std::max<int>(1, cols);
  row_text_.assign(static_cast<std::size_t>(rows_), std::string());
  row_dirty_.assign(static_cast<std::size_t>(rows_), true);
  any_dirty_ = true;
  vterm_set_size(vt_.get(), rows_, cols_);
  if (track_screen_) vterm_screen_flush_damage(screen_);
}

void Emulator::render_row(int row, std::string& out) {
  out.clear();
  VTermScreenCell cell;
  for (int col = 0; col < cols_;) {
    if (vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell) == 0) break;
    const std::uint32_t first = cell.chars[0];
    if (first == 0) {
      out.push_back(' ');
    } else if (first != static_cast<std::uint32_t>(-1)) {
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) {
        base::text::append_utf8(out, cell.chars[k]);
      }
    }
    col += std::max<int>(1, cell.width);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

std::string Emulator::screen_text() {
  if (any_dirty_) {
    for (int r = 0; r < rows_; ++r) {
      if (!row_dirty_[static_cast<std::size_t>(r)]) continue;
      render_row(r, row_text_[static_cast<std::size_t>(r)]);
      row_dirty_[static_cast<std::size_t>(r)] = false;
    }
    any_dirty_ = false;
  }
  std::size_t used = row_text_.size();
  while (used > 0 && row_text_[used - 1].empty()) --used;
  std::size_t total = used;
  for (std::size_t r = 0; r < used; ++r) total += row_text_[r].size();
  std::string text;
  text.reserve(total);
  for (std::size_t r = 0; r < used; ++r) {
    if (r > 0) text.push_back('\n');
    text += row_text_[r];
  }
  return text;
}

}  // namespace taluvo::agent_detect
