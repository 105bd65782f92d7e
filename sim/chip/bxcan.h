// The bxCAN controller of the STM32F103 as a register-level model: operating modes with the
// sleep/initialization handshakes, bit timing, the 14 filter banks and the two three-place
// receive FIFOs with their output mailboxes and interrupt requests.
//
// The CAN bus side is `receive()`: a frame's end of frame is on the bus now. Transmission is
// not modelled: the transmit mailboxes keep what is written to them, and a transmit request is
// reported as a fault.
#ifndef VELMORA_SIM_BXCAN_H
#define VELMORA_SIM_BXCAN_H

#include <array>
#include <cstdint>
#include <functional>

#include "sim/core/device.h"
#include "sim/core/bus.h"
#include "sim/core/can_frame.h"
#include "sim/core/model_support.h"
#include "sim/core/clock.h"

namespace sim {

// What the controller did with the frames it saw.
struct BxCanCounters {
  // Per FIFO: frames that passed a filter towards it, and of these the ones lost to an
  // overrun (the overwritten newest with RFLM=0, the discarded arrival with RFLM=1), so
  // accepted - lost_overrun frames reached the output mailbox or are still waiting.
  std::array<std::uint64_t, 2> accepted{};
  std::array<std::uint64_t, 2> lost_overrun{};
  // Frames whose end of frame came while the controller was not in normal mode (sleep,
  // initialization, leaving initialization, loop-back).
  std::uint64_t dropped_not_ready = 0;
  // Frames in normal mode that no active filter accepted (or came with FINIT set).
  std::uint64_t filtered_out = 0;
};

class BxCan final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = device::kCan1Base;
  static constexpr std::uint32_t kSize = device::kBlockSize;
  static constexpr unsigned kBanks = 14;
  // What the receive mailboxes read while their FIFO is empty, and what the filter bank
  // registers hold until written (the chip leaves both undefined).
  static constexpr std::uint32_t kUndefined = 0xCDCDCDCDu;

  // Register offsets.
  static constexpr std::uint32_t MCR = 0x000, MSR = 0x004, TSR = 0x008, RF0R = 0x00C, RF1R = 0x010, IER = 0x014,
                                 ESR = 0x018, BTR = 0x01C, TI0R = 0x180, RI0R = 0x1B0, RDT0R = 0x1B4,
                                 RDL0R = 0x1B8, RDH0R = 0x1BC, RI1R = 0x1C0, RDT1R = 0x1C4, RDL1R = 0x1C8,
                                 RDH1R = 0x1CC, FMR = 0x200, FM1R = 0x204, FS1R = 0x20C, FFA1R = 0x214,
                                 FA1R = 0x21C, F0R1 = 0x240;
  // MCR bits.
  static constexpr std::uint32_t MCR_INRQ = 1u << 0, MCR_SLEEP = 1u << 1, MCR_TXFP = 1u << 2, MCR_RFLM = 1u << 3,
                                 MCR_NART = 1u << 4, MCR_AWUM = 1u << 5, MCR_ABOM = 1u << 6, MCR_TTCM = 1u << 7,
                                 MCR_RESET = 1u << 15, MCR_DBF = 1u << 16;
  // MSR bits.
  static constexpr std::uint32_t MSR_INAK = 1u << 0, MSR_SLAK = 1u << 1, MSR_ERRI = 1u << 2, MSR_WKUI = 1u << 3,
                                 MSR_SLAKI = 1u << 4, MSR_TXM = 1u << 8, MSR_RXM = 1u << 9, MSR_SAMP = 1u << 10,
                                 MSR_RX = 1u << 11;
  // RFxR bits.
  static constexpr std::uint32_t RFR_FMP = 3u << 0, RFR_FULL = 1u << 3, RFR_FOVR = 1u << 4, RFR_RFOM = 1u << 5;
  // IER bits.
  static constexpr std::uint32_t IER_FMPIE0 = 1u << 1, IER_FFIE0 = 1u << 2, IER_FOVIE0 = 1u << 3,
                                 IER_FMPIE1 = 1u << 4, IER_FFIE1 = 1u << 5, IER_FOVIE1 = 1u << 6;
  // BTR fields.
  static constexpr std::uint32_t BTR_LBKM = 1u << 30, BTR_SILM = 1u << 31;
  // FMR bits.
  static constexpr std::uint32_t FMR_FINIT = 1u << 0;
  // Receive identifier register (and 32-bit filter) layout: STID[10:0] in 31:21 or EXID[28:0]
  // in 31:3, IDE, RTR.
  static constexpr std::uint32_t RIR_IDE = 1u << 2, RIR_RTR = 1u << 1;
  static constexpr unsigned RIR_STID_SHIFT = 21, RIR_EXID_SHIFT = 3;
  // 16-bit filter layout: STID[10:0] in 15:5, RTR, IDE, EXID[17:15] in 2:0.
  static constexpr std::uint32_t F16_RTR = 1u << 4, F16_IDE = 1u << 3, F16_EXID_HIGH = 7u << 0;
  static constexpr unsigned F16_STID_SHIFT = 5;
  static constexpr unsigned kExtendedStidShift = 18;       // the 11 upper bits of an extended identifier
  static constexpr unsigned kExtendedExidHighShift = 15;   // EXID[17:15]

  // `irq_line` is the FIFO 0 request (USB_LP_CAN1_RX0); FIFO 1 has its own setter.
  BxCan(Clock& clock, Bus& bus_for_faults, std::function<std::uint32_t()> pclk1_hz,
        ClockGate clock_enabled, std::function<void(bool level)> irq_line);
  ~BxCan() override;
  BxCan(const BxCan&) = delete;
  BxCan& operator=(const BxCan&) = delete;

  const char* name() const override { return "bxCAN"; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return read(offset, width); }  // reads have no side effects
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // A frame's end of frame is on the bus now. Returns acknowledges() as it then stands.
  bool receive(const CanFrame& frame);

  // The FIFO 1 request line (CAN1_RX1).
  void set_fifo1_irq_line(std::function<void(bool level)> line);

  const BxCanCounters& counters() const { return counters_; }

  // One CAN bit time from the BTR in force and PCLK1, in nanoseconds.
  Time bit_time() const;
  bool in_normal_mode() const { return mode_ == Mode::Normal; }
  // True if the controller takes part on the bus now and so drives the ACK slot of a frame
  // dominant: clocked, in normal mode, not in loop-back or silent mode.
  bool acknowledges() const;

 private:
  enum class Mode { Sleep, Init, Normal };

  struct Stored {
    std::uint32_t rir, rdtr, rdlr, rdhr;
  };
  struct Fifo {
    std::array<Stored, 3> slot{};
    unsigned pending = 0;  // FMP
    bool full = false;     // FULL
    bool overrun = false;  // FOVR
  };

  void reset_core();
  void write_mcr(std::uint32_t value);
  void request_mode();
  void enter_mode(Mode mode);
  void write_rfr(unsigned fifo, std::uint32_t value);
  std::uint32_t read_rfr(unsigned fifo) const;
  std::uint32_t read_mailbox(unsigned fifo, unsigned word) const;
  bool match(const CanFrame& frame, unsigned& fifo, unsigned& fmi) const;
  // The active filter banks in the order match() tries them (32-bit before 16-bit, list
  // before mask, then bank order), made again after the filter registers change.
  struct ActiveBank {
    std::uint32_t r1 = 0, r2 = 0;
    unsigned fifo = 0;
    unsigned first = 0;  // the number of its first filter, counted per FIFO in bank order
    bool scale32 = false, list = false;
  };
  void plan_filters() const;
  void store(unsigned fifo, const Stored& entry);
  void update_irq();
  void fault(std::uint32_t offset, unsigned width, bool write, const char* what);

  Clock& clock_;
  Bus& bus_;
  std::function<std::uint32_t()> pclk1_hz_;
  ClockGate clock_enabled_;
  std::function<void(bool)> irq_line_;
  std::function<void(bool)> fifo1_irq_line_;

  std::uint32_t mcr_ = 0, msr_flags_ = 0, tsr_ = 0, ier_ = 0, esr_ = 0, btr_ = 0;
  std::array<std::uint32_t, 12> tx_{};  // TI0R..TDH2R
  Mode mode_ = Mode::Sleep;
  bool transition_pending_ = false;
  Clock::EventId transition_event_ = 0;
  std::array<Fifo, 2> fifo_{};

  std::uint32_t fmr_ = 0, fm1r_ = 0, fs1r_ = 0, ffa1r_ = 0, fa1r_ = 0;
  std::array<std::uint32_t, 2 * kBanks> bank_{};
  mutable std::array<ActiveBank, kBanks> plan_{};
  mutable unsigned planned_ = 0;
  mutable bool plan_stale_ = true;

  // bit_time() for the BTR and PCLK1 it was last worked out for (none yet: hz 0).
  mutable std::uint32_t bit_time_btr_ = 0;
  mutable std::uint64_t bit_time_hz_ = 0;
  mutable Time bit_time_ = 0;

  std::array<bool, 2> irq_level_{};
  Mode transition_target_ = Mode::Sleep;
  BxCanCounters counters_;
};

}  // namespace sim

#endif
