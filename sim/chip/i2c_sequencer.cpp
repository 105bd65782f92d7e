// The bus sequencer of the I2C1 master model: the conditions and bytes on the bus as steps
// scheduled on the clock, one at a time. kick() looks at the requests (START, STOP, a byte in
// DR, room in the receiver) whenever the bus is at a boundary between steps; each step's end
// sets the status flags the reference manual gives it and calls the attached devices at the
// moment the bus would carry the condition or the byte. The register side is in i2c.cpp.
#include "sim/chip/i2c.h"

namespace sim {

void I2cMaster::schedule(Time delay, Step step) {
  cancel_pending();
  have_pending_ = true;
  pending_step_ = step;
  // The step waits in the model, so that the event holds no more than `this` (and needs no
  // allocation of its own).
  pending_ = clock_.schedule_in(delay, [this] {
    have_pending_ = false;
    const Step next = pending_step_;
    (this->*next)();
    update_irq();
  });
}

void I2cMaster::cancel_pending() {
  if (have_pending_) clock_.cancel(pending_);
  have_pending_ = false;
}

void I2cMaster::kick() {
  if (!pe()) return;
  switch (phase_) {
    case Phase::Idle:
      if ((cr1_ & CR1_START) != 0 && !start_wait_) {
        if (line_busy()) {
          start_wait_ = true;
          schedule(bit_time(), &I2cMaster::poll_start);
        } else {
          begin_start();
        }
      }
      break;
    case Phase::WaitAddress:
    case Phase::Master:
      if ((cr1_ & CR1_STOP) != 0) {
        begin_stop();
      } else if ((cr1_ & CR1_START) != 0) {
        begin_start();
      } else if (phase_ == Phase::Master && can_shift_ && (sr1_ & SR1_ADDR) == 0) {
        if (tra_) {
          if (tx_dr_full_) begin_tx_byte();
        } else if (!rx_shifter_full_) {
          begin_rx_byte();
        }
      }
      break;
    default:
      break;  // a condition or a byte is on the bus; its end looks at the requests
  }
}

void I2cMaster::poll_start() {
  if ((cr1_ & CR1_START) == 0 || !pe()) {
    start_wait_ = false;
    return;
  }
  if (line_busy()) {
    schedule(bit_time(), &I2cMaster::poll_start);
    return;
  }
  start_wait_ = false;
  begin_start();
}

void I2cMaster::begin_start() {
  if (bus_owned_) finish_transfer(false);  // repeated START
  bus_owned_ = true;
  phase_ = Phase::Starting;
  tra_ = false;
  sr1_ &= static_cast<std::uint16_t>(~(SR1_TXE | SR1_BTF));
  can_shift_ = false;
  target_ = nullptr;
  lines_.start(clock_.now(), bit_time());
  schedule(bit_time(), &I2cMaster::start_done);
}

void I2cMaster::start_done() {
  cr1_ &= static_cast<std::uint16_t>(~CR1_START);
  sr1_ |= SR1_SB;
  msl_ = true;
  phase_ = Phase::WaitAddress;
  tx_dr_full_ = false;
  for (I2cDevice* d : devices_) d->start();
  // A new transfer in the old one's buffers: no allocation per transfer once they have grown.
  std::vector<std::uint8_t> data = std::move(transfer_.data);
  std::vector<bool> acked = std::move(transfer_.acked);
  data.clear();
  acked.clear();
  transfer_ = I2cTransfer{};
  transfer_.data = std::move(data);
  transfer_.acked = std::move(acked);
  transfer_.start = clock_.now();
  in_transfer_ = true;
  kick();  // a STOP asked for during the START goes out now
}

void I2cMaster::send_address() {
  shifter_ = static_cast<std::uint8_t>(dr_);
  phase_ = Phase::Address;
  lines_.byte_out(clock_.now(), bit_time(), shifter_);
  schedule(9 * bit_time(), &I2cMaster::address_done);
}

void I2cMaster::address_done() {
  const std::uint8_t byte = shifter_;
  target_ = nullptr;
  for (I2cDevice* d : devices_) {
    if (d->address(byte) && target_ == nullptr) target_ = d;
  }
  transfer_.address_sent = true;
  transfer_.address_byte = byte;
  transfer_.address_acked = target_ != nullptr;
  lines_.addressee_ack(target_ != nullptr);
  phase_ = Phase::Master;
  if (target_ != nullptr) {
    tra_ = (byte & 1u) == 0;
    sr1_ |= SR1_ADDR;
    if (tra_) {
      // DR and the shifter are both empty: EV6 reads ADDR and TxE together.
      sr1_ |= SR1_TXE;
      tx_dr_full_ = false;
    }
  } else {
    sr1_ |= SR1_AF;
  }
  kick();
}

void I2cMaster::after_addr_cleared() {
  can_shift_ = true;
  if (!tra_) pos_ack_ = (cr1_ & CR1_ACK) != 0;
  kick();
}

void I2cMaster::begin_tx_byte() {
  shifter_ = static_cast<std::uint8_t>(dr_);
  tx_dr_full_ = false;
  sr1_ |= SR1_TXE;
  sr1_ &= static_cast<std::uint16_t>(~SR1_BTF);
  phase_ = Phase::TxByte;
  lines_.byte_out(clock_.now(), bit_time(), shifter_);
  schedule(9 * bit_time(), &I2cMaster::tx_byte_done);
}

void I2cMaster::tx_byte_done() {
  const bool ack = target_ != nullptr && target_->write_byte(shifter_);
  transfer_.data.push_back(shifter_);
  transfer_.acked.push_back(ack);
  lines_.addressee_ack(ack);
  phase_ = Phase::Master;
  if (!ack) {
    sr1_ |= SR1_AF;
    can_shift_ = false;
  } else if (!tx_dr_full_) {
    sr1_ |= SR1_BTF;
  }
  kick();
}

void I2cMaster::begin_rx_byte() {
  shifter_ = target_ != nullptr ? target_->read_byte() : 0xFF;  // nobody drives SDA: all ones
  phase_ = Phase::RxByte;
  lines_.byte_in(clock_.now(), bit_time(), shifter_);
  schedule(8 * bit_time(), &I2cMaster::rx_eighth_bit);
}

void I2cMaster::rx_eighth_bit() {
  const bool ack_now = (cr1_ & CR1_ACK) != 0;
  if ((cr1_ & CR1_POS) != 0) {
    rx_ack_ = pos_ack_;
    pos_ack_ = ack_now;
  } else {
    rx_ack_ = ack_now;
  }
  if ((sr1_ & SR1_RXNE) == 0) {
    dr_ = shifter_;
    sr1_ |= SR1_RXNE;
  } else {
    rx_shifter_full_ = true;
  }
  transfer_.data.push_back(shifter_);
  transfer_.acked.push_back(rx_ack_);
  lines_.master_ack(rx_ack_);
  phase_ = Phase::RxAckBit;
  schedule(bit_time(), &I2cMaster::rx_ack_bit_done);
}

void I2cMaster::rx_ack_bit_done() {
  if (target_ != nullptr) target_->read_acknowledged(rx_ack_);
  phase_ = Phase::Master;
  if (!rx_ack_) can_shift_ = false;
  if (rx_shifter_full_) sr1_ |= SR1_BTF;
  kick();
}

void I2cMaster::begin_stop() {
  phase_ = Phase::Stopping;
  if (tra_) sr1_ &= static_cast<std::uint16_t>(~(SR1_TXE | SR1_BTF));
  sr1_ &= static_cast<std::uint16_t>(~SR1_SB);
  can_shift_ = false;
  lines_.stop(clock_.now(), bit_time());
  schedule(bit_time(), &I2cMaster::stop_done);
}

void I2cMaster::stop_done() {
  cr1_ &= static_cast<std::uint16_t>(~CR1_STOP);
  msl_ = false;
  tra_ = false;
  bus_owned_ = false;
  target_ = nullptr;
  phase_ = Phase::Idle;
  for (I2cDevice* d : devices_) d->stop();
  finish_transfer(true);
  kick();  // a START asked for meanwhile
}

void I2cMaster::finish_transfer(bool stopped) {
  if (!in_transfer_) return;
  in_transfer_ = false;
  transfer_.end = clock_.now();
  transfer_.stopped = stopped;
  if (observer_) observer_(transfer_);
}

}  // namespace sim
