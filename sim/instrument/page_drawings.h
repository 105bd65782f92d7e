// The rule by which the instrument tells when a page drawing is complete, so that its picture
// shows the screen exactly as the drawing left it.
//
// A page drawing begins with a whole-screen clear and runs to the last command sent from the
// same context (the start-up code, or the timer handler that serves the key). The next
// whole-screen clear, or the first command from another context, shows that it is complete.
// The terminal window the drawing defines names its page: window 2 the drive page ("tacho"),
// window 1 the cell page ("cells"); a drawing that defines neither is a "page".
#ifndef VELMORA_SIM_PAGE_DRAWINGS_H
#define VELMORA_SIM_PAGE_DRAWINGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/clock.h"

namespace sim {

// Where the firmware was when it sent a command.
enum class DrawingContext { thread, can, timer };

struct PageDrawing {
  DrawingContext context = DrawingContext::thread;
  std::string page;  // "tacho", "cells" or "page"
  Time start = 0;    // the whole-screen clear
  Time last = 0;     // the last command of the drawing
};

class PageDrawings {
 public:
  // A command payload the display module accepted at `now`, sent from `context`, before it is
  // drawn. Returns the drawing this payload shows complete, if any.
  std::optional<PageDrawing> payload(DrawingContext context, const std::vector<std::uint8_t>& bytes, Time now);
  // The end of the run: the drawing still open, if any, is complete.
  std::optional<PageDrawing> finish();
  // The drawing under way.
  const std::optional<PageDrawing>& open() const { return open_; }

 private:
  std::optional<PageDrawing> open_;
};

}  // namespace sim

#endif
