#include "sim/display_module/display_link.h"

#include <utility>

namespace sim {

DisplayLink::DisplayLink(const Clock& clock) : clock_(clock) {}

void DisplayLink::on_payload(PayloadHandler handler) { handler_ = std::move(handler); }

void DisplayLink::refuse_next(unsigned frames) { refuse_left_ = frames; }

void DisplayLink::ignore_address_until(Time t) { address_ignored_until_ = t; }

void DisplayLink::hold_bus_until(Time t) { bus_held_until_ = t; }

void DisplayLink::clear_log() {
  exchanges_.clear();
  attempts_.clear();
  reported_ = 0;
  payloads_.clear();
  ignored_addresses_ = 0;
  frame_open_ = false;
  attempt_open_ = false;
}

void DisplayLink::report_attempts(bool all) {
  // An attempt can still change while it is the last one, and while its exchange's frame waits
  // for an answer (a read phase may come after the master gave up on the attempt).
  const std::optional<std::size_t> waiting = frame_open_ ? std::optional<std::size_t>(exchanges_.size() - 1) : std::nullopt;
  while (reported_ < attempts_.size()) {
    const DisplayAttempt& attempt = attempts_[reported_];
    if (!all && waiting && attempt.exchange == waiting) break;
    ++reported_;
    if (attempt_observer_) attempt_observer_(attempt, attempt.exchange ? &exchanges_[*attempt.exchange] : nullptr);
  }
  if (!keep_log_ && reported_ == attempts_.size() && !frame_open_) {
    attempts_.clear();
    exchanges_.clear();
    reported_ = 0;
  }
}

void DisplayLink::done() { report_attempts(true); }

void DisplayLink::master_gave_up() {
  if (attempt_open_) {
    DisplayAttempt& last = attempts_.back();
    if (!last.address_refused) last.timed_out = true;
  } else {
    report_attempts(false);
    DisplayAttempt attempt;
    attempt.start = clock_.now();
    attempt.timed_out = true;
    attempts_.push_back(attempt);
  }
  attempt_open_ = false;
}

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
      report_attempts(false);
      DisplayAttempt attempt;
      attempt.start = last_start_;
      attempts_.push_back(attempt);
    }
    attempts_.back().address_refused = true;
    attempt_open_ = true;
    return false;
  }
  if ((address_byte & 1u) == 0) {
    frame_open_ = false;  // a new frame: one still waiting for its answer never gets it
    report_attempts(false);
    DisplayExchange exchange;
    exchange.start = last_start_;
    exchanges_.push_back(std::move(exchange));
    DisplayAttempt attempt;
    attempt.start = last_start_;
    attempt.exchange = exchanges_.size() - 1;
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
  exchanges_.back().frame.push_back(byte);
  return true;
}

std::uint8_t DisplayLink::read_byte() {
  // The module has one byte to say per frame; further bytes of the same read find SDA released.
  if (phase_ != Phase::reading || answer_given_) return 0xFF;
  answer_given_ = true;

  if (!frame_open_) {
    report_attempts(false);
    DisplayExchange exchange;
    exchange.start = last_start_;
    exchanges_.push_back(std::move(exchange));
    DisplayAttempt attempt;
    attempt.start = last_start_;
    attempt.exchange = exchanges_.size() - 1;
    attempts_.push_back(attempt);
  }
  attempt_open_ = false;
  DisplayExchange& exchange = exchanges_.back();
  const bool had_frame = frame_open_;
  frame_open_ = false;

  bool accept = had_frame && frame_valid(exchange.frame);
  if (had_frame && refuse_left_ > 0) {
    --refuse_left_;
    accept = false;
  }
  exchange.answered = true;
  exchange.answer = accept ? kAck : kNak;
  exchange.accepted = accept;
  if (accept) {
    std::vector<std::uint8_t>& payload = keep_log_ ? payloads_.emplace_back() : payload_;
    payload.assign(exchange.frame.begin() + 2, exchange.frame.end() - 1);
    if (handler_) handler_(payload);
  }
  return exchange.answer;
}

void DisplayLink::stop() { phase_ = Phase::idle; }

bool DisplayLink::holds_bus() const { return clock_.now() < bus_held_until_; }

}  // namespace sim
