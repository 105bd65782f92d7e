// The firmware from reset on the virtual board, each run in a fresh process (its static
// variables start at zero there, as after power-on), with the display module on I2C1.
//
// A run gets CAN frames, key levels and software pends of the timer's interrupt at given
// times, and gives back what left the chip (trace bytes on USART1 and the command payloads
// the display module accepted, both with their times), the interrupts taken, the register
// accesses the test asked to keep, and at the end the value table and the current page.
#ifndef VELMORA_TEST_FIRMWARE_RUN_H
#define VELMORA_TEST_FIRMWARE_RUN_H

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "holder.h"
#include "main.h"
#include "sim/board/board.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/chip/nvic.h"
#include "sim/core/can_frame.h"
#include "sim/core/clock.h"
#include "sim/core/device.h"
#include "sim/display_module/display_link.h"
#include "test/support/child_record.h"
#include "test/support/display_commands.h"

namespace firmware_run {

using Bytes = std::vector<std::uint8_t>;
using sim::CanFrame;
using sim::Time;

// --- what a run gets -------------------------------------------------------------------------

struct KeyLevel {
  Time at;
  bool high;
};

struct Inputs {
  std::vector<std::pair<Time, CanFrame>> frames;
  std::vector<KeyLevel> key;
  // Times at which the timer's interrupt is made pending by software, without an update.
  std::vector<Time> timer_pends;
  Time until = sim::seconds(4);
};

// --- what it gives ---------------------------------------------------------------------------

struct Access {
  Time time;
  std::uint32_t address;
  std::uint32_t value;
  std::uint8_t width;
  bool write;
};

struct Interrupt {
  Time time;
  std::int32_t irq;
  bool entering;
};

struct TraceByte {
  Time time;
  std::uint8_t value;
};

struct Command {
  Time time = 0;  // START of the exchange that carried it
  Bytes payload;

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.time, self.payload);
  }
};

struct Record {
  std::vector<TraceByte> trace;
  std::vector<Command> commands;  // accepted payloads, in order
  std::vector<Interrupt> interrupts;
  std::vector<Access> accesses;
  std::array<std::uint16_t, 256> slots{};
  std::uint8_t page = 0xFF;
  bool reached_end = false;
  bool main_returned = false;
  std::int32_t fault_irq = -1;
  std::uint64_t access_faults = 0;

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.trace, self.commands, self.interrupts, self.accesses, self.slots, self.page, self.reached_end,
          self.main_returned, self.fault_irq, self.access_faults);
  }

  Bytes trace_bytes() const {
    Bytes bytes;
    for (const TraceByte& b : trace) bytes.push_back(b.value);
    return bytes;
  }
  Bytes trace_bytes_between(Time from, Time to) const {
    Bytes bytes;
    for (const TraceByte& b : trace) {
      if (b.time >= from && b.time < to) bytes.push_back(b.value);
    }
    return bytes;
  }
  std::vector<Bytes> payloads_between(Time from, Time to) const {
    std::vector<Bytes> out;
    for (const Command& c : commands) {
      if (c.time >= from && c.time < to) out.push_back(c.payload);
    }
    return out;
  }
  std::vector<Time> entries(int irq) const {
    std::vector<Time> out;
    for (const Interrupt& i : interrupts) {
      if (i.irq == irq && i.entering) out.push_back(i.time);
    }
    return out;
  }
  // Time of the return that ends the run of `irq` entered at `entered`.
  Time exit_after(int irq, Time entered) const {
    for (const Interrupt& i : interrupts) {
      if (i.irq == irq && !i.entering && i.time >= entered) return i.time;
    }
    return sim::kNever;
  }
};

// --- the run ---------------------------------------------------------------------------------

// Runs the firmware from reset until `setup.until`. Accesses are recorded where `keep_access`
// says so.
inline Record run_from_reset(const Inputs& setup, bool (*keep_access)(std::uint32_t address) = nullptr) {
  std::string failure;
  const std::optional<Record> record = support::run_for_record<Record>(
      [&setup, keep_access]() {
        sim::Board board;
        sim::DisplayLink display(board.clock());
        board.attach_i2c(display);
        for (const auto& [at, frame] : setup.frames) board.can_deliver(at, frame);
        for (const KeyLevel& level : setup.key) board.key_level(level.at, level.high);
        for (Time at : setup.timer_pends) {
          board.clock().schedule(at, [&board] {
            constexpr int kTimer = sim::device::kIrqTim2;
            board.bus().write(sim::Nvic::kBase + sim::Nvic::ISPR + 4 * sim::device::nvic_word(kTimer), 4,
                              sim::device::nvic_bit(kTimer));
          });
        }

        Record run;
        sim::HostCarrier carrier(board);
        carrier.on_interrupt([&run, &board](int irq, bool entering) {
          run.interrupts.push_back({board.clock().now(), irq, entering});
        });
        if (keep_access != nullptr) {
          carrier.on_access([&run, &board, keep_access](std::uint32_t address, unsigned width, bool write,
                                                         std::uint32_t value) {
            if (keep_access(address)) {
              run.accesses.push_back({board.clock().now(), address, value, static_cast<std::uint8_t>(width), write});
            }
          });
        }
        const sim::RunResult result = carrier.run_main(setup.until);

        for (const sim::SerialByte& b : board.serial()) run.trace.push_back({b.time, b.value});
        for (const sim::DisplayExchange& e : display.exchanges()) {
          if (e.accepted) run.commands.push_back({e.start, support::payload_of(e.frame)});
        }
        std::copy(std::begin(tbl_can_values), std::end(tbl_can_values), run.slots.begin());
        run.page = menu_item;
        run.reached_end = result.reached_end;
        run.main_returned = result.main_returned;
        run.fault_irq = result.fault_irq;
        run.access_faults = board.bus().faults().size();
        return run;
      },
      &failure);
  if (!record) {
    ADD_FAILURE() << "the run from reset did not finish: " << failure;
    return Record{};
  }
  return *record;
}

// --- reading a run -----------------------------------------------------------------------------

// A page drawing as the module saw it: it begins by clearing the whole screen, and its
// title is the first positioned text after that.
struct Drawing {
  Time start;
  Time end;  // START of its last command
  std::string title;
};

inline std::vector<Drawing> drawings(const Record& run) {
  std::vector<Drawing> out;
  for (const Command& c : run.commands) {
    if (c.payload == support::clear_whole_screen()) {
      out.push_back({c.time, c.time, ""});
      continue;
    }
    if (out.empty()) continue;
    const Bytes& p = c.payload;
    if (out.back().title.empty() && p.size() > 8 && p[0] == 0x1B && p[1] == 'Z' && p[2] == 'L') {
      out.back().title.assign(p.begin() + 7, p.end() - 1);
    }
  }
  // A drawing is sent from one handler run, or at start-up before any handler runs: it ends
  // with the last command before that run returns, or before the first interrupt.
  for (Drawing& d : out) {
    Time limit = run.interrupts.empty() ? sim::kNever : run.interrupts.front().time;
    for (const Interrupt& i : run.interrupts) {
      if (i.entering && i.time <= d.start) {
        const Time left = run.exit_after(i.irq, i.time);
        if (left >= d.start) limit = left;
      }
    }
    for (const Command& c : run.commands) {
      if (c.time >= d.start && c.time < limit) d.end = c.time;
    }
  }
  return out;
}

inline std::vector<std::string> titles_after(const Record& run, Time from) {
  std::vector<std::string> out;
  for (const Drawing& d : drawings(run)) {
    if (d.start >= from) out.push_back(d.title);
  }
  return out;
}

// A run that went as the chip would: it lasted to its end, main never returned, nothing
// stopped in a default handler and no register access was wrong.
inline void expect_clean(const Record& run) {
  EXPECT_TRUE(run.reached_end);
  EXPECT_FALSE(run.main_returned);
  EXPECT_EQ(run.fault_irq, -1);
  EXPECT_EQ(run.access_faults, 0u);
}

}  // namespace firmware_run

#endif
