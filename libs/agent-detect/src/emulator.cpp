#include "emulator.hpp"

#include <vterm.h>

#include <algorithm>
#include <string>
#include <utility>

#include "taluvo/agent_detect/emulator_guard.hpp"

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

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// What a row reads at most: every cell with all its characters, four UTF-8 bytes each.
std::size_t row_text_capacity(int cols) {
  return static_cast<std::size_t>(cols) * VTERM_MAX_CHARS_PER_CELL * 4;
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
      row_dirty_(static_cast<std::size_t>(rows_), true),
      row_buffer_(row_text_capacity(cols_), '\0'),
      guard_(cols_) {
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
  guarded_.clear();
  cuts_.clear();
  guard_.filter(bytes, guarded_, cuts_);
  std::size_t from = 0;
  for (std::size_t cut : cuts_) {
    write_slices(std::string_view(guarded_).substr(from, cut - from));
    from = cut;
  }
  write_slices(std::string_view(guarded_).substr(from));
  if (track_screen_) vterm_screen_flush_damage(screen_);
}

void Emulator::write_byte(char byte) {
  write(std::string_view(&byte, 1));
}

void Emulator::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = std::max<int>(1, rows);
  cols_ = std::max<int>(1, cols);
  row_text_.assign(static_cast<std::size_t>(rows_), std::string());
  row_dirty_.assign(static_cast<std::size_t>(rows_), true);
  any_dirty_ = true;
  text_changed_ = true;
  row_buffer_.assign(row_text_capacity(cols_), '\0');
  guard_.set_cols(cols_);
  std::string end_string;
  guard_.interrupt(end_string);
  write_raw(end_string);
  vterm_set_size(vt_.get(), rows_, cols_);
  // libvterm keeps the scroll region through a resize, also one below the new last row, and
  // then scrolls with a negative length. Terminals reset the region on a resize; so does this,
  // and the cursor stays where it was.
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
  write_raw("\x1b[r\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H");
  if (track_screen_) vterm_screen_flush_damage(screen_);
}

bool Emulator::read_row(int row) {
  // libvterm's own text of the row: an erased cell reads as a blank only when text follows it,
  // the column behind a wide character reads as nothing, a cell as all its characters.
  const VTermRect rect{.start_row = row, .end_row = row + 1, .start_col = 0, .end_col = cols_};
  std::size_t n = vterm_screen_get_text(screen_, row_buffer_.data(), row_buffer_.size(), rect);
  if (n > row_buffer_.size()) {  // libvterm counts what did not fit; read again with room for it
    row_buffer_.resize(n);
    n = std::min(vterm_screen_get_text(screen_, row_buffer_.data(), row_buffer_.size(), rect),
                 row_buffer_.size());
  }
  while (n > 0 && row_buffer_[n - 1] == ' ') --n;
  std::string& kept = row_text_[static_cast<std::size_t>(row)];
  const std::string_view text(row_buffer_.data(), n);
  if (kept == text) return false;
  kept.assign(text);
  return true;
}

bool Emulator::update_text() {
  if (any_dirty_) {
    for (int r = 0; r < rows_; ++r) {
      if (!row_dirty_[static_cast<std::size_t>(r)]) continue;
      if (read_row(r)) text_changed_ = true;
      row_dirty_[static_cast<std::size_t>(r)] = false;
    }
    any_dirty_ = false;
  }
  return std::exchange(text_changed_, false);
}

std::string Emulator::screen_text() {
  update_text();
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
