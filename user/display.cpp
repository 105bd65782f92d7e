// Module display: the framed, acknowledged I2C transport to the graphic display module,
// the encoders of the module's commands, and the drive and cell pages drawn with them.
#include "display.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "holder.h"
#include "main.h"
#include "reg.h"
#include "stm32f10x.h"

// ======================================================================================
// Transport
// ======================================================================================

// Priority grouping and channel settings of the two interrupts that carry display traffic;
// filled anew before every channel operation of a send.
NVIC_InitTypeDef NVIC_InitStructure;

static constexpr uint8_t FRAME_START = 0x11;      // DC1
static constexpr uint8_t FRAME_OVERHEAD = 3;      // start byte, length byte, checksum
static constexpr uint8_t ADDRESS_WRITE = 0x10;    // module 0x08, write phase
static constexpr uint8_t ADDRESS_READ = 0x11;     // module 0x08, read phase
static constexpr uint16_t ANSWER_ACK = 0x06;
static constexpr uint16_t CR1_START = 0x0100;
static constexpr uint16_t CR1_STOP = 0x0200;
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
  I2C1->CR1 |= CR1_STOP;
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

  I2C1->CR1 |= CR1_START;
  if (!wait_event(I2C_EVENT_MASTER_MODE_SELECT)) return ATTEMPT_TIMED_OUT;
  I2C1->DR = ADDRESS_WRITE;
  if (!wait_event(I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED)) return ATTEMPT_TIMED_OUT;
  for (uint16_t i = 0; i < frame_length; i++) {
    I2C1->DR = frame[i];
    // The byte has left the shifter, not merely the data register.
    if (!wait_event(I2C_EVENT_MASTER_BYTE_TRANSMITTED)) return ATTEMPT_TIMED_OUT;
  }
  I2C1->CR1 |= CR1_STOP;

  pause_before_answer();

  I2C1->CR1 |= CR1_START;
  if (!wait_event(I2C_EVENT_MASTER_MODE_SELECT)) return ATTEMPT_TIMED_OUT;
  I2C1->DR = ADDRESS_READ;
  // The check reads both status registers, which ends the address phase.
  if (!wait_event(I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED)) return ATTEMPT_TIMED_OUT;
  // A single byte: answer it with a not-acknowledge and ask for the STOP before it arrives.
  I2C_AcknowledgeConfig(I2C1, DISABLE);
  I2C1->CR1 |= CR1_STOP;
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

// ======================================================================================
// Command set
// ======================================================================================

static constexpr uint8_t ESC = 0x1B;

static uint8_t low_byte(uint16_t v) { return static_cast<uint8_t>(v & 0xFFu); }
static uint8_t high_byte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// ESC, two command letters and the four coordinates of two corners, low bytes first.
static void send_corners(uint8_t letter1, uint8_t letter2, uint16_t xx1, uint16_t yy1, uint16_t xx2,
                         uint16_t yy2) {
  uint8_t user_data[11] = {ESC,           letter1,        letter2,       low_byte(xx1),
                           high_byte(xx1), low_byte(yy1), high_byte(yy1), low_byte(xx2),
                           high_byte(xx2), low_byte(yy2), high_byte(yy2)};
  display_send_data(user_data, sizeof user_data);
}

// ESC, two command letters and two one-byte parameters.
static void send_two(uint8_t letter1, uint8_t letter2, uint8_t p1, uint8_t p2) {
  uint8_t user_data[5] = {ESC, letter1, letter2, p1, p2};
  display_send_data(user_data, sizeof user_data);
}

// ESC, two command letters and one one-byte parameter.
static void send_one(uint8_t letter1, uint8_t letter2, uint8_t p1) {
  uint8_t user_data[4] = {ESC, letter1, letter2, p1};
  display_send_data(user_data, sizeof user_data);
}

void display_clear(void) {
  uint8_t user_data[1] = {0x0C};
  display_send_data(user_data, sizeof user_data);
}

void display_cursor_off(void) { send_one('T', 'C', '0'); }

void display_cursor_position(uint8_t s, uint8_t z) { send_two('T', 'P', s, z); }

void display_define_window(uint8_t n1, uint8_t s, uint8_t z, uint8_t b, uint8_t h) {
  uint8_t window;
  if (n1 == 1) {
    window = '1';
  } else if (n1 == 2) {
    window = '2';
  } else {
    return;
  }
  uint8_t user_data[8] = {ESC, 'T', 'W', window, s, z, b, h};
  display_send_data(user_data, sizeof user_data);
}

void display_set_color(uint8_t vf, uint8_t hf) { send_two('F', 'Z', vf, hf); }

void display_set_color_straight_line(uint8_t vf, uint8_t hf) { send_two('F', 'G', vf, hf); }

void display_draw_rectangle(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('G', 'R', xx1, yy1, xx2, yy2);
}

void display_draw_line(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('G', 'D', xx1, yy1, xx2, yy2);
}

void display_fill_area(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('R', 'S', xx1, yy1, xx2, yy2);
}

void display_clear_area(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('R', 'L', xx1, yy1, xx2, yy2);
}

void display_printf_coordinates(uint16_t xx1, uint16_t yy1, uint8_t color, char* text) {
  const uint16_t length = static_cast<uint16_t>(strlen(text));
  display_set_color(color, 0);  // goes out before the text buffer is asked for

  uint8_t* user_data = static_cast<uint8_t*>(malloc(length + 8u));
  if (user_data == nullptr) {
    return;
  }
  user_data[0] = ESC;
  user_data[1] = 'Z';
  user_data[2] = 'L';
  user_data[3] = low_byte(xx1);
  user_data[4] = high_byte(xx1);
  user_data[5] = low_byte(yy1);
  user_data[6] = high_byte(yy1);
  memcpy(user_data + 7, text, length);
  user_data[length + 7] = 0x00;
  display_send_data(user_data, static_cast<uint8_t>(length + 8u));
  free(user_data);
}

void display_bargraph_define(uint8_t direction, uint8_t n1, uint16_t xx1, uint16_t yy1, uint16_t xx2,
                             uint16_t yy2, uint8_t aw, uint8_t ew, uint8_t typ) {
  uint8_t user_data[15] = {ESC,           'B',           direction,     n1,  low_byte(xx1),
                           high_byte(xx1), low_byte(yy1), high_byte(yy1), low_byte(xx2), high_byte(xx2),
                           low_byte(yy2), high_byte(yy2), aw,            ew,  typ};
  display_send_data(user_data, sizeof user_data);
}

void display_bargraph_design(uint8_t n1) { send_one('B', 'M', n1); }

void display_bargraph_colors(uint8_t vf, uint8_t hf, uint8_t rf) {
  uint8_t user_data[6] = {ESC, 'F', 'B', vf, hf, rf};
  display_send_data(user_data, sizeof user_data);
}

void display_bargraph_send_refresh(uint8_t n1, uint8_t value) { send_two('B', 'A', n1, value); }

void display_terminal_printf(char* text) {
  const uint16_t length = static_cast<uint16_t>(strlen(text));
  uint8_t* user_data = static_cast<uint8_t*>(malloc(length));
  if (user_data == nullptr) {
    return;
  }
  memcpy(user_data, text, length);
  display_send_data(user_data, static_cast<uint8_t>(length));
  free(user_data);
}

void display_set_point_size(uint8_t n1, uint8_t n2) { send_two('G', 'Z', n1, n2); }

void display_set_font(uint8_t n1) { send_one('Z', 'F', n1); }

void display_brightness_adjust(uint8_t n1) { send_one('Y', 'H', n1); }

void define_color(uint8_t n1, uint8_t r5, uint8_t g6, uint8_t b5) {
  uint8_t user_data[7] = {ESC, 'F', 'P', n1, r5, g6, b5};
  display_send_data(user_data, sizeof user_data);
}

// ======================================================================================
// Pages
// ======================================================================================

// Every value text is formatted into a buffer of 10 characters: 9 visible ones (the width
// of the drive page's terminal window) and the terminating zero. A text that would be
// longer keeps its first 9 characters; snprintf never writes past the buffer.
static constexpr unsigned TEXT_BUFFER_SIZE = 10;
using TextBuffer = char[TEXT_BUFFER_SIZE];

static constexpr uint8_t PAGE_DRIVE = 0;
static constexpr uint8_t PAGE_CELLS = 1;

static constexpr uint8_t DIRECTION_RIGHT = 82;  // 'R', horizontal bar
static constexpr uint8_t DIRECTION_UP = 79;     // 'O', vertical bar
static constexpr uint8_t BAR_START = 0;
static constexpr uint8_t BAR_END = 100;
static constexpr uint8_t BAR_TYPE = 1;
static constexpr uint8_t BAR_PATTERN_PLAIN = 0;
static constexpr uint8_t BAR_PATTERN_LEVEL = 12;
static constexpr uint8_t BAR_BACKGROUND = 1;
static constexpr uint8_t BAR_FRAME = 8;

static constexpr uint8_t FONT_LABEL = 6;
static constexpr uint8_t FONT_SPEED = 8;
static constexpr uint8_t COLOR_TEXT = 3;
static constexpr uint8_t COLOR_MARK = 8;
static constexpr uint8_t COLOR_BACKGROUND = 1;

// Common start of both pages: blank screen, terminal window, brightness and point size.
static void draw_page_start(uint8_t window, uint8_t s, uint8_t z, uint8_t b, uint8_t h) {
  display_clear_area(0, 0, 479, 271);
  display_clear();
  display_define_window(window, s, z, b, h);
  display_cursor_off();
  display_brightness_adjust(100);
  display_set_point_size(2, 2);
}

// Outer frame and header box.
static void draw_page_frame(void) {
  display_draw_rectangle(0, 0, 478, 270);
  display_draw_rectangle(0, 0, 478, 43);
}

// Terminal text at a cursor position of the current window.
static void terminal_text_at(uint8_t s, uint8_t z, char* text) {
  display_cursor_position(s, z);
  display_terminal_printf(text);
}

// --------------------------------------------------------------------------------------
// Drive page
// --------------------------------------------------------------------------------------

uint8_t oldspeed;
double voltage_old;
double current_old;
double power_old;

static constexpr uint8_t SLOT_MOTORSPEED = 87;
static constexpr uint8_t SLOT_CURRENT = 25;
static constexpr uint8_t SLOT_SOC = 95;
static constexpr uint8_t SLOT_SWITCH = 73;

static constexpr uint8_t BAR_CURRENT = 13;
static constexpr uint8_t BAR_SOC = 14;

// Rows of the drive page's terminal window, all at column 1.
static constexpr uint8_t ROW_VOLTAGE = 1;
static constexpr uint8_t ROW_CURRENT = 3;
static constexpr uint8_t ROW_POWER = 5;
static constexpr uint8_t ROW_SOC = 8;

static char blank_current[] = "        ";  // eight spaces
static char blank_power[] = "       ";     // seven spaces
static char blank_soc[] = "     ";         // five spaces
static char text_title_drive[] = "TACHO";
static char text_speed_unit[] = " km/h";
static char text_motor[] = "M";

uint8_t display_soc_color(uint8_t soc) {
  if (soc < 34) return 3;
  if (soc <= 66) return 7;
  return 4;
}

void display_show_menu0(void) {
  draw_page_start(2, 44, 7, 9, 8);
  define_color(17, 255, 51, 51);
  define_color(18, 51, 255, 51);
  define_color(19, 51, 255, 51);
  define_color(20, 0, 255, 0);
  display_set_color_straight_line(COLOR_TEXT, COLOR_BACKGROUND);
  draw_page_frame();
  display_set_font(FONT_LABEL);
  display_printf_coordinates(10, 10, COLOR_TEXT, text_title_drive);
  display_set_font(FONT_LABEL);
  display_printf_coordinates(177, 165, COLOR_TEXT, text_speed_unit);
  display_bargraph_design(BAR_PATTERN_PLAIN);
  display_bargraph_colors(COLOR_TEXT, BAR_BACKGROUND, BAR_FRAME);
  display_bargraph_define(DIRECTION_RIGHT, BAR_CURRENT, 17, 210, 250, 225, BAR_START, BAR_END, BAR_TYPE);
  display_set_color_straight_line(COLOR_MARK, COLOR_BACKGROUND);
  display_draw_line(300, 86, 320, 86);
  display_draw_line(300, 88, 320, 88);
  display_set_font(FONT_LABEL);
  display_printf_coordinates(422, 180, COLOR_MARK, text_motor);
  display_draw_line(428, 105, 433, 105);
  display_draw_line(428, 107, 433, 107);
  display_draw_line(428, 156, 433, 156);
  display_draw_line(428, 158, 433, 158);
  display_draw_line(448, 156, 453, 156);
  display_draw_line(448, 158, 453, 158);

  display_refresh_value_motorspeed(SLOT_MOTORSPEED);
  display_refresh_value_current(SLOT_CURRENT);
  display_refresh_percent_current(SLOT_CURRENT);
  display_refresh_percent_soc(SLOT_SOC);
  display_refresh_value_switch(SLOT_SWITCH);
  display_refresh_value_voltage();
  display_refresh_value_power();
}

void display_refresh_value_motorspeed(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const uint8_t speed = static_cast<uint8_t>(get_value_motorspeed(index));
  const uint8_t speed_10er = speed / 10;
  const uint8_t speed_1er = speed % 10;
  const uint8_t oldspeed_10er = oldspeed / 10;
  const uint8_t oldspeed_1er = oldspeed % 10;
  if (index != SLOT_MOTORSPEED) return;

  if (speed_10er != oldspeed_10er) {
    display_clear_area(17, 85, 95, 195);  // tens digit
  }
  if (speed_1er != oldspeed_1er) {
    display_clear_area(95, 85, 185, 195);  // ones digit
  }
  display_set_font(FONT_SPEED);
  char buffer_speed[TEXT_BUFFER_SIZE];
  snprintf(buffer_speed, sizeof buffer_speed, "%.2u", static_cast<unsigned>(speed));
  if (speed < 10) {
    buffer_speed[0] = ' ';  // no leading zero: the single digit stays in the ones place
    display_printf_coordinates(97, 90, COLOR_TEXT, buffer_speed);
  } else {
    display_printf_coordinates(17, 90, COLOR_TEXT, buffer_speed);
  }
  oldspeed = speed;
}

void display_refresh_value_current(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const double current = get_value_current(index);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f A ", current);
  if (current != current_old) {
    terminal_text_at(1, ROW_CURRENT, blank_current);
    terminal_text_at(1, ROW_CURRENT, buffer);
  }
  current_old = current;
}

void display_refresh_percent_current(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const uint8_t current = get_percent_current(index);
  display_bargraph_send_refresh(BAR_CURRENT, current);
}

void display_refresh_percent_soc(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const uint8_t soc = get_percent_soc(index);
  display_bargraph_design(BAR_PATTERN_LEVEL);
  display_bargraph_colors(display_soc_color(soc), BAR_BACKGROUND, BAR_FRAME);
  display_bargraph_define(DIRECTION_UP, BAR_SOC, 290, 90, 330, 225, BAR_START, BAR_END, BAR_TYPE);
  display_bargraph_send_refresh(BAR_SOC, soc);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2u %%", static_cast<unsigned>(soc));
  terminal_text_at(1, ROW_SOC, blank_soc);
  terminal_text_at(1, ROW_SOC, buffer);
}

void display_refresh_value_switch(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const bool relay = get_value_switch(index);
  display_clear_area(429, 113, 452, 150);  // blade area
  display_set_color_straight_line(relay ? 4 : 3, COLOR_BACKGROUND);
  display_draw_line(310, 60, 310, 75);
  display_draw_line(310, 240, 310, 255);
  display_draw_line(310, 60, 430, 60);
  display_draw_line(310, 255, 430, 255);
  display_draw_line(430, 255, 430, 215);
  display_draw_line(430, 60, 430, 104);
  display_draw_line(430, 160, 430, 170);
  if (relay) {
    display_draw_line(430, 114, 430, 149);  // closed
  } else {
    display_draw_line(430, 114, 450, 149);  // open
  }
}

void display_refresh_value_voltage(void) {
  if (menu_item != PAGE_DRIVE) return;
  const double voltage = get_value_voltage();
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f V ", voltage);
  if (voltage != voltage_old) {
    // Not blanked: the trailing space of the text covers one old character.
    terminal_text_at(1, ROW_VOLTAGE, buffer);
  }
  voltage_old = voltage;
}

void display_refresh_value_power(void) {
  if (menu_item != PAGE_DRIVE) return;
  const double power = static_cast<double>(get_value_power());
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.0f W ", power);
  if (power != power_old) {
    terminal_text_at(1, ROW_POWER, blank_power);
    terminal_text_at(1, ROW_POWER, buffer);
  }
  power_old = power;
}

// Values that the drive page does not show; the decoder calls these all the same.
void display_refresh_value_egas(uint8_t index) { (void)index; }
void display_refresh_value_speed(uint8_t index) { (void)index; }
void display_refresh_value_warning(uint8_t index) { (void)index; }
void display_refresh_value_error(uint8_t index) { (void)index; }
void display_refresh_value_fanspeed(uint8_t index) { (void)index; }
void display_refresh_value_currentcenter(uint8_t index) { (void)index; }
void display_refresh_value_currentlow(uint8_t index) { (void)index; }

// --------------------------------------------------------------------------------------
// Cell page
// --------------------------------------------------------------------------------------

// Twelve cells in two columns of six, k = 0..5 from the top; rows 4 terminal rows and
// 32 pixels apart.
struct CellPlace {
  uint8_t voltage_slot;
  uint8_t temperature_slot;
  uint8_t label_column;
  uint8_t text_column;   // voltage and temperature texts
  uint8_t row;           // label and voltage; the temperature is one row lower
  uint8_t bar;
  uint16_t bar_x1;
  uint16_t bar_x2;
  uint16_t bar_y1;
  uint16_t bar_y2;
};

static constexpr uint8_t CELLS_PER_COLUMN = 6;
static constexpr uint8_t CELL_COUNT = 12;

static constexpr CellPlace cell_place(uint8_t column, uint8_t k) {
  return CellPlace{static_cast<uint8_t>((column == 0 ? 1 : 13) + k),
                   static_cast<uint8_t>((column == 0 ? 30 : 42) + k),
                   static_cast<uint8_t>(column == 0 ? 2 : 32),
                   static_cast<uint8_t>(column == 0 ? 8 : 38),
                   static_cast<uint8_t>(9 + 4 * k),
                   static_cast<uint8_t>((column == 0 ? 1 : 7) + k),
                   static_cast<uint16_t>(column == 0 ? 131 : 370),
                   static_cast<uint16_t>(column == 0 ? 231 : 470),
                   static_cast<uint16_t>(63 + 32 * k),
                   static_cast<uint16_t>(78 + 32 * k)};
}

static constexpr CellPlace CELL_PLACES[CELL_COUNT] = {
    cell_place(0, 0), cell_place(0, 1), cell_place(0, 2), cell_place(0, 3), cell_place(0, 4), cell_place(0, 5),
    cell_place(1, 0), cell_place(1, 1), cell_place(1, 2), cell_place(1, 3), cell_place(1, 4), cell_place(1, 5),
};

static_assert(CELL_PLACES[1].bar_y1 == 95 && CELL_PLACES[1].bar_y2 == 110, "bar of C1_2");
static_assert(CELL_PLACES[11].voltage_slot == 18 && CELL_PLACES[11].temperature_slot == 47 &&
                  CELL_PLACES[11].row == 29 && CELL_PLACES[11].bar == 12,
              "place of C2_6");

static char cell_labels[CELL_COUNT][5] = {"C1_1", "C1_2", "C1_3", "C1_4", "C1_5", "C1_6",
                                          "C2_1", "C2_2", "C2_3", "C2_4", "C2_5", "C2_6"};
static char text_title_cells[] = "CELLS";

// Vertical span of the bypass mark of bit k (the same in both columns). The mark of bit 1
// reaches two pixels higher than the rule 74 + 32k.
struct MarkSpan {
  uint16_t y1;
  uint16_t y2;
};
static constexpr MarkSpan BYPASS_MARKS[CELLS_PER_COLUMN] = {
    {74, 78}, {104, 110}, {138, 142}, {170, 174}, {202, 206}, {234, 238},
};

static constexpr uint8_t SLOT_BYPASS_LEFT = 55;
static constexpr uint8_t SLOT_BYPASS_RIGHT = 56;

static const CellPlace* place_of_voltage(uint8_t index) {
  for (const CellPlace& place : CELL_PLACES) {
    if (place.voltage_slot == index) return &place;
  }
  return nullptr;
}

static const CellPlace* place_of_temperature(uint8_t index) {
  for (const CellPlace& place : CELL_PLACES) {
    if (place.temperature_slot == index) return &place;
  }
  return nullptr;
}

uint8_t display_cell_color(uint8_t percent) {
  if (percent < 15) return 17;
  if (percent <= 36) return 18;
  if (percent <= 96) return 19;
  return 20;
}

void display_show_menu1(void) {
  draw_page_start(1, 1, 1, 255, 255);
  display_set_color_straight_line(COLOR_TEXT, COLOR_BACKGROUND);
  draw_page_frame();
  display_draw_line(239, 43, 239, 271);  // divider between the two columns
  display_set_font(FONT_LABEL);
  display_printf_coordinates(10, 10, COLOR_TEXT, text_title_cells);
  for (uint8_t i = 0; i < CELL_COUNT; i++) {
    terminal_text_at(CELL_PLACES[i].label_column, CELL_PLACES[i].row, cell_labels[i]);
  }
  for (const CellPlace& place : CELL_PLACES) {
    display_refresh_value_cellvoltage(place.voltage_slot);
  }
  for (const CellPlace& place : CELL_PLACES) {
    display_refresh_percent_cellvoltage(place.voltage_slot);
  }
  for (const CellPlace& place : CELL_PLACES) {
    display_refresh_value_temperature(place.temperature_slot);
  }
  display_refresh_value_bypass(SLOT_BYPASS_LEFT);
  display_refresh_value_bypass(SLOT_BYPASS_RIGHT);
}

void display_refresh_value_cellvoltage(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const double cellvoltage = get_value_cellvoltage(index);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f  V", cellvoltage);
  const CellPlace* place = place_of_voltage(index);
  if (place == nullptr) return;
  terminal_text_at(place->text_column, place->row, buffer);
}

void display_refresh_percent_cellvoltage(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const uint8_t cellvoltage = get_percent_cellvoltage(index);
  display_bargraph_design(BAR_PATTERN_LEVEL);
  display_bargraph_colors(display_cell_color(cellvoltage), BAR_BACKGROUND, BAR_FRAME);
  const CellPlace* place = place_of_voltage(index);
  if (place == nullptr) return;
  display_bargraph_define(DIRECTION_RIGHT, place->bar, place->bar_x1, place->bar_y1, place->bar_x2, place->bar_y2,
                          BAR_START, BAR_END, BAR_TYPE);
  display_bargraph_send_refresh(place->bar, cellvoltage);
}

void display_refresh_value_temperature(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const double temperature = get_value_temperature(index);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f GC", temperature);
  const CellPlace* place = place_of_temperature(index);
  if (place == nullptr) return;
  terminal_text_at(place->text_column, static_cast<uint8_t>(place->row + 1), buffer);
}

void display_refresh_value_bypass(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const uint8_t bypass = get_value_bypass(index);
  uint16_t x1;
  uint16_t x2;
  if (index == SLOT_BYPASS_LEFT) {
    x1 = 8;
    x2 = 40;
  } else if (index == SLOT_BYPASS_RIGHT) {
    x1 = 248;
    x2 = 280;
  } else {
    return;
  }
  for (uint8_t bit = 0; bit < CELLS_PER_COLUMN; bit++) {
    const MarkSpan& mark = BYPASS_MARKS[bit];
    if ((bypass >> bit) & 1u) {
      display_fill_area(x1, mark.y1, x2, mark.y2);
    } else {
      display_clear_area(x1, mark.y1, x2, mark.y2);
    }
  }
}
