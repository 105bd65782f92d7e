// The display module model's terminal: text in 8 x 8 cells inside the current window, with
// the cursor, wrapping at the window's width and scrolling at its last row.
#include <algorithm>

#include "sim/display_module/display_renderer.h"

namespace sim {

void DisplayRenderer::terminal_text(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    if (c == '\r') {
      cursor_column_ = 1;
    } else if (c == '\n') {
      terminal_new_line();
    } else if (c >= 0x20 && c != 0x7F) {
      terminal_character(c);
    }
  }
}

void DisplayRenderer::terminal_new_line() {
  const Window& w = windows_[static_cast<std::size_t>(window_)];
  cursor_column_ = 1;
  if (cursor_row_ < w.height) {
    ++cursor_row_;
    return;
  }
  // Scroll the window's visible part up by one row; its last row becomes empty.
  const int left = std::max((w.column - 1) * kCellWidth, 0);
  const int right = std::min((w.column - 1 + w.width) * kCellWidth, kWidth) - 1;
  const int top = (w.row - 1) * kCellHeight;
  const int bottom = (w.row - 1 + w.height) * kCellHeight - 1;
  if (left > right || top >= kHeight) {
    return;
  }
  for (int y = top; y <= std::min(bottom, kHeight - 1); ++y) {
    for (int x = left; x <= right; ++x) {
      canvas_.set(x, y, y + kCellHeight <= bottom ? canvas_.at(x, y + kCellHeight) : kBlack);
    }
  }
  changed(left, top, right, bottom);
}

void DisplayRenderer::terminal_character(std::uint8_t character) {
  const Window& w = windows_[static_cast<std::size_t>(window_)];
  if (cursor_column_ > w.width) {
    terminal_new_line();
  }
  const int x = (w.column - 1 + cursor_column_ - 1) * kCellWidth;
  const int y = (w.row - 1 + cursor_row_ - 1) * kCellHeight;
  ++cursor_column_;
  if (x >= kWidth || y >= kHeight) {
    return;
  }
  fill(x, y, x + kCellWidth - 1, y + kCellHeight - 1, kBlack);
  const Glyph* glyph = fonts_.glyph(DisplayFonts::kTerminalFont, character);
  if (glyph != nullptr) {
    const FontMetrics metrics = fonts_.metrics(DisplayFonts::kTerminalFont);
    draw_glyph(*glyph, x, y + metrics.ascent, kWhite, x, y, x + kCellWidth - 1, y + kCellHeight - 1);
  }
}

}  // namespace sim
