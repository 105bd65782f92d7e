// The GDB server's target: the emulator carrier running the image on the virtual instrument.
// It is the carrier's debugger (it serves the debugger's packets whenever the core halts and
// looks for its interrupt while the core runs) and the protocol handler's target (registers,
// memory with side-effect-free register reads, flash for `load`, breakpoints, watchpoints,
// monitor commands). It outlives the runs: after `monitor reset` the program makes a new
// board and carrier and binds them.
#ifndef VELMORA_SIM_FRONTENDS_GDB_CARRIER_TARGET_H
#define VELMORA_SIM_FRONTENDS_GDB_CARRIER_TARGET_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/carriers/emu/elf_image.h"
#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/frontends/gdb/gdb_server.h"
#include "sim/frontends/gdb/gdb_session.h"
#include "sim/instrument/instrument.h"

namespace sim::gdb {

class CarrierTarget : public Target, public EmulatorDebugger {
 public:
  explicit CarrierTarget(GdbServer& server) : server_(server), session_(*this) {}

  // The run that the debugger holds from now on; attaches to the carrier, which halts before
  // its first instruction.
  void bind(EmulatorCarrier& carrier, Instrument& instrument);
  // After the carrier's run: if the debugger still holds it, tells it the program exited
  // (W00) and serves it. True when it asked for the board to start again (monitor reset).
  bool exited();
  // The debugger detached, went away or killed the run: nothing more to tell it.
  bool released() const { return released_; }

  // --- EmulatorDebugger --------------------------------------------------------------------
  DebugCommand stopped(const DebugStop& stop) override;
  Poll poll() override;

  // --- Target ------------------------------------------------------------------------------
  std::uint32_t read_register(int index) override;
  void write_register(int index, std::uint32_t value) override;
  bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override;
  bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override;
  bool erase_flash(std::uint32_t address, std::uint32_t size) override;
  bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) override;
  bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) override;
  MonitorReply monitor(const std::string& command) override;

 private:
  DebugCommand command(Action action);

  GdbServer& server_;
  Session session_;
  EmulatorCarrier* carrier_ = nullptr;
  Instrument* instrument_ = nullptr;
  bool released_ = false;
};

// The image that flash holds, as an ELF image without symbols (what a debugger's `load` left
// there), for the carrier of the next run.
ElfImage flash_image(const std::vector<std::uint8_t>& flash, std::uint32_t base);

}  // namespace sim::gdb

#endif
