/*
 * Carries out the firmware's reads and writes of device registers. Each access first brings the
 * clock up to date, then goes to the peripheral model found for the address, and afterwards
 * updates the state that depends on it. Reads feed the detector of polling loops, while writes
 * reset it and may open or close an interval in which the profile's interrupt channels are held
 * off.
 */
#include "sim/carriers/emu/engine.h"

#include "sim/chip/nvic.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

// --- register accesses -------------------------------------------------------------------------

void Engine::map_io_pages() {
  const Bus& bus = board.bus();
  for (std::uint32_t i = 0; i < kPeripheralPages; ++i) {
    io_pages[i].model = bus.whole_page(kPeripheralBase + (i << Bus::kPageBits), io_pages[i].base);
  }
  for (std::uint32_t i = 0; i < kScsPages; ++i) {
    // The system control pages follow the peripheral pages in the same table.
    IoPage& p = io_pages[kPeripheralPages + i];
    p.model = bus.whole_page(kScsBase + (i << Bus::kPageBits), p.base);
  }
}

// The chip answers an access where it has no peripheral with a bus fault: the run stops there
// (at the next block: never from inside a memory callback). The bus records it as well.
void Engine::no_peripheral(std::uint32_t address, unsigned width, bool write) {
  board.bus().fault(address, width, write, "no peripheral at this address");
  record_stop(StopKind::unmapped_peripheral, std::string(write ? "write" : "read") + " of " + std::to_string(width) +
                                                 " bytes at " + hex32(address) + ", where the chip has no peripheral, at " +
                                                 format_seconds(board.clock().now()) + " s");
}

std::uint32_t Engine::io_read(std::uint32_t address, unsigned width) {
  // Counts the pending cycles first, so the model answers for the time of this access.
  flush();
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  if (Peripheral* model = decode(address, offset)) {
    value = model->read(offset, width);
  } else {
    no_peripheral(address, width, false);
  }
  compute_budget();
  for (auto& observer : owner.access_observers_) observer(address, width, false, value);
  if (options.skip_busy_waits) {
    // Such a value changes with time alone, so a skipped wait must not go past its next change.
    if (board.changes_without_event(address)) reads.limit(board.next_value_change(address));
    // A repeat seen by the detector makes busy_wait compare the core's state; the read alone skips
    // nothing.
    if (reads.read(address, width, value)) wait_fired = true;
    wait_candidate = true;
  }
  if (ended) stop_pending = true;
  return value;
}

void Engine::io_write(std::uint32_t address, unsigned width, std::uint32_t value) {
  flush();
  std::uint32_t offset = 0;
  if (Peripheral* model = decode(address, offset)) {
    model->write(offset, width, value);
  } else {
    no_peripheral(address, width, true);
  }
  written();
  // After a write the same register may read differently, so earlier repeats prove nothing. The
  // new epoch also rules out older snapshots.
  forget_reads();
  ++epoch;
  for (auto& observer : owner.access_observers_) observer(address, width, true, value);
  // The range covers the set-enable and clear-enable registers. The model has already taken the
  // write, so the new enable state is read.
  if (address >= kScsBase + Nvic::ISER && address < kScsBase + Nvic::ISPR) channels_written();
  if (ended) stop_pending = true;
}

// Tracks the intervals in which all the profile's interrupt channels are disabled, once start-up
// has first enabled them all.
void Engine::channels_written() {
  // With no channels, all_on and all_off would both stay true.
  if (firmware.channels.empty()) return;
  const Time now = board.clock().now();
  bool all_on = true, all_off = true;
  for (const int irq : firmware.channels) {
    const bool on = board.irq_enabled(irq);
    all_on = all_on && on;
    all_off = all_off && !on;
  }
  if (!channels_live) {
    if (all_on) {
      channels_live = true;
      m.channels_enabled_at = now;
    }
    return;
  }
  const bool both_off = all_off;
  // One enabled channel ends the interval: all off at 100 and one on at 140 adds 40.
  if (both_off && !held_off) {
    held_off = true;
    held_off_since = now;
  } else if (!both_off && held_off) {
    held_off = false;
    const Time d = now - held_off_since;
    ++m.held_off_count;
    m.held_off_total += d;
    if (d > m.held_off_longest) {
      m.held_off_longest = d;
      m.held_off_longest_at = held_off_since;
    }
  }
}

}  // namespace sim
