// I2C bus master: set-up, enable, acknowledge control, software reset and event checks.
#include "stm32f10x_i2c.h"

#include "board_timing.h"

namespace {

constexpr uint32_t EVENT_MASK = 0x00FFFFFFu;  // SR1 and the flag byte of SR2

}  // namespace

void I2C_Init(I2C_TypeDef* I2Cx, const I2C_InitTypeDef* I2C_InitStruct) {
  const uint32_t pclk1 = board_clocks_from_cfgr(RCC->CFGR).pclk1;
  const uint32_t speed = I2C_InitStruct->I2C_ClockSpeed;

  I2Cx->CR2 = static_cast<uint16_t>((I2Cx->CR2 & ~I2C_CR2_FREQ) | i2c_freq(pclk1));

  // Clock control and rise time are taken only while the peripheral is disabled.
  I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_PE);
  I2Cx->CCR = i2c_ccr(pclk1, speed, I2C_InitStruct->I2C_DutyCycle == I2C_DutyCycle_16_9);
  I2Cx->TRISE = i2c_trise(pclk1, speed);
  I2Cx->OAR1 = static_cast<uint16_t>(I2C_InitStruct->I2C_AcknowledgedAddress | I2C_InitStruct->I2C_OwnAddress1);
  I2Cx->CR1 |= I2C_CR1_PE;

  // ACK holds only with the peripheral enabled.
  const uint16_t mode_bits = I2C_CR1_SMBUS | I2C_CR1_SMBTYPE | I2C_CR1_ACK;
  I2Cx->CR1 = static_cast<uint16_t>((I2Cx->CR1 & ~mode_bits) | I2C_InitStruct->I2C_Mode | I2C_InitStruct->I2C_Ack);
}

void I2C_Cmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    I2Cx->CR1 |= I2C_CR1_PE;
  } else {
    I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_PE);
  }
}

void I2C_AcknowledgeConfig(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    I2Cx->CR1 |= I2C_CR1_ACK;
  } else {
    I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_ACK);
  }
}

void I2C_SoftwareResetCmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    I2Cx->CR1 |= I2C_CR1_SWRST;
  } else {
    I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_SWRST);
  }
}

ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, uint32_t I2C_EVENT) {
  const uint32_t sr1 = I2Cx->SR1;
  const uint32_t sr2 = I2Cx->SR2;
  const uint32_t status = ((sr2 << 16) | sr1) & EVENT_MASK;
  return status == I2C_EVENT ? SUCCESS : ERROR;
}
