// Fuzz target: the GDB server's packet reader and protocol handler on arbitrary bytes from
// the debugger's side of the connection.
//
// Input: bytes 0 and 1 choose the sizes of the pieces the stream arrives in; the rest is the
// stream.
//
// The reader must find the same events whether the stream comes whole or in pieces; a packet
// it hands on must be exactly the bytes between a '$' and the following '#', no longer than
// the announced packet size, with a checksum that matches; and every packet, handled by the
// protocol handler against a small target, must give a reply (or resume the target, detach
// or kill it) without touching memory outside the target's.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim/frontends/gdb/gdb_session.h"
#include "sim/frontends/gdb/rsp_packets.h"

namespace {

using sim::gdb::PacketEvent;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gdb_packets_fuzz: %s\n", what.c_str());
  std::abort();
}

// 64 bytes of RAM at 0x20000000 and 64 of "flash" at 0x08000000; every other address refuses.
class SmallTarget : public sim::gdb::Target {
 public:
  std::uint32_t read_register(int index) override { return regs_.at(static_cast<std::size_t>(index)); }
  void write_register(int index, std::uint32_t value) override { regs_.at(static_cast<std::size_t>(index)) = value; }
  bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override {
    std::uint8_t* p = locate(address, size);
    if (p == nullptr) return false;
    for (std::size_t i = 0; i < size; ++i) out[i] = p[i];
    return true;
  }
  bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override {
    std::uint8_t* p = locate(address, size);
    if (p == nullptr) return false;
    for (std::size_t i = 0; i < size; ++i) p[i] = data[i];
    return true;
  }
  bool erase_flash(std::uint32_t address, std::uint32_t size) override {
    std::uint8_t* p = locate(address, size);
    if (p == nullptr) return false;
    for (std::uint32_t i = 0; i < size; ++i) p[i] = 0xFF;
    return true;
  }
  bool insert_point(sim::gdb::PointKind, std::uint32_t, std::uint32_t) override { return ++points_ < 64; }
  bool remove_point(sim::gdb::PointKind, std::uint32_t, std::uint32_t) override { return points_ > 0 && points_-- > 0; }
  sim::gdb::MonitorReply monitor(const std::string& command) override { return {command + "\n", command == "reset"}; }

 private:
  std::uint8_t* locate(std::uint32_t address, std::size_t size) {
    for (auto* area : {&ram_, &flash_}) {
      const std::uint32_t base = area == &ram_ ? 0x20000000u : 0x08000000u;
      if (address >= base && address - base <= area->size() && size <= area->size() - (address - base)) {
        return area->data() + (address - base);
      }
    }
    return nullptr;
  }
  std::vector<std::uint32_t> regs_ = std::vector<std::uint32_t>(sim::gdb::kRegisterCount, 0);
  std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(64, 0);
  std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(64, 0xFF);
  int points_ = 0;
};

std::vector<PacketEvent> read_events(const std::uint8_t* data, std::size_t size, unsigned a, unsigned b) {
  sim::gdb::PacketReader reader;
  std::vector<PacketEvent> events;
  std::size_t at = 0;
  unsigned turn = 0;
  while (at < size) {
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + ((turn++ % 2 == 0 ? a : b) % 97));
    reader.feed(data + at, piece, events);
    at += piece;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned a = data[0], b = data[1];
  const std::uint8_t* stream = data + 2;
  const std::size_t length = size - 2;

  sim::gdb::PacketReader whole_reader;
  std::vector<PacketEvent> whole;
  whole_reader.feed(stream, length, whole);
  const std::vector<PacketEvent> pieces = read_events(stream, length, a, b);
  if (whole.size() != pieces.size()) fail("the events depend on how the bytes are split");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].kind != pieces[i].kind || whole[i].payload != pieces[i].payload) fail("an event differs when split");
  }

  SmallTarget target;
  sim::gdb::Session session(target);
  const std::string text(reinterpret_cast<const char*>(stream), length);
  for (const PacketEvent& e : whole) {
    if (e.kind != PacketEvent::Kind::packet) continue;
    if (e.payload.size() > sim::gdb::kMaxPayload) fail("a packet longer than the packet size");
    // The packet with its checksum (in either case of hex digits) is in the stream.
    std::string framed = sim::gdb::frame_packet(e.payload);
    std::string upper = framed;
    for (std::size_t i = upper.size() - 2; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    if (text.find(framed) == std::string::npos && text.find(upper) == std::string::npos &&
        text.find(framed.substr(0, framed.size() - 1) + upper.back()) == std::string::npos &&
        text.find(framed.substr(0, framed.size() - 2) + upper[upper.size() - 2] + framed.back()) == std::string::npos) {
      fail("a packet that is not in the stream with its checksum");
    }
    std::vector<std::string> replies;
    const sim::gdb::Action action = session.handle(e.payload, replies);
    if (action == sim::gdb::Action::none && replies.empty()) fail("a packet without a reply");
    for (const std::string& r : replies) {
      if (r.size() > sim::gdb::kMaxPayload) fail("a reply longer than the packet size");
    }
  }
  return 0;
}
