// The host build of the firmware as the instrument's carrier: runs the firmware linked into
// this program (sim::HostCarrier) and reports how it stopped in the words of a run report.
#ifndef VELMORA_SIM_CARRIERS_HOST_HOST_BUILD_CARRIER_H
#define VELMORA_SIM_CARRIERS_HOST_HOST_BUILD_CARRIER_H

#include <optional>
#include <string>

#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"

namespace sim {

class HostBuildCarrier : public Carrier {
 public:
  explicit HostBuildCarrier(Board& board) : board_(board), carrier_(board) {}
  const char* name() const override { return "host build"; }
  std::optional<std::string> run(Time until) override {
    const RunResult result = carrier_.run_main(until);
    if (result.fault_irq >= 0) {
      return "the firmware stopped in the default handler of interrupt " + std::to_string(result.fault_irq);
    }
    if (result.main_returned) return "the firmware's main returned";
    return std::nullopt;
  }
  std::optional<std::size_t> heap_peak() const override { return board_.heap().peak_arena_in_use(); }

 private:
  Board& board_;
  HostCarrier carrier_;
};

}  // namespace sim

#endif
