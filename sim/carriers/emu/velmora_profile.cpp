/*
 * Builds one profile that tells the emulator carrier how to run and label this firmware. Fixed
 * names and interrupt numbers go in directly, while the handler labels depend on symbol addresses
 * looked up in the loaded image. Labelling takes two steps: a value sampled at handler entry is
 * compared with the same byte after the run.
 */
#include "sim/carriers/emu/velmora_profile.h"

#include <cstdio>

#include "sim/carriers/emu/elf_image.h"
#include "sim/core/device.h"

namespace sim {

namespace {

constexpr int kCanRx0Irq = device::kIrqCanRx0;
constexpr int kTim2Irq = device::kIrqTim2;

// Offsets in the firmware's CanRxMsg record.
constexpr std::uint32_t kRxStdId = 0, kRxIde = 8;

// The lambdas capture plain addresses, so they don't need the image afterwards. Address 0 marks a
// symbol that wasn't found.
FirmwareProfile::HandlerKinds handler_kinds(const ElfImage& image) {
  const ElfSymbol* message = image.find("ResponseMessage");
  const ElfSymbol* menu = image.find("menu_item");
  const std::uint32_t response_message = message != nullptr ? message->address() : 0;
  const std::uint32_t menu_item = menu != nullptr ? menu->address() : 0;
  FirmwareProfile::HandlerKinds k;
  // The page shown before the key poll ran: a run that changed it drew a page.
  k.at_entry = [menu_item](int, const RamView& ram) -> std::uint32_t { return menu_item != 0 ? ram.byte(menu_item) : 0; };
  k.kind = [response_message, menu_item](int irq, std::uint32_t menu_before, const RamView& ram) -> std::string {
    if (irq == kCanRx0Irq && response_message != 0) {
      if (ram.byte(response_message + kRxIde) != 0) return "extended frame";
      char text[24];
      // An identifier of 0x12 is padded to "frame 0x012".
      std::snprintf(text, sizeof text, "frame 0x%03x", ram.word(response_message + kRxStdId));
      return text;
    }
    if (irq == kTim2Irq && menu_item != 0) {
      const std::uint8_t after = ram.byte(menu_item);
      // From 0 to 2 gives "page drawing cells", from 2 to 0 "page drawing tacho".
      if (after == menu_before) return "timer";
      return after == 0 ? "page drawing tacho" : "page drawing cells";
    }
    // Also reached for the two known channels when their symbol is absent.
    return "interrupt " + std::to_string(irq);
  };
  return k;
}

FirmwareProfile make_profile() {
  FirmwareProfile p;
  p.heap_break = "::heap_break";
  p.startup_run = FirmwareProfile::ThreadRun{"start-up drawing", "DISPLAY_Configuration", "NVIC_Configuration"};
  p.channels = {kCanRx0Irq, kTim2Irq};
  p.handler_kinds = &handler_kinds;
  return p;
}

}  // namespace

const FirmwareProfile& velmora_profile() {
  static const FirmwareProfile profile = make_profile();
  return profile;
}

}  // namespace sim
