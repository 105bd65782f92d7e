// Module display, transport: the framed, acknowledged I2C exchange of one command payload
// with the graphic display module, its time-outs and the recovery of a stuck bus.
#include "display.h"

#include <stdlib.h>

#include "config.h"
#include "reg.h"
#include "stm32f10x.h"

// Priority grouping and channel settings of the two interrupts that carry display traffic;
// filled anew before every channel operation of a send.
NVIC_InitTypeDef NVIC_InitStructure;

static constexpr uint8_t FRAME_START = 0x11;      // DC1
static constexpr uint8_t FRAME_OVERHEAD = 3;      // start byte, length byte, checksum
static constexpr uint8_t ADDRESS_WRITE = 0x10;    // module 0x08, write phase
static constexpr uint8_t ADDRESS_READ = 0x11;     // module 0x08, read phase
static constexpr uint16_t ANSWER_ACK = 0x06;
static constexpr uint16_t I2C_SCL_PIN = GPIO_Pin_6;  // port B
static constexpr uint16_t I2C_SDA_PIN = GPIO_Pin_7;  // port B
static constexpr uint16_t PAUSE_PASSES = 550;     // between write and read phase, 60..90 us

static constexpr uint8_t CAN_CHANNEL = USB_LP_CAN1_RX0_IRQn;  // 20
static constexpr uint8_t CAN_SUBPRIORITY = 0;
static constexpr uint8_t TIM_CHANNEL = TIM2_IRQn;             // 28
static constexpr uint8_t TIM_SUBPRIORITY = 1;

// Time-outs. A module that is absent, never acknowledges an address or holds the bus would
// otherwise keep the system inside the transport for ever with both handlers held off, so
// every wait for an I2C event is bounded at 50 ms. The time is taken from TIM2's counter,
// which start-up has set running before the first page is drawn: it counts at 2 kHz
// (0.5 ms per count) from 0 to ARR (19) and wraps. Each wait adds up the counter's
// advance between its reads, modulo ARR + 1, and gives up at 100 counts. When a wait gives
// up, the bus gets a STOP, I2C1 is reset and configured again, and the exchange starts
// over with the same frame; the number of attempts stays unlimited, so a command is still
// repeated until the module acknowledges it.
static constexpr uint16_t WAIT_LIMIT_COUNTS = 100;  // 50 ms at 0.5 ms per count

// Counts the time-out on TIM2's counter: adds the counter's advance since `last`.
// True once the wait has lasted its limit.
static bool wait_expired(uint16_t& last, uint16_t& elapsed) {
  const uint16_t now = TIM2->CNT;
  const uint16_t period = static_cast<uint16_t>(TIM2->ARR + 1u);
  elapsed = static_cast<uint16_t>(elapsed + (now + period - last) % period);
  last = now;
  return elapsed >= WAIT_LIMIT_COUNTS;
}

// Waits until I2C1 reports `event`; false once the time-out has run out first.
//
// An event with ADDR is first waited for on SR1 alone: reading SR2 after SR1 clears ADDR
// even when ADDR was set between the two reads, so a check that happened to read SR1 just
// before the address phase ended would clear ADDR unseen and the event would never be
// reported. Only once SR1 shows ADDR does the check read both registers.
static bool wait_event(uint32_t event) {
  uint16_t last = TIM2->CNT;
  uint16_t elapsed = 0;
  if ((event & I2C_SR1_ADDR) != 0) {
    while ((I2C1->SR1 & I2C_SR1_ADDR) == 0) {
      if (wait_expired(last, elapsed)) return false;
    }
  }
  while (I2C_CheckEvent(I2C1, event) != SUCCESS) {
    if (wait_expired(last, elapsed)) return false;
  }
  return true;
}

// After a time-out: release the bus and bring I2C1 back to its start-up state. With I2C1
// switched off, SCL and SDA are driven by hand once low and high again, ending with a STOP
// condition: a device left in the middle of a transfer sees the bus end, and I2C1's input
// filters see both lines move, which is what clears a BUSY flag that the chip can leave
// stuck after power-up (a software reset alone does not). Then the software reset and the
// start-up set-up.
static void recover_bus(void) {
  I2C1->CR1 |= I2C_CR1_STOP;
  I2C_Cmd(I2C1, DISABLE);

  GPIO_InitTypeDef GPIO_I2C_LINES{};
  GPIO_I2C_LINES.GPIO_Pin = I2C_SCL_PIN | I2C_SDA_PIN;
  GPIO_I2C_LINES.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_I2C_LINES.GPIO_Mode = GPIO_Mode_Out_OD;
  GPIO_SetBits(GPIOB, I2C_SCL_PIN | I2C_SDA_PIN);
  GPIO_Init(GPIOB, &GPIO_I2C_LINES);
  GPIO_ResetBits(GPIOB, I2C_SDA_PIN);
  GPIO_ResetBits(GPIOB, I2C_SCL_PIN);
  GPIO_SetBits(GPIOB, I2C_SCL_PIN);
  GPIO_SetBits(GPIOB, I2C_SDA_PIN);  // SDA rising while SCL is high: a STOP
  GPIO_I2C_LINES.GPIO_Mode = GPIO_Mode_AF_OD;
  GPIO_Init(GPIOB, &GPIO_I2C_LINES);

  I2C_SoftwareResetCmd(I2C1, ENABLE);
  I2C_SoftwareResetCmd(I2C1, DISABLE);
  I2C_Configuration();
}

// Gives the module time to take the frame in before it is asked for its answer. The loop
// pass hook keeps the counter from being optimised away and lets the host board count time.
static void pause_before_answer(void) {
  for (volatile uint16_t pass = 0; pass < PAUSE_PASSES; pass++) {
    board_loop_pass();
  }
}

// Result of one attempt of the exchange.
enum Attempt : uint8_t { ATTEMPT_ACKNOWLEDGED, ATTEMPT_REFUSED, ATTEMPT_TIMED_OUT };

// One exchange: the frame in a write phase, the pause, then the module's one-byte answer in
// a read phase.
static Attempt exchange_frame(const uint8_t* frame, uint16_t frame_length) {
  I2C_AcknowledgeConfig(I2C1, ENABLE);

  I2C1->CR1 |= I2C_CR1_START;
  if (!wait_event(I2C_EVENT_MASTER_MODE_SELECT)) return ATTEMPT_TIMED_OUT;
  I2C1->DR = ADDRESS_WRITE;
  if (!wait_event(I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED)) return ATTEMPT_TIMED_OUT;
  for (uint16_t i = 0; i < frame_length; i++) {
    I2C1->DR = frame[i];
    // The byte has left the shifter, not merely the data register.
    if (!wait_event(I2C_EVENT_MASTER_BYTE_TRANSMITTED)) return ATTEMPT_TIMED_OUT;
  }
  I2C1->CR1 |= I2C_CR1_STOP;

  pause_before_answer();

  I2C1->CR1 |= I2C_CR1_START;
  if (!wait_event(I2C_EVENT_MASTER_MODE_SELECT)) return ATTEMPT_TIMED_OUT;
  I2C1->DR = ADDRESS_READ;
  // The check reads both status registers, which ends the address phase.
  if (!wait_event(I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED)) return ATTEMPT_TIMED_OUT;
  // A single byte: answer it with a not-acknowledge and ask for the STOP before it arrives.
  I2C_AcknowledgeConfig(I2C1, DISABLE);
  I2C1->CR1 |= I2C_CR1_STOP;
  if (!wait_event(I2C_EVENT_MASTER_BYTE_RECEIVED)) return ATTEMPT_TIMED_OUT;
  const uint16_t answer = I2C1->DR;
  return answer == ANSWER_ACK ? ATTEMPT_ACKNOWLEDGED : ATTEMPT_REFUSED;
}

static bool channel_enabled(uint8_t channel) {
  return (NVIC->ISER[NVIC_WORD(channel)] & NVIC_BIT(channel)) != 0;
}

static void set_channel(uint8_t channel, uint8_t subpriority, FunctionalState state) {
  NVIC_InitStructure.NVIC_IRQChannel = channel;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = subpriority;
  NVIC_InitStructure.NVIC_IRQChannelCmd = state;
  NVIC_Init(&NVIC_InitStructure);
}

void display_send_data(uint8_t* user_data, uint8_t len) {
  const uint16_t frame_length = static_cast<uint16_t>(len + FRAME_OVERHEAD);
  uint8_t* data = static_cast<uint8_t*>(malloc(frame_length));
  if (data == nullptr) {
    return;  // the command is dropped; nothing went out and the channels are untouched
  }

  data[0] = FRAME_START;
  data[1] = len;
  uint16_t bcc = static_cast<uint16_t>(FRAME_START + len);
  for (uint16_t i = 0; i < len; i++) {
    data[i + 2] = user_data[i];
    bcc = static_cast<uint16_t>(bcc + user_data[i]);
  }
  data[len + 2] = static_cast<uint8_t>(bcc);

  // Hold both handlers off for the exchange. Each channel is later put back as it was:
  // enabled after start-up, still disabled while start-up draws the first page.
  const bool can_was_enabled = channel_enabled(CAN_CHANNEL);
  const bool tim_was_enabled = channel_enabled(TIM_CHANNEL);
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_0);
  set_channel(CAN_CHANNEL, CAN_SUBPRIORITY, DISABLE);
  set_channel(TIM_CHANNEL, TIM_SUBPRIORITY, DISABLE);

  for (;;) {
    const Attempt attempt = exchange_frame(data, frame_length);
    if (attempt == ATTEMPT_ACKNOWLEDGED) {
      break;
    }
    if (attempt == ATTEMPT_TIMED_OUT) {
      recover_bus();
    }
  }

  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_0);
  set_channel(CAN_CHANNEL, CAN_SUBPRIORITY, can_was_enabled ? ENABLE : DISABLE);
  set_channel(TIM_CHANNEL, TIM_SUBPRIORITY, tim_was_enabled ? ENABLE : DISABLE);

  free(data);
}
