/*
 * Holds the enabled, pending, active and priority state of the interrupt lines and works out which
 * interrupt can be taken. Peripherals come in through set_line, software through write, and enter
 * and exit bracket a handler. These paths bump changes_ when they may alter the choice, and
 * next_to_take() keeps returning its cached answer until that count moves. A new path that touches
 * this state has to bump it too, or the cached answer goes stale. The system control registers are
 * mostly plain stored values, masked on write.
 */
#include "sim/chip/nvic.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
constexpr std::uint32_t kWords = 8;  // ISER0..ISER7 and the like; lines past 42 read as zero
// Four implemented bits give 16 levels in steps of 0x10.
constexpr std::uint8_t kPriorityBits = 0xF0u;
// Writable bits of the SCB registers (the rest are reserved or not modelled).
constexpr std::uint32_t kStirIntid = 0x01FFu;                  // INTID
constexpr std::uint32_t kIcsrUnmodelledSets = 0x9E000000u;     // NMIPENDSET, PENDSV SET/CLR, PENDST SET/CLR
constexpr std::uint32_t kVtorAlignment = 0x000000FFu;          // a table of 59 entries takes 256 bytes
constexpr std::uint32_t kVtorWritable = 0x3FFFFF80u;           // TBLOFF and TBLBASE
constexpr std::uint32_t kAircrKeyField = 0xFFFF0000u;          // VECTKEY
constexpr std::uint32_t kScrWritable = 0x0016u;                // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr std::uint32_t kScbCcrWritable = 0x031Bu;             // NONBASETHRDENA .. STKALIGN
constexpr std::uint32_t kShcsrWritable = 0x00070000u;          // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr unsigned kPrigroupShift = 8;
// System handler priority bytes that exist: MemManage, BusFault, UsageFault, SVCall, PendSV, SysTick.
constexpr bool kShpImplemented[12] = {true, true, true, false, false, false, false, true, false, false, true, true};
}  // namespace

Nvic::Nvic(Bus& bus) : RegisterModel("NVIC/SCB", kBase, bus, nullptr) {}

// Drops the subpriority bits. With PRIGROUP 5 the shift is 6, so 0x50 and 0x70 both fall in group
// 1 and cannot pre-empt each other; with PRIGROUP 3 they are groups 5 and 7. PRIGROUP 7 shifts
// everything out, which leaves a single group.
unsigned Nvic::group_priority(std::uint8_t priority) const { return priority >> (prigroup_ + 1); }

int Nvic::next_to_take_anew() const {
  // Marks the cache as valid for the present count, including when the answer is -1.
  next_changes_ = changes_;
  int best = -1;
  const auto consider = [&](int irq) {
    // The strict comparison lets the lower number win a tie, because both loops below offer lines
    // in ascending order.
    if (best < 0 || priority_[irq] < priority_[best]) best = irq;
  };
  // Eight lines at a time: a byte of 1 where a line is enabled, pending and not active.
  static_assert(sizeof(bool) == 1, "the lines' flags are read as bytes");
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  int line = 0;
  for (; line + 8 <= kLines; line += 8) {
    std::uint64_t e = 0, p = 0, a = 0;
    std::memcpy(&e, &enabled_[line], 8);
    std::memcpy(&p, &pending_[line], 8);
    std::memcpy(&a, &active_[line], 8);
    for (std::uint64_t ready = e & p & (a ^ kOnes) & kOnes; ready != 0; ready &= ready - 1) {
      consider(line + __builtin_ctzll(ready) / 8);
    }
  }
  // The lines left over when kLines is not a multiple of 8: with 43 lines, 40 to 42.
  for (; line < kLines; ++line) {
    if (enabled_[line] && pending_[line] && !active_[line]) consider(line);
  }
  if (best >= 0 && !active_stack_.empty()) {
    unsigned running = ~0u;
    // Takes the most urgent group on the whole stack, not just the innermost handler's, since
    // priorities can be rewritten while handlers are active.
    for (int irq : active_stack_) running = std::min(running, group_priority(priority_[irq]));
    // An equal group does not pre-empt. Testing only the best candidate is enough: it has the
    // lowest priority byte, so no other candidate can have a more urgent group.
    if (group_priority(priority_[best]) >= running) best = -1;
  }
  next_ = best;
  return best;
}

void Nvic::enter(int irq) {
  ++changes_;
  pending_[irq] = false;
  active_[irq] = true;
  active_stack_.push_back(irq);
}

void Nvic::exit(int irq) {
  ++changes_;
  active_[irq] = false;
  auto it = std::find(active_stack_.rbegin(), active_stack_.rend(), irq);
  // std::next(it).base() is the forward iterator to the element that the reverse iterator names.
  // An irq that was not entered leaves the stack as it is.
  if (it != active_stack_.rend()) active_stack_.erase(std::next(it).base());
  // Has to follow the clearing of active_, because apply_level passes over active lines.
  apply_level(irq);
}

void Nvic::set_line(int irq, bool level) {
  // Only a rise pends here, so repeated calls with a high level do nothing more. A fall leaves
  // pending as it is, and a rise during the handler makes it run again.
  const bool rising = level && !line_[irq];
  line_[irq] = level;
  if (rising) {
    pending_[irq] = true;
    ++changes_;
  }
}

void Nvic::apply_level(int irq) {
  if (line_[irq] && !active_[irq]) pending_[irq] = true;
}

std::uint32_t Nvic::read_bits(const std::array<bool, kLines>& bits, unsigned word) const {
  std::uint32_t v = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = word * 32 + b;
    if (irq < static_cast<unsigned>(kLines) && bits[irq]) v |= 1u << b;
  }
  return v;
}

std::uint32_t Nvic::read_icsr() const {
  std::uint32_t v = 0;
  if (!active_stack_.empty()) v |= 16u + static_cast<std::uint32_t>(active_stack_.back());
  if (active_stack_.size() == 1) v |= 1u << 11;  // RETTOBASE
  int best = -1;
  bool any_pending = false;
  for (int irq = 0; irq < kLines; ++irq) {
    if (!pending_[irq]) continue;
    any_pending = true;
    // VECTPENDING considers enabled lines only, while ISRPENDING also counts disabled ones. Unlike
    // next_to_take(), neither looks at the running priority.
    if (enabled_[irq] && (best < 0 || priority_[irq] < priority_[best])) best = irq;
  }
  if (best >= 0) v |= (16u + static_cast<std::uint32_t>(best)) << 12;
  if (any_pending) v |= 1u << 22;  // ISRPENDING
  return v;
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned width) {
  const bool bytes = (offset >= IP && offset < IP + 240) || (offset >= SHPR1 && offset < SHPR3 + 4);
  if (!admit(offset, width, false, bytes ? (kByte | kHalf | kWord) : kWord)) return 0;
  if (bytes) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const std::uint32_t at = offset + i;
      std::uint8_t b = 0;
      if (at >= IP && at < IP + 240) {
        const unsigned irq = at - IP;
        if (irq < static_cast<unsigned>(kLines)) b = priority_[irq];
      } else {
        b = shp_[at - SHPR1];
      }
      v |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    return v;
  }
  // The set and clear registers of a pair read back the same state.
  if (offset >= ISER && offset < ISER + 4 * kWords) return read_bits(enabled_, (offset - ISER) / 4);
  if (offset >= ICER && offset < ICER + 4 * kWords) return read_bits(enabled_, (offset - ICER) / 4);
  if (offset >= ISPR && offset < ISPR + 4 * kWords) return read_bits(pending_, (offset - ISPR) / 4);
  if (offset >= ICPR && offset < ICPR + 4 * kWords) return read_bits(pending_, (offset - ICPR) / 4);
  if (offset >= IABR && offset < IABR + 4 * kWords) return read_bits(active_, (offset - IABR) / 4);
  switch (offset) {
    case ICTR:
      return 1;  // 33..64 interrupt lines
    case ACTLR:
      return 0;
    case CPUID:
      return kCpuid;
    case ICSR:
      return read_icsr();
    case VTOR:
      return vtor_;
    case AIRCR:
      return AIRCR_VECTKEYSTAT | (prigroup_ << kPrigroupShift);
    case SCR:
      return scr_;
    case CCR:
      return ccr_;
    case SHCSR:
      return shcsr_;
    case CFSR:
    case HFSR:
    case DFSR:
    case MMFAR:
    case BFAR:
    case AFSR:
      return 0;  // no fault has been recorded
    default:
      fault(offset, width, false, "register not modelled");
      return 0;
  }
}

void Nvic::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  // Counted before any check, even for writes that change nothing: a spare recount is cheap, a
  // missed one would leave a stale choice.
  ++changes_;
  const bool bytes = (offset >= IP && offset < IP + 240) || (offset >= SHPR1 && offset < SHPR3 + 4);
  if (!admit(offset, width, true, bytes ? (kByte | kHalf | kWord) : kWord)) return;
  if (bytes) {
    for (unsigned i = 0; i < width; ++i) {
      const std::uint32_t at = offset + i;
      // The low nibble is lost: writing 0x57 stores 0x50.
      const std::uint8_t b = static_cast<std::uint8_t>((value >> (8 * i)) & kPriorityBits);
      if (at >= IP && at < IP + 240) {
        const unsigned irq = at - IP;
        if (irq < static_cast<unsigned>(kLines)) priority_[irq] = b;
      } else if (kShpImplemented[at - SHPR1]) {
        shp_[at - SHPR1] = b;
      }
    }
    return;
  }
  auto each_bit = [&](std::uint32_t base, auto&& action) {
    const unsigned word = (offset - base) / 4;
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = word * 32 + b;
      if (irq < static_cast<unsigned>(kLines) && ((value >> b) & 1u) != 0) action(static_cast<int>(irq));
    }
  };
  if (offset >= ISER && offset < ISER + 4 * kWords) {
    each_bit(ISER, [this](int irq) { enabled_[irq] = true; });
    return;
  }
  if (offset >= ICER && offset < ICER + 4 * kWords) {
    each_bit(ICER, [this](int irq) { enabled_[irq] = false; });
    return;
  }
  if (offset >= ISPR && offset < ISPR + 4 * kWords) {
    each_bit(ISPR, [this](int irq) { pending_[irq] = true; });
    return;
  }
  if (offset >= ICPR && offset < ICPR + 4 * kWords) {
    each_bit(ICPR, [this](int irq) {
      pending_[irq] = false;
      apply_level(irq);  // a line still high pends again at once
    });
    return;
  }
  if (offset >= IABR && offset < IABR + 4 * kWords) {
    fault(offset, width, true, "IABR is read-only");
    return;
  }
  switch (offset) {
    case ACTLR:
      break;
    case STIR: {
      const std::uint32_t irq = value & kStirIntid;
      if (irq < static_cast<std::uint32_t>(kLines)) pending_[irq] = true;
      break;
    }
    case ICSR:
      if ((value & kIcsrUnmodelledSets) != 0) fault(offset, width, true, "NMI, PendSV and SysTick pending bits are not modelled");
      break;
    case VTOR:
      // Reported only; the masked value is still stored.
      if ((value & kVtorAlignment) != 0) fault(offset, width, true, "vector table not aligned to 256 bytes");
      vtor_ = value & kVtorWritable;
      break;
    case AIRCR:
      if ((value & kAircrKeyField) != AIRCR_VECTKEY) {
        fault(offset, width, true, "AIRCR written without VECTKEY 0x05FA (ignored)");
        break;
      }
      // Writing 0x05FA0300 gives PRIGROUP 3, which changes the pre-emption groups of all lines at
      // once.
      prigroup_ = (value & AIRCR_PRIGROUP) >> kPrigroupShift;
      if ((value & AIRCR_SYSRESETREQ) != 0) {
        reset_requested_ = true;
        fault(offset, width, true, "system reset request is not modelled");
      }
      if ((value & (AIRCR_VECTCLRACTIVE | AIRCR_VECTRESET)) != 0) {
        fault(offset, width, true, "VECTCLRACTIVE and VECTRESET are for debug use only");
      }
      break;
    case SCR:
      scr_ = value & kScrWritable;
      break;
    case CCR:
      ccr_ = value & kScbCcrWritable;
      break;
    case SHCSR:
      shcsr_ = value & kShcsrWritable;
      break;
    case CFSR:
    case HFSR:
    case DFSR:
    case MMFAR:
    case BFAR:
    case AFSR:
      break;  // write-one-to-clear with nothing recorded, or addresses that keep nothing
    default:
      fault(offset, width, true, "register not modelled");
      break;
  }
}

}  // namespace sim
