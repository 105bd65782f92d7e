/*
 * Splits the commands sent to the display into page drawings. payload() closes the open drawing
 * before it starts or extends one, so a call returns at most one, and finish() hands over the
 * last.
 */
#include "sim/instrument/page_drawings.h"

#include <utility>

namespace sim {

namespace {

// ESC "RL" (0, 0)-(479, 271): the whole screen cleared.
const std::vector<std::uint8_t> kClearWholeScreen = {0x1B, 'R', 'L', 0x00, 0x00, 0x00, 0x00, 0xDF, 0x01, 0x0F, 0x01};

// ESC "TW" with the window number and its corners.
const char* page_of_window_command(const std::vector<std::uint8_t>& p) {
  if (p.size() == 8 && p[0] == 0x1B && p[1] == 'T' && p[2] == 'W') {
    if (p[3] == '2') return "tacho";
    if (p[3] == '1') return "cells";
  }
  return nullptr;
}

}  // namespace

std::optional<PageDrawing> PageDrawings::payload(DrawingContext context, const std::vector<std::uint8_t>& bytes,
                                                 Time now) {
  std::optional<PageDrawing> complete;
  if (bytes == kClearWholeScreen) {
    complete = finish();
    open_ = PageDrawing{context, "page", now, now};
  } else if (open_ && open_->context != context) {
    // The command that ends the drawing joins none itself: open_ stays empty until the next
    // whole-screen clear.
    complete = finish();
  }
  if (open_) {
    open_->last = now;
    if (const char* page = page_of_window_command(bytes)) open_->page = page;
  }
  return complete;
}

std::optional<PageDrawing> PageDrawings::finish() {
  std::optional<PageDrawing> complete = std::move(open_);
  // A moved-from optional still holds a value, so without the reset the drawing would be returned
  // twice.
  open_.reset();
  return complete;
}

}  // namespace sim
