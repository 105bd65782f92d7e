// The display module's link side: the I2C slave at 7-bit address 0x08 that takes framed
// commands from the instrument and answers each frame with one byte.
//
// A frame arrives in a write phase: 0x11, the payload length, the payload, and a checksum
// (the low 8 bits of the sum of every byte before it). The next read is answered with 0x06
// when the frame is whole and its checksum matches, else with 0x15. Each accepted payload
// is handed on to the attached handler (the renderer, in a full board) at the moment its
// acknowledge goes out.
//
// Faults can be scheduled: refuse the next frames with 0x15, leave the address
// unacknowledged until a time, hold SDA low (bus busy) until a time.
#ifndef VELMORA_SIM_DISPLAY_LINK_H
#define VELMORA_SIM_DISPLAY_LINK_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/i2c_device.h"

namespace sim {

// One exchange as the module saw it: a write phase with its frame bytes and the read that
// answered it. A read without a write phase before it is logged with an empty frame.
struct DisplayExchange {
  Time start = 0;                   // time of the START that began the write phase (or the read)
  std::vector<std::uint8_t> frame;  // every byte written after the address, in order
  bool answered = false;            // a read phase took the answer byte
  std::uint8_t answer = 0;          // 0x06 or 0x15, when answered
  bool accepted = false;            // the answer was 0x06 and the payload was handed on

  bool operator==(const DisplayExchange& o) const {
    return start == o.start && frame == o.frame && answered == o.answered && answer == o.answer &&
           accepted == o.accepted;
  }
};

// One attempt of the master to get a frame across, as the module saw it: the exchange it made
// (absent when the address was refused before any byte, or when its START never went out),
// and whether the module refused an address of it or the master gave up on it.
struct DisplayAttempt {
  Time start = 0;
  std::optional<std::size_t> exchange;  // index into exchanges()
  bool address_refused = false;
  bool timed_out = false;
};

class DisplayLink : public I2cDevice {
 public:
  static constexpr std::uint8_t kAddress = 0x08;   // 7-bit
  static constexpr std::uint8_t kFrameStart = 0x11;
  static constexpr std::uint8_t kAck = 0x06;
  static constexpr std::uint8_t kNak = 0x15;

  using PayloadHandler = std::function<void(const std::vector<std::uint8_t>& payload)>;

  // The clock gives the times of the log and of the scheduled faults.
  explicit DisplayLink(const Clock& clock);

  // Receives every accepted payload, in order. Replaces any handler set before.
  void on_payload(PayloadHandler handler);

  // --- faults ----------------------------------------------------------------------------
  // The next `frames` answers are 0x15 whatever the frame (each answered read uses one).
  void refuse_next(unsigned frames);
  // Address bytes are not acknowledged before `t`.
  void ignore_address_until(Time t);
  // SDA is held low (the bus reads busy) before `t`.
  void hold_bus_until(Time t);

  // --- what the module saw -----------------------------------------------------------------
  // The exchanges kept (all of them unless forget_before() dropped old ones).
  const std::vector<DisplayExchange>& exchanges() const { return exchanges_; }
  // The exchange an attempt made (it must have made one).
  const DisplayExchange& exchange_of(const DisplayAttempt& attempt) const {
    return exchanges_[*attempt.exchange - exchange_base_];
  }
  // The payloads accepted so far, in order.
  const std::vector<std::vector<std::uint8_t>>& payloads() const { return payloads_; }
  // Address bytes for 0x08 that were left unacknowledged because of the address fault.
  std::uint64_t ignored_addresses() const { return ignored_addresses_; }
  // Every attempt, in order: each exchange belongs to one, and so does every refused address
  // and every attempt the master gave up on without an exchange.
  const std::vector<DisplayAttempt>& attempts() const { return attempts_; }
  // Answers still to be refused by refuse_next.
  unsigned refusals_left() const { return refuse_left_; }
  // The master gave up on its current attempt (its transport timed out and reset the bus):
  // the attempt, if it is open and was not refused, is marked timed out; without an open
  // attempt (its START never went out) a timed-out attempt of its own is logged.
  void master_gave_up();
  void clear_log();
  // For a log read as it goes: drops the first `count` attempts (every attempt but the last is
  // over), the exchanges only they made and the payloads handed on so far. The attempts kept
  // still name their exchanges through exchange_of().
  void forget_before(std::size_t count);

  // True when `frame` is whole (length byte matches its size) and its checksum matches.
  static bool frame_valid(const std::vector<std::uint8_t>& frame);

  // --- I2cDevice ---------------------------------------------------------------------------
  void start() override;
  bool address(std::uint8_t address_byte) override;
  bool write_byte(std::uint8_t byte) override;
  std::uint8_t read_byte() override;
  void stop() override;
  bool holds_bus() const override;

 private:
  enum class Phase { idle, writing, reading };

  const Clock& clock_;
  PayloadHandler handler_;
  unsigned refuse_left_ = 0;
  Time address_ignored_until_ = 0;
  Time bus_held_until_ = 0;

  Phase phase_ = Phase::idle;
  Time last_start_ = 0;
  bool frame_open_ = false;    // the last exchange's frame waits for its answer
  bool answer_given_ = false;  // the current read phase has taken its byte
  bool attempt_open_ = false;  // the last attempt is logged and not yet answered or given up

  std::vector<DisplayExchange> exchanges_;
  std::size_t exchange_base_ = 0;  // index (as attempts count them) of exchanges_[0]
  std::vector<DisplayAttempt> attempts_;
  std::vector<std::vector<std::uint8_t>> payloads_;
  std::uint64_t ignored_addresses_ = 0;
};

}  // namespace sim

#endif
