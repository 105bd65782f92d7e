/*
 * Plays the module's side of the bus as a small state machine and logs what it saw. start() notes
 * the time, address() picks the phase, write_byte() collects the frame, and read_byte() judges it,
 * answers and hands the payload on. The phase ends with each START or STOP, but frame_open_
 * outlives both, so the answer may be fetched after a repeated START or in a separate transfer.
 * Attempts name exchanges by a running index that stays the same when old entries are dropped.
 */
#include "sim/display_module/display_link.h"

#include <utility>

namespace sim {

// Only a reference is kept, so the clock must outlive the link.
DisplayLink::DisplayLink(const Clock& clock) : clock_(clock) {}

void DisplayLink::on_payload(PayloadHandler handler) { handler_ = std::move(handler); }

void DisplayLink::refuse_next(unsigned frames) { refuse_left_ = frames; }

void DisplayLink::ignore_address_until(Time t) { address_ignored_until_ = t; }

void DisplayLink::hold_bus_until(Time t) { bus_held_until_ = t; }

// With exchanges 0 to 4, one per attempt, forget_before(3) leaves attempts naming 3 and 4.
// keep_from starts at 4 and drops to 3, three exchanges are erased and the base becomes 3, so
// index 3 is now found in slot 0. A count of 0 or beyond the log drops nothing.
void DisplayLink::forget_before(std::size_t count) {
  if (count == 0 || count > attempts_.size()) return;
  attempts_.erase(attempts_.begin(), attempts_.begin() + static_cast<std::ptrdiff_t>(count));
  // The last exchange may still take bytes or its answer; keep it and every one still named.
  std::size_t keep_from = exchange_base_ + (exchanges_.empty() ? 0 : exchanges_.size() - 1);
  for (const DisplayAttempt& a : attempts_) {
    if (a.exchange && *a.exchange < keep_from) keep_from = *a.exchange;
  }
  exchanges_.erase(exchanges_.begin(), exchanges_.begin() + static_cast<std::ptrdiff_t>(keep_from - exchange_base_));
  exchange_base_ = keep_from;
  payloads_.clear();
}

// Scheduled faults and the handler stay in force. The base can return to 0 because no attempt is
// left that names an older index.
void DisplayLink::clear_log() {
  exchanges_.clear();
  exchange_base_ = 0;
  attempts_.clear();
  payloads_.clear();
  ignored_addresses_ = 0;
  frame_open_ = false;
  attempt_open_ = false;
}

void DisplayLink::master_gave_up() {
  if (attempt_open_) {
    DisplayAttempt& last = attempts_.back();
    if (!last.address_refused) last.timed_out = true;
  } else {
    DisplayAttempt attempt;
    attempt.start = clock_.now();
    attempt.timed_out = true;
    attempts_.push_back(attempt);
  }
  attempt_open_ = false;
}

// The shortest valid frame has three bytes, with a payload length of 0. For 0x11 0x01 0x0C the sum
// is 0x1E, which must be the last byte.
bool DisplayLink::frame_valid(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 3 || frame[0] != kFrameStart) return false;
  if (frame.size() != static_cast<std::size_t>(frame[1]) + 3) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) sum += frame[i];
  return static_cast<std::uint8_t>(sum) == frame.back();
}

void DisplayLink::start() {
  // A START, repeated or not, ends whatever phase was going on.
  last_start_ = clock_.now();
  phase_ = Phase::idle;
}

bool DisplayLink::address(std::uint8_t address_byte) {
  phase_ = Phase::idle;
  if ((address_byte >> 1) != kAddress) return false;
  if (clock_.now() < address_ignored_until_) {
    ++ignored_addresses_;
    // A refused write address begins an attempt; a refused read address belongs to the
    // attempt whose write phase came before it.
    if ((address_byte & 1u) == 0 || !attempt_open_) {
      DisplayAttempt attempt;
      attempt.start = last_start_;
      attempts_.push_back(attempt);
    }
    attempts_.back().address_refused = true;
    attempt_open_ = true;
    return false;
  }
  // A new write address takes over as the last exchange, so an earlier frame that was never read
  // stays logged as unanswered.
  if ((address_byte & 1u) == 0) {
    DisplayExchange exchange;
    exchange.start = last_start_;
    exchanges_.push_back(std::move(exchange));
    DisplayAttempt attempt;
    attempt.start = last_start_;
    attempt.exchange = exchange_base_ + exchanges_.size() - 1;
    attempts_.push_back(attempt);
    attempt_open_ = true;
    frame_open_ = true;
    phase_ = Phase::writing;
  } else {
    phase_ = Phase::reading;
    answer_given_ = false;
  }
  return true;
}

bool DisplayLink::write_byte(std::uint8_t byte) {
  if (phase_ != Phase::writing) return false;
  // Bytes are acknowledged whatever they hold; the frame is judged only when it is read back.
  exchanges_.back().frame.push_back(byte);
  return true;
}

std::uint8_t DisplayLink::read_byte() {
  // The module has one byte to say per frame; further bytes of the same read find SDA released.
  if (phase_ != Phase::reading || answer_given_) return 0xFF;
  answer_given_ = true;

  if (!frame_open_) {
    DisplayExchange exchange;
    exchange.start = last_start_;
    exchanges_.push_back(std::move(exchange));
    DisplayAttempt attempt;
    attempt.start = last_start_;
    attempt.exchange = exchange_base_ + exchanges_.size() - 1;
    attempts_.push_back(attempt);
  }
  attempt_open_ = false;
  DisplayExchange& exchange = exchanges_.back();
  // Saved before the flag is cleared, since the checks below still need it. Clearing it makes a
  // second read count as one without a frame, which gets kNak.
  const bool had_frame = frame_open_;
  frame_open_ = false;

  bool accept = had_frame && frame_valid(exchange.frame);
  // A refusal is used up by a frame's answer even if the frame was invalid anyway.
  if (had_frame && refuse_left_ > 0) {
    --refuse_left_;
    accept = false;
  }
  exchange.answered = true;
  exchange.answer = accept ? kAck : kNak;
  exchange.accepted = accept;
  if (accept) {
    payloads_.emplace_back(exchange.frame.begin() + 2, exchange.frame.end() - 1);
    // The handler runs before the answer is returned. It must not clear or trim the log, because
    // its argument lies in payloads_ and `exchange` is read again afterwards.
    if (handler_) handler_(payloads_.back());
  }
  return exchange.answer;
}

void DisplayLink::stop() { phase_ = Phase::idle; }

bool DisplayLink::holds_bus() const { return clock_.now() < bus_held_until_; }

}  // namespace sim
