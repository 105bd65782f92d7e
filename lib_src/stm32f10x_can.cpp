// bxCAN controller: set-up, acceptance filters, interrupt enables and frame reception.
#include "stm32f10x_can.h"

#include "board_timing.h"

namespace {

// Polls MSR.INAK until it shows `in_init`, at most INAK_TIMEOUT times.
bool wait_for_init_acknowledge(CAN_TypeDef* CANx, bool in_init) {
  for (uint32_t poll = 0; poll < INAK_TIMEOUT; ++poll) {
    if (((CANx->MSR & CAN_MSR_INAK) != 0u) == in_init) return true;
  }
  return false;
}

uint32_t mcr_option(FunctionalState state, uint32_t bit) { return state != DISABLE ? bit : 0u; }

}  // namespace

uint8_t CAN_Init(CAN_TypeDef* CANx, const CAN_InitTypeDef* CAN_InitStruct) {
  // Out of sleep and into initialisation mode in one write: in sleep the request would not
  // be acknowledged.
  CANx->MCR = (CANx->MCR & ~CAN_MCR_SLEEP) | CAN_MCR_INRQ;
  if (!wait_for_init_acknowledge(CANx, true)) return CAN_InitStatus_Failed;

  const uint32_t options = CAN_MCR_TTCM | CAN_MCR_ABOM | CAN_MCR_AWUM | CAN_MCR_NART | CAN_MCR_RFLM | CAN_MCR_TXFP;
  CANx->MCR = (CANx->MCR & ~options) | mcr_option(CAN_InitStruct->CAN_TTCM, CAN_MCR_TTCM) |
              mcr_option(CAN_InitStruct->CAN_ABOM, CAN_MCR_ABOM) | mcr_option(CAN_InitStruct->CAN_AWUM, CAN_MCR_AWUM) |
              mcr_option(CAN_InitStruct->CAN_NART, CAN_MCR_NART) | mcr_option(CAN_InitStruct->CAN_RFLM, CAN_MCR_RFLM) |
              mcr_option(CAN_InitStruct->CAN_TXFP, CAN_MCR_TXFP);

  CANx->BTR = can_btr(CAN_InitStruct->CAN_Mode, CAN_InitStruct->CAN_SJW, CAN_InitStruct->CAN_BS1,
                      CAN_InitStruct->CAN_BS2, CAN_InitStruct->CAN_Prescaler);

  // Leaving initialisation completes once the controller has seen the bus idle.
  CANx->MCR &= ~CAN_MCR_INRQ;
  if (!wait_for_init_acknowledge(CANx, false)) return CAN_InitStatus_Failed;
  return CAN_InitStatus_Success;
}

void CAN_FilterInit(const CAN_FilterInitTypeDef* CAN_FilterInitStruct) {
  CAN_TypeDef* const can = CAN1;
  const uint8_t bank = CAN_FilterInitStruct->CAN_FilterNumber;
  if (bank >= CAN_FILTER_BANKS) return;
  const uint32_t bank_bit = 1u << bank;

  can->FMR |= CAN_FMR_FINIT;
  can->FA1R &= ~bank_bit;

  const uint32_t id_high = CAN_FilterInitStruct->CAN_FilterIdHigh;
  const uint32_t id_low = CAN_FilterInitStruct->CAN_FilterIdLow;
  const uint32_t mask_high = CAN_FilterInitStruct->CAN_FilterMaskIdHigh;
  const uint32_t mask_low = CAN_FilterInitStruct->CAN_FilterMaskIdLow;
  if (CAN_FilterInitStruct->CAN_FilterScale == CAN_FilterScale_16bit) {
    // Two 16-bit filters: the low halves form the first, the high halves the second.
    can->FS1R &= ~bank_bit;
    can->sFilterRegister[bank].FR1 = (mask_low << 16) | id_low;
    can->sFilterRegister[bank].FR2 = (mask_high << 16) | id_high;
  } else {
    can->FS1R |= bank_bit;
    can->sFilterRegister[bank].FR1 = (id_high << 16) | id_low;
    can->sFilterRegister[bank].FR2 = (mask_high << 16) | mask_low;
  }

  if (CAN_FilterInitStruct->CAN_FilterMode == CAN_FilterMode_IdMask) {
    can->FM1R &= ~bank_bit;
  } else {
    can->FM1R |= bank_bit;
  }

  if (CAN_FilterInitStruct->CAN_FilterFIFOAssignment == CAN_Filter_FIFO0) {
    can->FFA1R &= ~bank_bit;
  } else {
    can->FFA1R |= bank_bit;
  }

  if (CAN_FilterInitStruct->CAN_FilterActivation != DISABLE) can->FA1R |= bank_bit;

  can->FMR &= ~CAN_FMR_FINIT;
}

void CAN_ITConfig(CAN_TypeDef* CANx, uint32_t CAN_IT, FunctionalState NewState) {
  if (NewState != DISABLE) {
    CANx->IER |= CAN_IT;
  } else {
    CANx->IER &= ~CAN_IT;
  }
}

void CAN_Receive(CAN_TypeDef* CANx, uint8_t FIFONumber, CanRxMsg* RxMessage) {
  if (FIFONumber > CAN_FIFO1) return;
  CAN_FIFOMailBox_TypeDef& mailbox = CANx->sFIFOMailBox[FIFONumber];

  const uint32_t rir = mailbox.RIR;
  RxMessage->IDE = static_cast<uint8_t>(rir & CAN_RI0R_IDE);
  if (RxMessage->IDE == CAN_Id_Standard) {
    RxMessage->StdId = rir >> CAN_RI0R_STID_SHIFT;
  } else {
    RxMessage->ExtId = rir >> CAN_RI0R_EXID_SHIFT;
  }
  RxMessage->RTR = static_cast<uint8_t>(rir & CAN_RI0R_RTR);

  const uint32_t rdtr = mailbox.RDTR;
  RxMessage->DLC = static_cast<uint8_t>(rdtr & CAN_RDT0R_DLC);
  RxMessage->FMI = static_cast<uint8_t>((rdtr & CAN_RDT0R_FMI) >> 8);

  const uint32_t rdlr = mailbox.RDLR;
  const uint32_t rdhr = mailbox.RDHR;
  for (unsigned i = 0; i < 4; ++i) {
    RxMessage->Data[i] = static_cast<uint8_t>(rdlr >> (8u * i));
    RxMessage->Data[4 + i] = static_cast<uint8_t>(rdhr >> (8u * i));
  }

  // Release the output mailbox with RFOMx alone: writing back the FULL/FOVR flags that a
  // read-modify-write would carry would clear them.
  if (FIFONumber == CAN_FIFO0) {
    CANx->RF0R = CAN_RF0R_RFOM0;
  } else {
    CANx->RF1R = CAN_RF1R_RFOM1;
  }
}
