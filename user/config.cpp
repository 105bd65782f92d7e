// Module config: the set-up of clocks, pins and peripherals at start-up, one operation per
// peripheral. Every value is fixed here; the board layer copies it into the registers.
#include "config.h"

#include "board_timing.h"
#include "display.h"
#include "stm32f10x.h"

namespace {

// Serial trace: 115200 baud from PCLK2, exact at 72 MHz.
constexpr uint32_t USART1_BAUD_RATE = 115200u;
static_assert(SYSTEM_CLOCKS.pclk2 % USART1_BAUD_RATE == 0u, "no baud error on the trace port");

// Display link: 40 kHz standard-mode I2C.
constexpr uint32_t I2C1_CLOCK_SPEED = 40000u;
static_assert(SYSTEM_CLOCKS.pclk1 / (2u * i2c_ccr(SYSTEM_CLOCKS.pclk1, I2C1_CLOCK_SPEED, false)) == I2C1_CLOCK_SPEED,
              "SCL at exactly 40 kHz");

// Vehicle bus: 125 kbit/s with quanta of 24 PCLK1 periods, 1 + 4 + 7 quanta per bit.
constexpr uint16_t CAN1_PRESCALER = 24u;
static_assert(can_bit_rate(SYSTEM_CLOCKS.pclk1, CAN1_PRESCALER, 4, 7) == 125000u, "125 kbit/s");

// Acceptance filter: in a 32-bit bank the low half of the mask holds IDE (bit 2) and RTR
// (bit 1) as the receive identifier register lays them out.
constexpr uint16_t CAN1_FILTER_MASK_IDE_RTR = static_cast<uint16_t>(CAN_RI0R_IDE | CAN_RI0R_RTR);
static_assert(CAN1_FILTER_MASK_IDE_RTR == 0x0006u, "IDE and RTR must match");

// Key poll: 72 MHz / 36000 = 2 kHz, 20 counts per update: every 10 ms.
constexpr uint16_t TIM2_PRESCALER = 35999u;
constexpr uint16_t TIM2_PERIOD = 19u;
static_assert(tim_update_period_ns(SYSTEM_CLOCKS.tim_apb1, TIM2_PRESCALER, TIM2_PERIOD) == 10000000u, "10 ms");

}  // namespace

void RCC_Configuration(void) {
  SystemInit();

  RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);

  RCC_APB1PeriphClockCmd(RCC_APB1Periph_I2C1, ENABLE);
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_CAN1, ENABLE);
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
}

void GPIO_Configuration(void) {
  // Menu key: low while pressed, no internal pull resistor.
  GPIO_InitTypeDef GPIO_MENU{};
  GPIO_MENU.GPIO_Pin = GPIO_Pin_1;
  GPIO_MENU.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_MENU.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(GPIOA, &GPIO_MENU);

  GPIO_InitTypeDef GPIO_USART1_TX{};
  GPIO_USART1_TX.GPIO_Pin = GPIO_Pin_9;
  GPIO_USART1_TX.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_USART1_TX.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(GPIOA, &GPIO_USART1_TX);

  GPIO_InitTypeDef GPIO_USART1_RX{};
  GPIO_USART1_RX.GPIO_Pin = GPIO_Pin_10;
  GPIO_USART1_RX.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_USART1_RX.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(GPIOA, &GPIO_USART1_RX);

  GPIO_InitTypeDef GPIO_CAN1_RX{};
  GPIO_CAN1_RX.GPIO_Pin = GPIO_Pin_11;
  GPIO_CAN1_RX.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_CAN1_RX.GPIO_Mode = GPIO_Mode_IPU;
  GPIO_Init(GPIOA, &GPIO_CAN1_RX);

  GPIO_InitTypeDef GPIO_CAN1_TX{};
  GPIO_CAN1_TX.GPIO_Pin = GPIO_Pin_12;
  GPIO_CAN1_TX.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_CAN1_TX.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(GPIOA, &GPIO_CAN1_TX);

  // I2C1 clock and data on their default pins, open drain.
  GPIO_InitTypeDef GPIO_I2C{};
  GPIO_I2C.GPIO_Pin = GPIO_Pin_6 | GPIO_Pin_7;
  GPIO_I2C.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_I2C.GPIO_Mode = GPIO_Mode_AF_OD;
  GPIO_Init(GPIOB, &GPIO_I2C);
}

void I2C_Configuration(void) {
  I2C_InitTypeDef I2C1_InitStructure{};
  I2C1_InitStructure.I2C_ClockSpeed = I2C1_CLOCK_SPEED;
  I2C1_InitStructure.I2C_Mode = I2C_Mode_I2C;
  I2C1_InitStructure.I2C_DutyCycle = I2C_DutyCycle_2;
  I2C1_InitStructure.I2C_OwnAddress1 = 0xAA;
  I2C1_InitStructure.I2C_Ack = I2C_Ack_Enable;
  I2C1_InitStructure.I2C_AcknowledgedAddress = I2C_AcknowledgedAddress_7bit;
  I2C_Init(I2C1, &I2C1_InitStructure);
  I2C_Cmd(I2C1, ENABLE);
}

void USART_Configuration(void) {
  USART_InitTypeDef USART1_InitStructure{};
  USART1_InitStructure.USART_BaudRate = USART1_BAUD_RATE;
  USART1_InitStructure.USART_WordLength = USART_WordLength_8b;
  USART1_InitStructure.USART_StopBits = USART_StopBits_1;
  USART1_InitStructure.USART_Parity = USART_Parity_No;
  USART1_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  USART1_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_Init(USART1, &USART1_InitStructure);
  USART_Cmd(USART1, ENABLE);
}

void CAN_Configuration(void) {
  CAN_InitTypeDef CAN1_InitStructure{};
  CAN1_InitStructure.CAN_TTCM = DISABLE;
  CAN1_InitStructure.CAN_ABOM = DISABLE;
  CAN1_InitStructure.CAN_AWUM = DISABLE;
  CAN1_InitStructure.CAN_NART = DISABLE;
  CAN1_InitStructure.CAN_RFLM = DISABLE;  // a fourth waiting frame overwrites the newest
  CAN1_InitStructure.CAN_TXFP = DISABLE;
  CAN1_InitStructure.CAN_Mode = CAN_Mode_Normal;
  CAN1_InitStructure.CAN_SJW = CAN_SJW_1tq;
  CAN1_InitStructure.CAN_BS1 = CAN_BS1_4tq;
  CAN1_InitStructure.CAN_BS2 = CAN_BS2_7tq;
  CAN1_InitStructure.CAN_Prescaler = CAN1_PRESCALER;
  CAN_Init(CAN1, &CAN1_InitStructure);  // the status is not acted on

  // Bank 0 as one 32-bit identifier/mask filter on FIFO 0 that compares only IDE and RTR,
  // both to be 0: every standard data frame goes to FIFO 0, whatever its identifier, and
  // extended and remote frames are kept out. The decoder reads StdId and the data bytes,
  // which only a standard data frame carries.
  CAN_FilterInitTypeDef CAN1_FilterInitStructure{};
  CAN1_FilterInitStructure.CAN_FilterNumber = 0;
  CAN1_FilterInitStructure.CAN_FilterMode = CAN_FilterMode_IdMask;
  CAN1_FilterInitStructure.CAN_FilterScale = CAN_FilterScale_32bit;
  CAN1_FilterInitStructure.CAN_FilterIdHigh = 0x0000;
  CAN1_FilterInitStructure.CAN_FilterIdLow = 0x0000;
  CAN1_FilterInitStructure.CAN_FilterMaskIdHigh = 0x0000;
  CAN1_FilterInitStructure.CAN_FilterMaskIdLow = CAN1_FILTER_MASK_IDE_RTR;
  CAN1_FilterInitStructure.CAN_FilterFIFOAssignment = CAN_FIFO0;
  CAN1_FilterInitStructure.CAN_FilterActivation = ENABLE;
  CAN_FilterInit(&CAN1_FilterInitStructure);

  CAN_ITConfig(CAN1, CAN_IT_FMP0, ENABLE);
}

void TIM_Configuration(void) {
  TIM_TimeBaseInitTypeDef TIM2_TimeBaseStructure{};
  TIM2_TimeBaseStructure.TIM_Prescaler = TIM2_PRESCALER;
  TIM2_TimeBaseStructure.TIM_CounterMode = TIM_CounterMode_Up;
  TIM2_TimeBaseStructure.TIM_Period = TIM2_PERIOD;
  TIM2_TimeBaseStructure.TIM_ClockDivision = TIM_CKD_DIV1;
  TIM_TimeBaseInit(TIM2, &TIM2_TimeBaseStructure);  // leaves the update flag set

  TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
  TIM_UpdateRequestConfig(TIM2, TIM_UpdateSource_Global);
  TIM_Cmd(TIM2, ENABLE);
}

void DISPLAY_Configuration(void) { display_show_menu0(); }

void NVIC_Configuration(void) {
  NVIC_InitTypeDef NVIC_InitStructure{};
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_0);

  // CAN receive first among equals: same (only) preemption level, lower sub-priority.
  NVIC_InitStructure.NVIC_IRQChannel = USB_LP_CAN1_RX0_IRQn;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);

  NVIC_InitStructure.NVIC_IRQChannel = TIM2_IRQn;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 1;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);
}
