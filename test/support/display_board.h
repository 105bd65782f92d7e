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

}  // namespace display_board

#endif
