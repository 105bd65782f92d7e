// Receive FIFO 0 as the instrument's set-up leaves it, followed from outside the chip: three
// places, not locked, so a frame that arrives while all three are taken overwrites the newest
// and is counted lost; the firmware's release of the output mailbox takes the oldest. Fed with
// the frames as they arrive and the releases as the firmware writes them, it tells which
// frames the firmware must have taken and how many the board must count as lost.
#ifndef VELMORA_FUZZ_RECEIVE_FIFO_RULE_H
#define VELMORA_FUZZ_RECEIVE_FIFO_RULE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "sim/chip/bxcan.h"

namespace fuzz {

class ReceiveFifoRule {
 public:
  static constexpr std::size_t kPlaces = 3;
  // The write that releases FIFO 0's output mailbox: RFOM0 into CAN_RF0R.
  static constexpr std::uint32_t kRf0rAddress = sim::BxCan::kBase + sim::BxCan::RF0R;
  static constexpr std::uint32_t kRfom0 = sim::BxCan::RFR_RFOM;

  static bool is_release(std::uint32_t address, bool write, std::uint32_t value) {
    return write && address == kRf0rAddress && (value & kRfom0) != 0;
  }

  // Frame `index` (the caller's numbering) has arrived.
  void arrive(std::size_t index) {
    if (held_.size() < kPlaces) {
      held_.push_back(index);
    } else {
      held_.back() = index;
      ++lost_;
    }
  }
  // The firmware released the output mailbox: the frame it took, or nothing if it was empty.
  std::optional<std::size_t> release() {
    if (held_.empty()) return std::nullopt;
    const std::size_t index = held_.front();
    held_.pop_front();
    return index;
  }

  std::size_t held() const { return held_.size(); }
  std::uint64_t lost() const { return lost_; }

 private:
  std::deque<std::size_t> held_;
  std::uint64_t lost_ = 0;
};

}  // namespace fuzz

#endif
