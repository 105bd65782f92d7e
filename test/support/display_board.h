// A virtual board with the display module's link side on I2C1, set up the way start-up
// leaves it just before the first page is drawn (clocks, pins, I2C1 and the running TIM2),
// for tests that drive module display's operations directly through the host carrier.
//
// The display module's state that the pages keep (menu_item, the remembered values of the
// drive page, the value table) is put back to its power-on zeros when the fixture is made,
// so each test starts as after reset.
#ifndef VELMORA_TEST_DISPLAY_BOARD_H
#define VELMORA_TEST_DISPLAY_BOARD_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "display.h"
#include "holder.h"
#include "main.h"
#include "sim/board/board.h"
#include "sim/display_module/display_link.h"
#include "sim/carriers/host/heap.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/chip/i2c.h"
#include "test/support/display_commands.h"

namespace display_board {

using Bytes = std::vector<std::uint8_t>;

constexpr int kCanChannel = 20;
constexpr int kTimChannel = 28;

// Whether the two channels were enabled when the module answered a frame.
struct Channels {
  bool can = false;
  bool tim = false;
  bool operator==(const Channels& o) const { return can == o.can && tim == o.tim; }
};

inline void reset_firmware_state() {
  menu_item = 0;
  oldspeed = 0;
  voltage_old = 0.0;
  current_old = 0.0;
  power_old = 0.0;
  std::memset(tbl_can_values, 0, sizeof tbl_can_values);
}

class DisplayBoard : public ::testing::Test {
 protected:
  DisplayBoard() {
    reset_firmware_state();
    board.attach_i2c(link);
    link.on_payload([this](const Bytes&) {
      channels_at_answer.push_back({board.irq_enabled(kCanChannel), board.irq_enabled(kTimChannel)});
    });
    board.on_i2c_transfer([this](const sim::I2cTransfer& t) { transfers.push_back(t); });
    const bool finished = carrier.call([] {
      RCC_Configuration();
      GPIO_Configuration();
      I2C_Configuration();
      TIM_Configuration();
    });
    EXPECT_TRUE(finished);
  }

  ~DisplayBoard() override {
    EXPECT_TRUE(board.bus().faults().empty()) << board.bus().faults().front().what;
  }

  // The last step of start-up: both interrupt channels enabled.
  void finish_startup() { ASSERT_TRUE(carrier.call([] { NVIC_Configuration(); })); }

  // Runs firmware code on the board (at most `limit` of virtual time) and returns the
  // payloads the module accepted meanwhile, in order. No heap block may outlive the code.
  std::vector<Bytes> run(const std::function<void()>& code, sim::Time limit = sim::seconds(10)) {
    const std::size_t before = link.payloads().size();
    const bool finished = carrier.call(code, carrier.now() + limit);
    EXPECT_TRUE(finished) << "the display link did not finish within the time limit";
    EXPECT_EQ(board.heap().live_blocks(), 0u) << "a heap block was left allocated";
    return {link.payloads().begin() + static_cast<std::ptrdiff_t>(before), link.payloads().end()};
  }

  Channels channels_now() { return {board.irq_enabled(kCanChannel), board.irq_enabled(kTimChannel)}; }

  sim::Board board;
  sim::DisplayLink link{board.clock()};
  sim::HostCarrier carrier{board};
  std::vector<Channels> channels_at_answer;
  std::vector<sim::I2cTransfer> transfers;
};

// --- expected payloads, built as the module's command language spells them ------------------

using support::bar_define;
using support::corners;
using support::esc;
using support::text;
using support::text_at;

// A growing list of expected payloads.
class Commands {
 public:
  Commands& add(Bytes b) {
    list_.push_back(std::move(b));
    return *this;
  }
  Commands& clear_area(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("RL", x1, y1, x2, y2));
  }
  Commands& fill_area(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("RS", x1, y1, x2, y2));
  }
  Commands& line(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("GD", x1, y1, x2, y2));
  }
  Commands& rectangle(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("GR", x1, y1, x2, y2));
  }
  Commands& font(std::uint8_t n) { return add(esc("ZF", {n})); }
  Commands& line_colour(std::uint8_t vf, std::uint8_t hf) { return add(esc("FG", {vf, hf})); }
  // The coordinate text: its colour command, then the text command.
  Commands& text_at(std::uint16_t x, std::uint16_t y, std::uint8_t colour, const std::string& s) {
    add(esc("FZ", {colour, 0}));
    return add(display_board::text_at(x, y, s));
  }
  Commands& terminal(std::uint8_t s, std::uint8_t z, const std::string& t) {
    add(esc("TP", {s, z}));
    return add(text(t));
  }
  // Pattern b: design 12, colours from the level, definition, value.
  Commands& level_bar(std::uint8_t colour, std::uint8_t direction, std::uint8_t n, std::uint16_t x1, std::uint16_t y1,
                      std::uint16_t x2, std::uint16_t y2, std::uint8_t value) {
    add(esc("BM", {12}));
    add(esc("FB", {colour, 1, 8}));
    add(bar_define(direction, n, x1, y1, x2, y2));
    return add(esc("BA", {n, value}));
  }
  const std::vector<Bytes>& list() const { return list_; }

 private:
  std::vector<Bytes> list_;
};

}  // namespace display_board

#endif
