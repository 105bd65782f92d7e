// Fuzz target: the whole firmware on the virtual instrument, from reset, fed CAN frames and
// menu key changes (fuzz/firmware_input.h) after its start-up.
//
// The start-up (more than a virtual second) runs once, in a snapshot server; every input
// runs in a worker forked at the first pass of the idle loop (fuzz/snapshot_server.h). While
// the input runs, the worker checks what the firmware does against what the chip and the
// instrument's rules say, without asking the firmware:
//   - receive FIFO 0 is followed by a model of its own (three places; a frame that finds
//     them full overwrites the newest), fed by the standard data frames as they arrive and by
//     the firmware's releases of the output mailbox; the board must count as lost exactly the
//     frames this model loses, and as kept out by the filter exactly the extended and remote
//     frames;
//   - every run of the CAN handler takes exactly one frame, the oldest, a standard data frame,
//     and sends exactly its trace record: identifier high and low byte, min(length code, 8),
//     that many data bytes, 0D 0A;
//   - the value table ends up as the frames taken write it, per the instrument's message
//     table, and nothing else;
//   - every run of the timer handler samples the key as the two-sample rule says (the first
//     read only while the kept sample is low) and switches the page exactly on a press;
//   - no heap block outlives a handler run;
//   - every frame the display module receives is well formed and accepted at its first
//     attempt, and the module finds every command complete and known;
//   - the firmware stays in its running phase: no default or fault handler, no wrong
//     register access, back in the idle loop within a bounded virtual time.
// Sanitizer reports end the worker, and the input is kept as a crash.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/firmware_input.h"
#include "fuzz/receive_fifo_rule.h"
#include "fuzz/snapshot_server.h"
#include "holder.h"
#include "main.h"
#include "sim/board/board.h"
#include "sim/display_module/display_link.h"
#include "sim/carriers/host/heap.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/chip/gpio.h"
#include "sim/core/device.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"
#include "sim/core/message_table.h"

namespace {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCanIrq = sim::device::kIrqCanRx0;
constexpr int kTimIrq = sim::device::kIrqTim2;
constexpr std::uint32_t kGpioaIdr = sim::GpioPort::kGpioA + sim::GpioPort::IDR;
constexpr std::uint32_t kKeyPinMask = 0x0002u;
// After its last event an input runs until the firmware is idle with the FIFO empty and at
// least this long has passed (two key samples), or fails once the limit has passed.
constexpr Time kSettle = sim::ms(30);
constexpr Time kVirtualLimit = sim::seconds(60);

std::string hex(const Bytes& bytes) {
  std::string out;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

std::string describe(const sim::CanFrame& f) {
  char b[96];
  std::snprintf(b, sizeof b, "%s%s id %X length code %u", f.extended ? "extended" : "standard",
                f.remote ? " remote" : "", static_cast<unsigned>(f.id), static_cast<unsigned>(f.dlc));
  return b;
}

std::string at(Time t) { return " at " + sim::format_seconds(t) + " s"; }

// One input's run in a worker.
class Run {
 public:
  Run(sim::Instrument& instrument, sim::HostCarrier& carrier, fuzz::SnapshotServer& server, const Bytes& input)
      : instrument_(instrument), carrier_(carrier), server_(server), board_(instrument.board()) {
    const Time start = board_.clock().now();
    events_ = fuzz::decode_firmware_input(input.data(), input.size(), start);
    on_bus_.assign(events_.size(), false);
    last_event_ = start;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const fuzz::FirmwareEvent& e = events_[i];
      last_event_ = e.at;
      if (e.is_frame) {
        ++frame_count_;
        if (e.frame.extended || e.frame.remote) ++filtered_count_;
        board_.can_deliver(e.at, e.frame);
      } else {
        board_.key_level(e.at, e.key_high);
      }
    }
    // Frames take turns on the bus, so they reach the controller in the order of the bus.
    board_.on_can_end_of_frame([this](const sim::CanFrame& f) { arrive(f); });
    deadline_ = last_event_ + kVirtualLimit;
    exchanges_before_ = instrument_.link().exchanges().size();
    unknown_before_ = instrument_.renderer().unknown_commands();
    malformed_before_ = instrument_.renderer().malformed_commands();
    counters_before_ = board_.can_counters();
    // At the snapshot no frame has been taken and the key has not been sampled.
    check(std::all_of(std::begin(tbl_can_values), std::end(tbl_can_values), [](std::uint16_t v) { return v == 0; }),
          "the value table is not all zero after start-up");
    check(menu_item == 0, "the start-up left another page than the drive page current");
  }

  void access(std::uint32_t address, bool write, std::uint32_t value) {
    if (board_.clock().now() > deadline_) {
      fail("the firmware had not come back to its idle loop " + sim::format_seconds(kVirtualLimit) +
           " s after the last event");
    }
    if (fuzz::ReceiveFifoRule::is_release(address, write, value)) release();
    if (!write && address == kGpioaIdr && in_timer_) key_reads_.push_back((value & kKeyPinMask) != 0 ? 1 : 0);
  }

  void interrupt(int irq, bool entering) {
    if (irq != kCanIrq && irq != kTimIrq) fail("interrupt " + std::to_string(irq) + " was taken" + at(now()));
    if (irq == kCanIrq) {
      if (entering) {
        serial_mark_ = board_.serial().size();
        taken_.clear();
      } else {
        can_handler_done();
      }
    } else if (entering) {
      in_timer_ = true;
      key_reads_.clear();
      page_before_ = menu_item;
    } else {
      in_timer_ = false;
      timer_handler_done();
    }
    if (!entering && board_.heap().live_blocks() != 0) {
      fail(std::to_string(board_.heap().live_blocks()) + " heap block(s) outlived a run of handler " +
           std::to_string(irq) + at(now()));
    }
  }

  void idle() {
    if (!board_.bus().faults().empty()) fail("register access fault: " + board_.bus().faults().front().what);
    if (arrived_ < frame_count_ || fifo_.held() != 0 || now() < last_event_ + kSettle || board_.pending_irq() >= 0) {
      return;
    }
    final_checks();
    server_.finish("");
  }

  [[noreturn]] void fail(const std::string& what) { server_.finish(what); }

 private:
  Time now() const { return board_.clock().now(); }

  void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
  }

  // The frame at its end of frame: the earliest offered one of its kind not yet arrived. The
  // acceptance filter lets only standard data frames into FIFO 0.
  void arrive(const sim::CanFrame& f) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].is_frame && !on_bus_[i] && events_[i].frame == f) {
        on_bus_[i] = true;
        ++arrived_;
        if (!f.extended && !f.remote) fifo_.arrive(i);
        return;
      }
    }
    fail("a frame ended on the bus that the input never offered" + at(now()));
  }

  void release() {
    const auto index = fifo_.release();
    if (!index) fail("the firmware released receive FIFO 0 while it was empty" + at(now()));
    taken_.push_back(*index);
  }

  void can_handler_done() {
    if (taken_.size() != 1) {
      fail("a run of the CAN handler took " + std::to_string(taken_.size()) + " frames" + at(now()));
    }
    const sim::CanFrame& f = events_[taken_.front()].frame;
    if (f.extended || f.remote) fail("the filter let the " + describe(f) + " into FIFO 0" + at(now()));
    const auto id = static_cast<std::uint16_t>(f.id);
    const std::uint8_t length = f.dlc > 8 ? 8 : f.dlc;
    Bytes expected{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), length};
    expected.insert(expected.end(), f.data.begin(), f.data.begin() + length);
    expected.push_back(0x0D);
    expected.push_back(0x0A);
    Bytes sent;
    for (std::size_t i = serial_mark_; i < board_.serial().size(); ++i) sent.push_back(board_.serial()[i].value);
    if (sent != expected) {
      fail("the " + describe(f) + " was traced as [" + hex(sent) + "], expected [" + hex(expected) + "]" + at(now()));
    }
    // The decoder stores the message's words, the payload padded with zeros.
    if (const sim::MessageInfo* m = sim::find_message(id)) {
      std::array<std::uint8_t, 8> payload{};
      std::copy(f.data.begin(), f.data.begin() + length, payload.begin());
      for (std::size_t w = 0; w < m->word_count; ++w) {
        const sim::MessageWord& word = m->words[w];
        table_[word.slot] = static_cast<std::uint16_t>(payload[2 * word.word] | payload[2 * word.word + 1] << 8);
      }
    }
  }

  void timer_handler_done() {
    if (key_reads_.empty()) return;  // the update flag was not set: the run did nothing
    std::uint8_t first = 1;
    std::size_t expected_reads = 1;
    if (key_state_ == 0) {
      expected_reads = 2;
      first = key_reads_.front();
    }
    if (key_reads_.size() != expected_reads) {
      fail("a timer run read the key " + std::to_string(key_reads_.size()) + " times with the kept sample " +
           std::to_string(key_state_) + at(now()));
    }
    const bool pressed = key_state_ == 0 && first == 0;
    std::uint8_t page = page_before_;
    if (pressed && !press_flag_) {
      page = page_before_ == 1 ? 0 : 1;
      press_flag_ = true;
    } else if (!pressed) {
      press_flag_ = false;
    }
    key_state_ = key_reads_.back();
    if (menu_item != page) {
      fail("after a timer run the page is " + std::to_string(menu_item) + ", the key's samples give " +
           std::to_string(page) + at(now()));
    }
  }

  void final_checks() {
    const auto& exchanges = instrument_.link().exchanges();
    for (std::size_t i = exchanges_before_; i < exchanges.size(); ++i) {
      const sim::DisplayExchange& e = exchanges[i];
      if (!e.accepted || !sim::DisplayLink::frame_valid(e.frame)) {
        fail("the display module " + std::string(e.answered ? "refused" : "did not answer") + " the frame [" +
             hex(e.frame) + "]" + at(e.start));
      }
    }
    check(instrument_.renderer().unknown_commands() == unknown_before_,
          "the display module received a command it does not know");
    check(instrument_.renderer().malformed_commands() == malformed_before_,
          "the display module received a command cut short or with parameters it cannot use");
    const sim::CanCounters& c = board_.can_counters();
    check(c.accepted - counters_before_.accepted == frame_count_ - filtered_count_,
          "the board accepted " + std::to_string(c.accepted - counters_before_.accepted) + " of " +
              std::to_string(frame_count_ - filtered_count_) + " standard data frames");
    check(c.filtered_out - counters_before_.filtered_out == filtered_count_,
          "the filter kept out " + std::to_string(c.filtered_out - counters_before_.filtered_out) + " of " +
              std::to_string(filtered_count_) + " extended and remote frames");
    check(c.lost_overrun - counters_before_.lost_overrun == fifo_.lost(),
          "the board counted " + std::to_string(c.lost_overrun - counters_before_.lost_overrun) +
              " frames lost, the FIFO rule loses " + std::to_string(fifo_.lost()));
    check(c.dropped_not_ready == counters_before_.dropped_not_ready, "frames were dropped by a controller not running");
    for (std::size_t slot = 0; slot < table_.size(); ++slot) {
      if (tbl_can_values[slot] != table_[slot]) {
        fail("slot " + std::to_string(slot) + " holds " + std::to_string(tbl_can_values[slot]) +
             ", the frames taken give " + std::to_string(table_[slot]));
      }
    }
    check(menu_item <= 1, "the current page is " + std::to_string(menu_item));
    check(carrier_.fault_irq() < 0, "the firmware stopped in a default handler");
  }

  sim::Instrument& instrument_;
  sim::HostCarrier& carrier_;
  fuzz::SnapshotServer& server_;
  sim::Board& board_;

  std::vector<fuzz::FirmwareEvent> events_;
  std::size_t frame_count_ = 0;
  std::size_t filtered_count_ = 0;  // extended and remote frames, which the filter keeps out
  Time last_event_ = 0;
  Time deadline_ = 0;

  fuzz::ReceiveFifoRule fifo_;  // holds indices into events_
  std::size_t arrived_ = 0;
  std::vector<bool> on_bus_;  // per event: the frame has ended on the bus
  std::vector<std::size_t> taken_;
  std::size_t serial_mark_ = 0;
  std::array<std::uint16_t, 256> table_{};

  bool in_timer_ = false;
  std::vector<std::uint8_t> key_reads_;
  std::uint8_t key_state_ = 0;
  bool press_flag_ = false;
  std::uint8_t page_before_ = 0;

  std::size_t exchanges_before_ = 0;
  std::uint64_t unknown_before_ = 0;
  std::uint64_t malformed_before_ = 0;
  sim::CanCounters counters_before_;
};

// In the snapshot server: the firmware from reset; the snapshot is the first pass of the idle
// loop, with both interrupt channels enabled.
void start_firmware(fuzz::SnapshotServer& server) {
  sim::Scenario scenario;
  scenario.until = sim::kNever - 1;
  sim::Instrument instrument(std::move(scenario));
  sim::HostCarrier carrier(instrument.board());
  sim::Board& board = instrument.board();
  std::unique_ptr<Run> run;

  carrier.on_access([&](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
    if (run) run->access(address, write, value);
  });
  carrier.on_interrupt([&](int irq, bool entering) {
    if (run) run->interrupt(irq, entering);
  });
  carrier.on_idle([&] {
    if (run) {
      run->idle();
      return;
    }
    if (board.irq_enabled(kCanIrq) && board.irq_enabled(kTimIrq)) {
      const Bytes input = server.serve();  // returns in the worker
      run = std::make_unique<Run>(instrument, carrier, server, input);
    }
  });
  const sim::RunResult result = carrier.run_main(sim::kNever - 1);
  if (run) {
    if (result.main_returned) run->fail("the firmware's main returned");
    if (result.fault_irq >= 0) {
      run->fail("the firmware stopped in the default handler of interrupt " + std::to_string(result.fault_irq));
    }
    run->fail("the run ended before the firmware had finished its input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::SnapshotServer server(start_firmware);
  if (const auto failure = server.run(data, size)) {
    std::fprintf(stderr, "firmware_fuzz: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
