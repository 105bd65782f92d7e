// Board layer: bxCAN controller, receive side.
#ifndef VELMORA_STM32F10X_CAN_H
#define VELMORA_STM32F10X_CAN_H

#include "stm32f10x.h"

struct CAN_InitTypeDef {
  uint16_t CAN_Prescaler;  // PCLK1 periods per time quantum, 1..1024
  uint8_t CAN_Mode;
  uint8_t CAN_SJW;
  uint8_t CAN_BS1;
  uint8_t CAN_BS2;
  FunctionalState CAN_TTCM;  // time-triggered communication
  FunctionalState CAN_ABOM;  // automatic bus-off management
  FunctionalState CAN_AWUM;  // automatic wake-up
  FunctionalState CAN_NART;  // no automatic retransmission
  FunctionalState CAN_RFLM;  // receive FIFO locked
  FunctionalState CAN_TXFP;  // transmit FIFO priority by request order
};

struct CAN_FilterInitTypeDef {
  uint16_t CAN_FilterIdHigh;
  uint16_t CAN_FilterIdLow;
  uint16_t CAN_FilterMaskIdHigh;
  uint16_t CAN_FilterMaskIdLow;
  uint16_t CAN_FilterFIFOAssignment;
  uint8_t CAN_FilterNumber;  // bank 0..13
  uint8_t CAN_FilterMode;
  uint8_t CAN_FilterScale;
  FunctionalState CAN_FilterActivation;
};

// One received frame.
struct CanRxMsg {
  uint32_t StdId;  // 11-bit identifier, written for standard frames only
  uint32_t ExtId;  // 29-bit identifier, written for extended frames only
  uint8_t IDE;     // CAN_Id_Standard or CAN_Id_Extended
  uint8_t RTR;     // CAN_RTR_Data or CAN_RTR_Remote
  uint8_t DLC;     // length code 0..15
  uint8_t Data[8];
  uint8_t FMI;     // index of the filter that accepted the frame
};

// Operating mode (BTR bits 31:30: SILM, LBKM).
constexpr uint8_t CAN_Mode_Normal = 0x00u;
constexpr uint8_t CAN_Mode_LoopBack = 0x01u;
constexpr uint8_t CAN_Mode_Silent = 0x02u;
constexpr uint8_t CAN_Mode_Silent_LoopBack = 0x03u;

// Resynchronisation jump width and the two bit segments, as "quanta - 1" codes.
constexpr uint8_t CAN_SJW_1tq = 0x00u;
constexpr uint8_t CAN_SJW_2tq = 0x01u;
constexpr uint8_t CAN_SJW_3tq = 0x02u;
constexpr uint8_t CAN_SJW_4tq = 0x03u;

constexpr uint8_t CAN_BS1_1tq = 0x00u;
constexpr uint8_t CAN_BS1_2tq = 0x01u;
constexpr uint8_t CAN_BS1_3tq = 0x02u;
constexpr uint8_t CAN_BS1_4tq = 0x03u;
constexpr uint8_t CAN_BS1_5tq = 0x04u;
constexpr uint8_t CAN_BS1_6tq = 0x05u;
constexpr uint8_t CAN_BS1_7tq = 0x06u;
constexpr uint8_t CAN_BS1_8tq = 0x07u;
constexpr uint8_t CAN_BS1_9tq = 0x08u;
constexpr uint8_t CAN_BS1_10tq = 0x09u;
constexpr uint8_t CAN_BS1_11tq = 0x0Au;
constexpr uint8_t CAN_BS1_12tq = 0x0Bu;
constexpr uint8_t CAN_BS1_13tq = 0x0Cu;
constexpr uint8_t CAN_BS1_14tq = 0x0Du;
constexpr uint8_t CAN_BS1_15tq = 0x0Eu;
constexpr uint8_t CAN_BS1_16tq = 0x0Fu;

constexpr uint8_t CAN_BS2_1tq = 0x00u;
constexpr uint8_t CAN_BS2_2tq = 0x01u;
constexpr uint8_t CAN_BS2_3tq = 0x02u;
constexpr uint8_t CAN_BS2_4tq = 0x03u;
constexpr uint8_t CAN_BS2_5tq = 0x04u;
constexpr uint8_t CAN_BS2_6tq = 0x05u;
constexpr uint8_t CAN_BS2_7tq = 0x06u;
constexpr uint8_t CAN_BS2_8tq = 0x07u;

constexpr uint8_t CAN_FilterMode_IdMask = 0x00u;
constexpr uint8_t CAN_FilterMode_IdList = 0x01u;
constexpr uint8_t CAN_FilterScale_16bit = 0x00u;
constexpr uint8_t CAN_FilterScale_32bit = 0x01u;
constexpr uint8_t CAN_Filter_FIFO0 = 0x00u;
constexpr uint8_t CAN_Filter_FIFO1 = 0x01u;

constexpr uint8_t CAN_FIFO0 = 0x00u;
constexpr uint8_t CAN_FIFO1 = 0x01u;

constexpr uint8_t CAN_Id_Standard = 0x00u;
constexpr uint8_t CAN_Id_Extended = 0x04u;
constexpr uint8_t CAN_RTR_Data = 0x00u;
constexpr uint8_t CAN_RTR_Remote = 0x02u;

constexpr uint8_t CAN_InitStatus_Failed = 0x00u;
constexpr uint8_t CAN_InitStatus_Success = 0x01u;

// Interrupt sources (bits of IER).
constexpr uint32_t CAN_IT_TME = 0x00000001u;
constexpr uint32_t CAN_IT_FMP0 = 0x00000002u;
constexpr uint32_t CAN_IT_FF0 = 0x00000004u;
constexpr uint32_t CAN_IT_FOV0 = 0x00000008u;
constexpr uint32_t CAN_IT_FMP1 = 0x00000010u;
constexpr uint32_t CAN_IT_FF1 = 0x00000020u;
constexpr uint32_t CAN_IT_FOV1 = 0x00000040u;
constexpr uint32_t CAN_IT_EWG = 0x00000100u;
constexpr uint32_t CAN_IT_EPV = 0x00000200u;
constexpr uint32_t CAN_IT_BOF = 0x00000400u;
constexpr uint32_t CAN_IT_LEC = 0x00000800u;
constexpr uint32_t CAN_IT_ERR = 0x00008000u;
constexpr uint32_t CAN_IT_WKU = 0x00010000u;
constexpr uint32_t CAN_IT_SLK = 0x00020000u;

// Polls of MSR.INAK allowed for entering and for leaving initialisation mode.
constexpr uint32_t INAK_TIMEOUT = 0x0000FFFFu;

// Leaves sleep and enters initialisation mode, writes the options into MCR and the bit
// timing into BTR, then returns to normal operation. CAN_InitStatus_Failed if the
// controller does not confirm entering or leaving initialisation within INAK_TIMEOUT polls.
uint8_t CAN_Init(CAN_TypeDef* CANx, const CAN_InitTypeDef* CAN_InitStruct);
// Sets up one filter bank of CAN1 (scale, mode, identifiers and masks, FIFO, activation)
// inside filter initialisation mode.
void CAN_FilterInit(const CAN_FilterInitTypeDef* CAN_FilterInitStruct);
// Sets or clears interrupt enable bits of IER.
void CAN_ITConfig(CAN_TypeDef* CANx, uint32_t CAN_IT, FunctionalState NewState);
// Copies the oldest frame of the FIFO into the record and releases it from the FIFO.
void CAN_Receive(CAN_TypeDef* CANx, uint8_t FIFONumber, CanRxMsg* RxMessage);

#endif
