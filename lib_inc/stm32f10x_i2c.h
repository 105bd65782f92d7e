// Board layer: I2C bus master.
#ifndef VELMORA_STM32F10X_I2C_H
#define VELMORA_STM32F10X_I2C_H

#include "stm32f10x.h"

struct I2C_InitTypeDef {
  uint32_t I2C_ClockSpeed;  // SCL frequency in Hz, at most 400000
  uint16_t I2C_Mode;
  uint16_t I2C_DutyCycle;   // fast mode only
  uint16_t I2C_OwnAddress1;
  uint16_t I2C_Ack;
  uint16_t I2C_AcknowledgedAddress;
};

constexpr uint16_t I2C_Mode_I2C = 0x0000u;
constexpr uint16_t I2C_Mode_SMBusDevice = 0x0002u;  // SMBUS
constexpr uint16_t I2C_Mode_SMBusHost = 0x000Au;    // SMBUS | SMBTYPE
constexpr uint16_t I2C_DutyCycle_16_9 = 0x4000u;    // T_low / T_high = 16 / 9
constexpr uint16_t I2C_DutyCycle_2 = 0xBFFFu;       // T_low / T_high = 2
constexpr uint16_t I2C_Ack_Enable = 0x0400u;
constexpr uint16_t I2C_Ack_Disable = 0x0000u;
// OAR1 addressing mode; bit 14 of OAR1 is kept at 1 as the chip requires.
constexpr uint16_t I2C_AcknowledgedAddress_7bit = 0x4000u;
constexpr uint16_t I2C_AcknowledgedAddress_10bit = 0xC000u;

// Master events: (SR2 << 16) | SR1, masked to 24 bits, must equal the word exactly.
constexpr uint32_t I2C_EVENT_MASTER_MODE_SELECT = 0x00030001u;                // BUSY, MSL, SB
constexpr uint32_t I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED = 0x00070082u;  // BUSY, MSL, TRA, ADDR, TxE
constexpr uint32_t I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED = 0x00030002u;     // BUSY, MSL, ADDR
constexpr uint32_t I2C_EVENT_MASTER_BYTE_TRANSMITTED = 0x00070084u;           // BUSY, MSL, TRA, TxE, BTF
constexpr uint32_t I2C_EVENT_MASTER_BYTE_TRANSMITTING = 0x00070080u;          // BUSY, MSL, TRA, TxE
constexpr uint32_t I2C_EVENT_MASTER_BYTE_RECEIVED = 0x00030040u;              // BUSY, MSL, RxNE

// Programs FREQ, CCR and TRISE (from PCLK1 and the clock speed) and OAR1 with the
// peripheral disabled, then enables it and sets the mode and acknowledge bits of CR1.
void I2C_Init(I2C_TypeDef* I2Cx, const I2C_InitTypeDef* I2C_InitStruct);
// Sets or clears PE.
void I2C_Cmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Sets or clears ACK.
void I2C_AcknowledgeConfig(I2C_TypeDef* I2Cx, FunctionalState NewState);
// ENABLE holds the peripheral in reset (SWRST set), DISABLE releases it; after a reset the
// peripheral has to be set up again with I2C_Init.
void I2C_SoftwareResetCmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Reads SR1, then SR2 (which ends an address phase); SUCCESS exactly when the combined
// status equals the event word.
ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, uint32_t I2C_EVENT);

#endif
