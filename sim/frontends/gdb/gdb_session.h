// The protocol handler of the GDB server: one packet in, the replies out, and what the run is
// to do next. It knows the protocol as gdb-multiarch uses it against a bare-metal target with
// one thread: the feature exchange, the target description and memory map, registers, memory
// (flash written through the flash packets of `load`), breakpoints and watchpoints, resuming
// and stepping, detach and kill, and monitor commands, which it hands to the target.
// It holds no socket and no carrier: a Target does the work.
#ifndef VELMORA_SIM_FRONTENDS_GDB_GDB_SESSION_H
#define VELMORA_SIM_FRONTENDS_GDB_GDB_SESSION_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/frontends/gdb/target_description.h"

namespace sim::gdb {

// Breakpoints (software and hardware alike: the carrier checks them, the image is never
// patched) and watchpoints, by their number in the 'Z' packets.
enum class PointKind { software = 0, hardware = 1, write = 2, read = 3, access = 4 };

struct MonitorReply {
  std::string output;   // shown by the debugger as it is (lines end with '\n')
  bool reset = false;   // the board is to start again from power-on
};

// What the handler needs of the target while it is halted.
class Target {
 public:
  virtual ~Target() = default;
  // Registers by index in the 'g' order (target_description.h).
  virtual std::uint32_t read_register(int index) = 0;
  virtual void write_register(int index, std::uint32_t value) = 0;
  // A debugger's access: a read has no side effect on the peripherals. False when any byte
  // of the range cannot be accessed.
  virtual bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) = 0;
  virtual bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) = 0;
  // Flash pages set to 0xFF (the flash packets of `load`).
  virtual bool erase_flash(std::uint32_t address, std::uint32_t size) = 0;
  virtual bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) = 0;
  virtual bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) = 0;
  virtual MonitorReply monitor(const std::string& command) = 0;
  virtual MemoryLayout layout() const { return MemoryLayout{}; }
};

// Why the target stopped, as the debugger is told.
struct StopEvent {
  enum class Kind { signal, exited };
  Kind kind = Kind::signal;
  int signal = 5;  // 5 a trap (breakpoint, step, watchpoint), 2 an interrupt, 11 a fault
  std::optional<PointKind> watch;  // write, read or access
  std::uint32_t watch_address = 0;
  int exit_code = 0;
};

enum class Action {
  none,      // stay halted, read the next packet
  resume,    // continue
  step,      // one instruction
  detach,    // the run goes on without the debugger
  kill,      // the run ends now
  reset,     // the board starts again from power-on, halted
};

class Session {
 public:
  explicit Session(Target& target) : target_(target) {}

  // Handles one packet's payload (escapes kept, as it arrived): appends the packets to send
  // back, in order, to `replies` (none for 'k' and for resuming) and says what the run does.
  Action handle(std::string_view payload, std::vector<std::string>& replies);

  // The stop reply for an event ("T05thread:1;", "T05watch:20000010;thread:1;", "W00"); it is
  // also kept as the answer to '?'.
  std::string stop(const StopEvent& event);

  // Set once the debugger has asked for QStartNoAckMode: no more '+' and '-'.
  bool no_ack() const { return no_ack_; }

 private:
  Action resume(std::string_view args, bool step, bool with_signal, std::vector<std::string>& replies);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string point(std::string_view args, bool insert);
  std::string transfer(std::string_view args);
  Action v_packet(std::string_view payload, std::vector<std::string>& replies);
  Action monitor(std::string_view hex, std::vector<std::string>& replies);

  Target& target_;
  std::string last_stop_ = "S05";
  bool no_ack_ = false;
};

}  // namespace sim::gdb

#endif
