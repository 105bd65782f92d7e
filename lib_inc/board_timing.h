// The board layer's arithmetic: clock tree, baud divider, I2C clock control, CAN bit timing,
// timer period and interrupt priority bytes. Everything here is constexpr and free of
// register accesses, so the set-up code only writes results that are checked at compile time
// and tested on the host.
#ifndef VELMORA_BOARD_TIMING_H
#define VELMORA_BOARD_TIMING_H

#include <stdint.h>

#include "stm32f10x.h"

// The oscillators the clock tree starts from: the 8 MHz crystal and the internal 8 MHz RC.
constexpr uint32_t HSE_VALUE = 8000000u;
constexpr uint32_t HSI_VALUE = 8000000u;

// --- Clock tree ------------------------------------------------------------------------

struct board_clocks {
  uint32_t sysclk;
  uint32_t hclk;
  uint32_t pclk1;
  uint32_t pclk2;
  uint32_t tim_apb1;  // kernel clock of TIM2..4: PCLK1, doubled when APB1 is divided
};

// PLL multiplier from the PLLMUL field: field + 2, with 1110 and 1111 both x16.
constexpr uint32_t rcc_pll_multiplier(uint32_t cfgr) {
  const uint32_t field = (cfgr & RCC_CFGR_PLLMUL) >> 18;
  return field >= 14u ? 16u : field + 2u;
}

// AHB divider from HPRE: 0xxx /1, then /2, /4, /8, /16, /64, /128, /256, /512.
constexpr uint32_t rcc_ahb_divider(uint32_t cfgr) {
  const uint32_t field = (cfgr & RCC_CFGR_HPRE) >> 4;
  if (field < 8u) return 1u;
  const uint32_t shift = field - 7u;              // 1..8 for 1000..1111
  return 1u << (shift >= 5u ? shift + 1u : shift);  // /32 does not exist
}

// APB divider from a PPRE field: 0xx /1, then /2, /4, /8, /16.
constexpr uint32_t rcc_apb_divider(uint32_t field) { return field < 4u ? 1u : 1u << (field - 3u); }

// The clocks that a CFGR value gives, with SWS telling the source actually in use.
constexpr board_clocks board_clocks_from_cfgr(uint32_t cfgr) {
  uint32_t sysclk = HSI_VALUE;
  const uint32_t sws = cfgr & RCC_CFGR_SWS;
  if (sws == RCC_CFGR_SWS_HSE) {
    sysclk = HSE_VALUE;
  } else if (sws == RCC_CFGR_SWS_PLL) {
    uint32_t pll_in = HSI_VALUE / 2u;
    if ((cfgr & RCC_CFGR_PLLSRC) != 0u) pll_in = (cfgr & RCC_CFGR_PLLXTPRE) != 0u ? HSE_VALUE / 2u : HSE_VALUE;
    sysclk = pll_in * rcc_pll_multiplier(cfgr);
  }
  const uint32_t hclk = sysclk / rcc_ahb_divider(cfgr);
  const uint32_t apb1_div = rcc_apb_divider((cfgr & RCC_CFGR_PPRE1) >> 8);
  const uint32_t apb2_div = rcc_apb_divider((cfgr & RCC_CFGR_PPRE2) >> 11);
  const uint32_t pclk1 = hclk / apb1_div;
  return board_clocks{sysclk, hclk, pclk1, hclk / apb2_div, apb1_div == 1u ? pclk1 : 2u * pclk1};
}

// The configuration that the system clock set-up programs: AHB /1, APB2 /1, APB1 /2,
// PLL from the crystal x9, PLL selected.
constexpr uint32_t SYSTEM_CFGR_SETTINGS =
    RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMUL9;
constexpr board_clocks SYSTEM_CLOCKS = board_clocks_from_cfgr(SYSTEM_CFGR_SETTINGS | RCC_CFGR_SWS_PLL);
static_assert(SYSTEM_CLOCKS.sysclk == 72000000u && SYSTEM_CLOCKS.hclk == 72000000u, "72 MHz core");
static_assert(SYSTEM_CLOCKS.pclk2 == 72000000u && SYSTEM_CLOCKS.pclk1 == 36000000u, "72 MHz APB2, 36 MHz APB1");
static_assert(SYSTEM_CLOCKS.tim_apb1 == 72000000u, "APB1 timers counted at twice PCLK1");

// --- USART -----------------------------------------------------------------------------

// BRR = USARTDIV in 12.4 fixed point, USARTDIV = PCLK / (16 x baud); rounded to the nearest
// sixteenth (a fraction that rounds up to 16 carries into the mantissa).
constexpr uint16_t usart_brr(uint32_t pclk, uint32_t baud) {
  if (baud == 0u) return 0u;
  return static_cast<uint16_t>((static_cast<uint64_t>(pclk) + baud / 2u) / baud);
}
static_assert(usart_brr(72000000u, 115200u) == 0x0271u, "115200 Bd from 72 MHz: 39 + 1/16");

// --- I2C -------------------------------------------------------------------------------

constexpr uint32_t I2C_STANDARD_MODE_MAX_HZ = 100000u;

// CR2.FREQ: the peripheral clock in MHz.
constexpr uint16_t i2c_freq(uint32_t pclk1) { return static_cast<uint16_t>(pclk1 / 1000000u); }

// The CCR register: standard mode T_high = T_low = CCR x T_PCLK1 (at least 4); fast mode
// with duty 2 (T_low = 2 T_high) or 16/9, at least 1, with F/S (and DUTY) set.
constexpr uint16_t i2c_ccr(uint32_t pclk1, uint32_t clock_speed, bool duty_16_9) {
  if (clock_speed == 0u) return 0u;
  if (clock_speed <= I2C_STANDARD_MODE_MAX_HZ) {
    const uint32_t ccr = pclk1 / (2u * clock_speed);
    return static_cast<uint16_t>(ccr < 4u ? 4u : ccr);
  }
  uint32_t ccr = duty_16_9 ? pclk1 / (25u * clock_speed) : pclk1 / (3u * clock_speed);
  if (ccr < 1u) ccr = 1u;
  return static_cast<uint16_t>(ccr | I2C_CCR_FS | (duty_16_9 ? I2C_CCR_DUTY : 0u));
}

// TRISE = maximum SCL rise time / T_PCLK1 + 1: 1000 ns in standard mode, 300 ns in fast mode.
constexpr uint16_t i2c_trise(uint32_t pclk1, uint32_t clock_speed) {
  const uint32_t mhz = pclk1 / 1000000u;
  return static_cast<uint16_t>(clock_speed <= I2C_STANDARD_MODE_MAX_HZ ? mhz + 1u : mhz * 300u / 1000u + 1u);
}

static_assert(i2c_freq(36000000u) == 36u, "36 MHz peripheral clock");
static_assert(i2c_ccr(36000000u, 40000u, false) == 450u, "40 kHz: SCL 12.5 us high, 12.5 us low");
static_assert(i2c_trise(36000000u, 40000u) == 37u, "1000 ns rise time at 36 MHz");

// --- bxCAN -----------------------------------------------------------------------------

// BTR from the init record's fields: mode (LBKM/SILM), SJW, BS1 and BS2 as "quanta - 1"
// codes, and the prescaler as the number of PCLK1 periods per quantum (1..1024).
constexpr uint32_t can_btr(uint8_t mode, uint8_t sjw, uint8_t bs1, uint8_t bs2, uint16_t prescaler) {
  return (static_cast<uint32_t>(mode) << 30) | (static_cast<uint32_t>(sjw) << 24) |
         (static_cast<uint32_t>(bs2) << 20) | (static_cast<uint32_t>(bs1) << 16) |
         ((static_cast<uint32_t>(prescaler) - 1u) & CAN_BTR_BRP);
}

// Bit rate and sample point (per mille of the bit) from the quanta of each segment.
constexpr uint32_t can_bit_rate(uint32_t pclk1, uint16_t prescaler, uint32_t bs1_tq, uint32_t bs2_tq) {
  return pclk1 / (prescaler * (1u + bs1_tq + bs2_tq));
}
constexpr uint32_t can_sample_point_permille(uint32_t bs1_tq, uint32_t bs2_tq) {
  return (1u + bs1_tq) * 1000u / (1u + bs1_tq + bs2_tq);
}

static_assert(can_btr(0, 0, 3, 6, 24) == 0x00630017u, "prescaler 24, BS1 4 tq, BS2 7 tq, SJW 1 tq");
static_assert(can_bit_rate(36000000u, 24, 4, 7) == 125000u, "125 kbit/s");

// --- Timers ----------------------------------------------------------------------------

// Update events per second and the time between them, for an up-counter from 0 to ARR
// counted at timer_clock / (PSC + 1).
constexpr uint32_t tim_update_rate_hz(uint32_t timer_clock, uint16_t psc, uint16_t arr) {
  return static_cast<uint32_t>(timer_clock / ((static_cast<uint64_t>(psc) + 1u) * (static_cast<uint64_t>(arr) + 1u)));
}
constexpr uint64_t tim_update_period_ns(uint32_t timer_clock, uint16_t psc, uint16_t arr) {
  return (static_cast<uint64_t>(psc) + 1u) * (static_cast<uint64_t>(arr) + 1u) * 1000000000u / timer_clock;
}

static_assert(tim_update_period_ns(72000000u, 35999u, 19u) == 10000000u, "10 ms at 72 MHz");

// --- Interrupt priorities --------------------------------------------------------------

// The priority byte of a channel: the group (preemption) bits above the sub-priority bits
// in the implemented top four bits, split by AIRCR.PRIGROUP (7: all sub-priority, 3 and
// below: all preemption). Values wider than their field are cut to the field.
constexpr uint8_t nvic_priority_byte(uint32_t prigroup, uint8_t preemption, uint8_t sub) {
  const uint32_t sub_bits = prigroup > 3u ? prigroup - 3u : 0u;  // 0..4
  const uint32_t preempt_bits = NVIC_PRIO_BITS - sub_bits;
  const uint32_t preempt_field = preemption & ((1u << preempt_bits) - 1u);
  const uint32_t sub_field = sub & ((1u << sub_bits) - 1u);
  return static_cast<uint8_t>(((preempt_field << sub_bits) | sub_field) << (8u - NVIC_PRIO_BITS));
}

static_assert(nvic_priority_byte(7, 0, 0) == 0x00u && nvic_priority_byte(7, 0, 1) == 0x10u,
              "no preemption bits: the sub-priority fills the upper nibble");

#endif
