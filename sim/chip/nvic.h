// The Cortex-M3 nested vectored interrupt controller and system control block of the
// STM32F103 (43 interrupt lines, 4 priority bits) as a register-level model of the system
// control space 0xE000E000-0xE000EFFF.
//
// NVIC: set/clear enable (ISER/ICER), set/clear pending (ISPR/ICPR), active (IABR, read-only),
// one priority byte per line (IP, upper nibble implemented), the software trigger (STIR).
// Interrupt lines are level requests from the peripherals: a high line pends its interrupt
// while it is not active; entry clears pending and sets active; at return a line still high
// pends again; a line that rises again while active pends at once. Pending is kept even while
// the line is disabled, and clearing it has no effect while a line is high and not active.
// SCB: CPUID, ICSR (VECTACTIVE, VECTPENDING, ISRPENDING, RETTOBASE), VTOR, AIRCR (writes need
// VECTKEY 0x05FA and are otherwise ignored; reads show 0xFA05; PRIGROUP), SCR, CCR, SHPR1-3,
// SHCSR enables, and the fault status registers (all clear). SysTick and the debug registers are
// not modelled and report faults.
#ifndef VELMORA_SIM_NVIC_H
#define VELMORA_SIM_NVIC_H

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/device.h"
#include "sim/core/model_support.h"

namespace sim {

class Nvic : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = device::kScsBase;
  static constexpr std::uint32_t kSize = device::kScsSize;
  static constexpr int kLines = device::kIrqLines;

  // Offsets within the system control space.
  static constexpr std::uint32_t ICTR = 0x004, ACTLR = 0x008, ISER = 0x100, ICER = 0x180, ISPR = 0x200,
                                 ICPR = 0x280, IABR = 0x300, IP = 0x400, STIR = 0xF00, CPUID = 0xD00,
                                 ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14,
                                 SHPR1 = 0xD18, SHPR3 = 0xD20, SHCSR = 0xD24, CFSR = 0xD28, HFSR = 0xD2C,
                                 DFSR = 0xD30, MMFAR = 0xD34, BFAR = 0xD38, AFSR = 0xD3C;
  static constexpr std::uint32_t kCpuid = 0x411FC231u;  // Cortex-M3 r1p1
  static constexpr std::uint32_t AIRCR_VECTKEY = 0x05FA0000u, AIRCR_VECTKEYSTAT = 0xFA050000u,
                                 AIRCR_PRIGROUP = 7u << 8, AIRCR_SYSRESETREQ = 1u << 2,
                                 AIRCR_VECTCLRACTIVE = 1u << 1, AIRCR_VECTRESET = 1u << 0;

  explicit Nvic(Bus& bus);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return read(offset, width); }  // reads have no side effects
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // A peripheral's request line.
  void set_line(int irq, bool level);

  bool enabled(int irq) const { return enabled_[irq]; }
  bool pending(int irq) const { return pending_[irq]; }
  bool active(int irq) const { return active_[irq]; }
  bool line(int irq) const { return line_[irq]; }
  std::uint8_t priority(int irq) const { return priority_[irq]; }
  unsigned prigroup() const { return prigroup_; }
  std::uint32_t vtor() const { return vtor_; }
  bool reset_requested() const { return reset_requested_; }

  // Counts the changes of what next_to_take() looks at (enables, pending, active, priorities,
  // PRIGROUP): a carrier asks again only when it moved.
  std::uint64_t changes() const { return changes_; }

  // The group (pre-emption) part of a priority byte under the current PRIGROUP.
  unsigned group_priority(std::uint8_t priority) const;

  // The interrupt the core would take now: enabled, pending, not active, the highest priority
  // (lowest byte, then lowest number), and of a higher group priority than every active one.
  int next_to_take() const { return next_changes_ == changes_ ? next_ : next_to_take_anew(); }
  void enter(int irq);  // pending cleared, active set
  void exit(int irq);   // active cleared; a line still high pends again

 private:
  int next_to_take_anew() const;
  std::uint32_t read_bits(const std::array<bool, kLines>& bits, unsigned word) const;
  void apply_level(int irq);
  std::uint32_t read_icsr() const;

  std::array<bool, kLines> enabled_{}, pending_{}, active_{}, line_{};
  std::array<std::uint8_t, kLines> priority_{};
  std::vector<int> active_stack_;  // entered handlers, innermost last
  unsigned prigroup_ = 0;
  std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
  std::array<std::uint8_t, 12> shp_{};  // system handler priorities 4..15
  bool reset_requested_ = false;
  std::uint64_t changes_ = 0;
  // next_to_take() as it was when changes_ was next_changes_ (asked after every event on the
  // clock, mostly with nothing changed).
  mutable std::uint64_t next_changes_ = ~std::uint64_t{0};
  mutable int next_ = -1;
};

}  // namespace sim

#endif
