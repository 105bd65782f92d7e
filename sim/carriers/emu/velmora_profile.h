// The profile of this instrument's firmware for the emulator carrier: its heap's break, the
// start-up drawing (from DISPLAY_Configuration to NVIC_Configuration), its two interrupt
// channels (CAN FIFO 0 receive and TIM2), and the kinds of its handler runs: "frame 0x160"
// (the CAN receive handler, by the frame's standard identifier, read from ResponseMessage),
// "extended frame", "timer" (the key poll without a page drawing), "page drawing tacho" and
// "page drawing cells" (key poll runs that changed menu_item: they drew a page).
#ifndef VELMORA_SIM_EMU_VELMORA_PROFILE_H
#define VELMORA_SIM_EMU_VELMORA_PROFILE_H

#include "sim/carriers/emu/firmware_profile.h"

namespace sim {

const FirmwareProfile& velmora_profile();

}  // namespace sim

#endif
