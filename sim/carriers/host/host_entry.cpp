// The host carrier's entry into the firmware: velmora_main and the two interrupt handlers.
// Kept apart from the register hooks so that code which only touches registers does not pull
// the whole firmware into a test program.
#include <stdexcept>

#include "sim/carriers/host/host_carrier.h"
#include "sim/core/device.h"

int velmora_main(void);
extern "C" void USB_LP_CAN1_RX0_IRQHandler(void);
extern "C" void TIM2_IRQHandler(void);

namespace sim {

namespace {
bool g_main_entered = false;
}  // namespace

void HostCarrier::install_firmware_handlers() {
  if (!handlers_.at(device::kIrqCanRx0)) handlers_[device::kIrqCanRx0] = [] { USB_LP_CAN1_RX0_IRQHandler(); };
  if (!handlers_.at(device::kIrqTim2)) handlers_[device::kIrqTim2] = [] { TIM2_IRQHandler(); };
}

RunResult HostCarrier::run_main(Time until) {
  if (g_main_entered) {
    throw std::logic_error("the firmware's main runs once per process: start each run with sim::run_in_child");
  }
  g_main_entered = true;
  install_firmware_handlers();
  end_ = until;
  ended_ = false;
  RunResult result;
  try {
    velmora_main();
    result.main_returned = true;
  } catch (const RunEnd&) {
    ended();
  }
  result.time = board_.clock().now();
  result.reached_end = ended_;
  result.fault_irq = fault_irq_;
  end_ = kNever;
  return result;
}

}  // namespace sim
