/*
 * Turns the debugger's requests into calls on the carrier, and the carrier's halts into stop
 * replies. When the core halts, stopped() records the stop in the session and stays in the
 * server's serve() until the debugger asks for more than a reply; command() then translates that
 * action for the carrier. While serving, the session calls back into the register, memory, point
 * and monitor methods here. bind() has to come first, since those methods work through the carrier
 * and instrument it stores. Once the debugger has let go, released_ stays set and exited() has
 * nothing left to tell.
 */
#include "sim/frontends/gdb/carrier_target.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace sim::gdb {

namespace {

constexpr int kPc = 15;
// Bit 24 of xPSR, the T bit, which read_register() adds to the value it reports.
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr Time kDefaultHold = 200000000;  // 0.2 s, as --press

// An empty result means the point is a breakpoint; insert_point() and remove_point() rely on that
// to choose between the carrier's two kinds of call.
std::optional<WatchKind> watch_kind(PointKind kind) {
  switch (kind) {
    case PointKind::write: return WatchKind::write;
    case PointKind::read: return WatchKind::read;
    case PointKind::access: return WatchKind::access;
    default: return std::nullopt;
  }
}

std::string trim(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\n");
  // Text of blanks alone has no first character to cut from, so it becomes empty, which monitor()
  // answers with the help.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

const char* const kHelp =
    "monitor commands:\n"
    "  help          this list\n"
    "  reset         the whole board from power-on: virtual time 0, the models reset, the scenario\n"
    "                and the outputs begun anew; the core halts before its first instruction\n"
    "  time          virtual time and instructions executed\n"
    "  press [HOLD]  press the menu key now, for HOLD seconds (default 0.2)\n"
    "  metrics       the run's figures so far\n"
    "  fault         the report of the fault the firmware stopped on\n";

}  // namespace

// Keeps plain pointers and owns neither object, so both must live as long as the debugger may
// still ask about this run. The pointers are set before attaching, so that they are valid for
// whatever the carrier calls here from then on.
void CarrierTarget::bind(EmulatorCarrier& carrier, Instrument& instrument) {
  carrier_ = &carrier;
  instrument_ = &instrument;
  carrier.attach_debugger(*this);
}

DebugCommand CarrierTarget::command(Action action) {
  switch (action) {
    case Action::resume: return DebugCommand::resume;
    case Action::step: return DebugCommand::step;
    case Action::detach:
      // A detach leaves the socket to the server; the flag alone makes exited() return at once
      // after the run.
      released_ = true;
      return DebugCommand::detach;
    case Action::reset: return DebugCommand::reset;
    case Action::none:
    case Action::kill: break;
  }
  // Reached for kill, and for none, which serve() does not return. The connection is closed as
  // well, so nothing further can be sent to this debugger.
  released_ = true;
  server_.close_connection();
  return DebugCommand::kill;
}

DebugCommand CarrierTarget::stopped(const DebugStop& stop) {
  StopEvent e;
  std::optional<std::string> reply;
  switch (stop.reason) {
    case DebugStop::Reason::reset:
      // Halted at reset: the debugger asks with '?' when it connects; after a reset it knows.
      session_.stop(e);
      break;
    case DebugStop::Reason::breakpoint:
    case DebugStop::Reason::step: reply = session_.stop(e); break;
    case DebugStop::Reason::watchpoint:
      // Everything but read and access is reported as a write watchpoint. The address goes along
      // so that the debugger can tell which of its watchpoints was hit.
      e.watch = stop.watch == WatchKind::read ? PointKind::read
                : stop.watch == WatchKind::access ? PointKind::access
                                                  : PointKind::write;
      e.watch_address = stop.address;
      reply = session_.stop(e);
      break;
    case DebugStop::Reason::interrupt:
      // Signal 2 is SIGINT, what a debugger expects after its user pressed Ctrl-C.
      e.signal = 2;
      reply = session_.stop(e);
      break;
    case DebugStop::Reason::fault:
      // Signal 11 is SIGSEGV; the details of the fault are available through "monitor fault".
      e.signal = 11;
      reply = session_.stop(e);
      break;
  }
  // Blocks here while the core is halted. For a reset stop the reply is empty, so serve() sends
  // nothing on its own and waits for the first packet.
  return command(server_.serve(session_, reply));
}

EmulatorDebugger::Poll CarrierTarget::poll() {
  switch (server_.poll()) {
    case GdbServer::Poll::interrupt: return Poll::interrupt;
    case GdbServer::Poll::gone:
      // The server has already closed the connection by now; the flag keeps exited() from trying
      // to report the end of the run.
      released_ = true;
      return Poll::gone;
    case GdbServer::Poll::nothing: break;
  }
  return Poll::nothing;
}

bool CarrierTarget::exited() {
  if (released_ || !server_.connected()) return false;
  StopEvent e;
  e.kind = StopEvent::Kind::exited;
  std::optional<std::string> reply = session_.stop(e);
  // The program is over but the debugger may still read registers and memory, so serving goes on.
  // A request to continue or step gets the exit reply again; a reset returns true, and anything
  // else (detach, kill, a lost connection) releases the target.
  for (;;) {
    const Action a = server_.serve(session_, reply);
    if (a == Action::reset) return true;
    if (a == Action::resume || a == Action::step) {
      reply = session_.stop(e);  // nothing runs any more
      continue;
    }
    released_ = true;
    return false;
  }
}

std::uint32_t CarrierTarget::read_register(int index) {
  const std::uint32_t v = carrier_->core_register(index);
  // The core is always in Thumb state; the emulator keeps that bit apart.
  return index == kXpsrIndex ? v | kXpsrThumb : v;
}

void CarrierTarget::write_register(int index, std::uint32_t value) {
  // The debugger writes every register back at times ('G'): a PC left as it is must not
  // count as a jump.
  if (index == kPc && (value & ~1u) == carrier_->core_register(kPc)) return;
  carrier_->set_core_register(index, value);
}

bool CarrierTarget::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) {
  return carrier_->debug_read(address, out, size);
}

bool CarrierTarget::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  return carrier_->debug_write(address, data, size);
}

bool CarrierTarget::erase_flash(std::uint32_t address, std::uint32_t size) {
  const MemoryLayout l = layout();
  // Compares by subtraction, so that no sum can wrap past 32 bits. With 0x20000 bytes of flash, an
  // address 0x1F000 above the base leaves 0x1000: a size of 0x1000 passes and 0x1001 is refused.
  if (address < l.flash_base || address - l.flash_base > l.flash_size || size > l.flash_size - (address - l.flash_base)) {
    return false;
  }
  // Erased flash reads as ones, so erasing is a debug write of 0xFF over the range.
  const std::vector<std::uint8_t> erased(size, 0xFF);
  return carrier_->debug_write(address, erased.data(), erased.size());
}

bool CarrierTarget::insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) {
  if (const auto w = watch_kind(kind)) return carrier_->insert_watchpoint(address, size, *w);
  // The debugger may give a code address with the Thumb bit set; breakpoints are kept by the even
  // address. remove_point() masks the same way, or the removal would not match.
  return carrier_->insert_breakpoint(address & ~1u);
}

bool CarrierTarget::remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) {
  if (const auto w = watch_kind(kind)) return carrier_->remove_watchpoint(address, size, *w);
  return carrier_->remove_breakpoint(address & ~1u);
}

// Answers one command line with text and, for "reset", a flag. The board is not reset in here: the
// session first queues the output and then hands Action::reset up through serve() to the caller.
MonitorReply CarrierTarget::monitor(const std::string& line) {
  const std::string text = trim(line);
  std::istringstream words(text);
  std::string name;
  words >> name;
  MonitorReply r;
  // Holds the "time" line with room to spare: two 64-bit numbers take at most 20 digits each, and
  // the words around them 24 characters.
  char buffer[160];
  if (name == "help" || name.empty()) {
    r.output = kHelp;
  } else if (name == "reset") {
    r.output = "board reset: the core halts before its first instruction\n";
    r.reset = true;
  } else if (name == "time") {
    const EmulatorCarrier::CoreTime t = carrier_->core_time();
    std::snprintf(buffer, sizeof buffer, "time %llu ns, %llu instructions\n", static_cast<unsigned long long>(t.time),
                  static_cast<unsigned long long>(t.instructions));
    r.output = buffer;
  } else if (name == "press") {
    Time hold = kDefaultHold;
    std::string value;
    if (words >> value) {
      const auto parsed = parse_seconds(value);
      // A hold of 0 would put press and release at the same instant, so it is refused along with
      // text that does not parse.
      if (!parsed || *parsed == 0) {
        r.output = "press: '" + value + "' is not a hold time in seconds above 0\n";
        return r;
      }
      hold = *parsed;
    }
    Board& board = instrument_->board();
    const Time now = board.clock().now();
    // The key is active low: false presses it and true lets it go. Both levels are handed over
    // now, the release with a later time on the board's clock, so the hold is virtual time, not
    // real time.
    board.key_level(now, false);
    board.key_level(now + hold, true);
    r.output = "menu key pressed at " + format_seconds(now) + " s for " + format_seconds(hold) + " s\n";
  } else if (name == "metrics") {
    const EmulatorCarrier::CoreTime t = carrier_->core_time();
    const EmulatorMetrics& m = carrier_->metrics();
    const RunSummary s = instrument_->summary();
    std::ostringstream out;
    out << "virtual time " << format_seconds(t.time) << " s, " << t.instructions << " instructions ("
        << m.skipped_instructions << " of them passes of waits skipped by the clock), " << m.interrupts
        << " interrupts\n"
        << "CAN frames: " << s.frames_on_bus << " on the bus, " << s.frames_received << " received, " << s.frames_traced
        << " traced, " << s.frames_lost << " lost to overruns\n"
        << "display: " << s.display_exchanges << " exchanges, " << s.display_accepted << " accepted, "
        << s.display_repeats << " repeated\n"
        << "trace: " << s.trace_bytes << " bytes; key presses " << s.key_presses << ", page switches "
        << s.page_switches << "\n"
        << "stack: lowest SP " << std::hex << "0x" << m.lowest_sp << std::dec << "\n";
    r.output = out.str();
  } else if (name == "fault") {
    const std::string f = carrier_->debug_fault();
    // An empty report stands for no fault.
    r.output = f.empty() ? "no fault\n" : f + "\n";
  } else {
    r.output = "unknown monitor command '" + name + "' (monitor help lists them)\n";
  }
  return r;
}

// Wraps the raw flash bytes in the smallest ELF file that the parser needs to load them, then
// parses it like any other image. The fields are stored byte by byte in little-endian order,
// whatever the host's order is. Throws if the parser refuses the result.
ElfImage flash_image(const std::vector<std::uint8_t>& flash, std::uint32_t base) {
  // An ELF header and one loadable segment.
  constexpr std::uint32_t kHeader = 52, kProgramHeader = 32;
  // Everything starts as zero, so fields not set below, such as the section table's offset and
  // count, read as absent; hence no symbols.
  std::vector<std::uint8_t> file(kHeader + kProgramHeader + flash.size(), 0);
  auto u16 = [&](std::size_t at, std::uint16_t v) {
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto u32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  file[0] = 0x7F;
  file[1] = 'E';
  file[2] = 'L';
  file[3] = 'F';
  file[4] = 1;  // 32-bit
  file[5] = 1;  // little-endian
  file[6] = 1;
  u16(16, 2);   // an executable
  u16(18, 40);  // ARM
  u32(20, 1);
  std::uint32_t entry = 0;
  // The second word of a Cortex-M vector table is the reset handler, used here as the entry point.
  // Bytes 01 01 00 08 at offset 4 give 0x08000101, Thumb bit included. Flash shorter than two
  // words keeps an entry of 0.
  if (flash.size() >= 8) entry = static_cast<std::uint32_t>(flash[4] | flash[5] << 8 | flash[6] << 16 | flash[7] << 24);
  u32(24, entry);
  u32(28, kHeader);
  u16(40, kHeader);
  u16(42, kProgramHeader);
  u16(44, 1);
  const std::uint32_t p = kHeader;
  u32(p, 1);  // PT_LOAD
  // The segment's bytes follow both headers, at file offset 52 + 32 = 84.
  u32(p + 4, kHeader + kProgramHeader);
  u32(p + 8, base);
  u32(p + 12, base);
  // Size in the file and size in memory are equal, so there is no zero-filled tail.
  u32(p + 16, static_cast<std::uint32_t>(flash.size()));
  u32(p + 20, static_cast<std::uint32_t>(flash.size()));
  u32(p + 24, 5);  // read, execute
  std::copy(flash.begin(), flash.end(), file.begin() + kHeader + kProgramHeader);
  std::string error;
  std::optional<ElfImage> image = ElfImage::parse(file, error);
  if (!image) throw std::runtime_error("the flash's image: " + error);
  return std::move(*image);
}

}  // namespace sim::gdb
