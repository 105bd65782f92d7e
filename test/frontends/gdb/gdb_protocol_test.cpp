// The GDB server's packet reader and protocol handler, against a target made of plain memory
// and registers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/frontends/gdb/gdb_session.h"
#include "sim/frontends/gdb/rsp_packets.h"

namespace {

using sim::gdb::Action;
using sim::gdb::PacketEvent;
using sim::gdb::PacketReader;
using Kind = PacketEvent::Kind;

// Each run uses one reader for all the pieces, so a packet cut in two is completed only from what
// the reader keeps between calls of feed. Events are appended to one vector in stream order. The
// last piece may be shorter, and piece must not be 0, or the loop would never advance.
std::vector<PacketEvent> feed_in_pieces(const std::string& bytes, std::size_t piece) {
  PacketReader reader;
  std::vector<PacketEvent> events;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    reader.feed(reinterpret_cast<const std::uint8_t*>(part.data()), part.size(), events);
  }
  return events;
}

TEST(PacketReader, FindsPacketsAcksAndInterruptsWhereverTheBytesAreSplit) {
  // In the middle literal the hex escape ends at '-', which is no hex digit, so it gives two
  // bytes: the interrupt byte and a nack.
  const std::string stream = "+" + sim::gdb::frame_packet("qSupported:swbreak+") + "\x03-" +
                             sim::gdb::frame_packet("m8000000,4") + "+";
  // The stream is 41 bytes long. Pieces of 1 cut it at each possible place, while 64 delivers it
  // in a single call.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
    const std::vector<PacketEvent> e = feed_in_pieces(stream, piece);
    ASSERT_EQ(e.size(), 6u) << "pieces of " << piece;
    EXPECT_EQ(e[0].kind, Kind::ack);
    EXPECT_EQ(e[1].kind, Kind::packet);
    EXPECT_EQ(e[1].payload, "qSupported:swbreak+");
    EXPECT_EQ(e[2].kind, Kind::interrupt);
    EXPECT_EQ(e[3].kind, Kind::nack);
    EXPECT_EQ(e[4].payload, "m8000000,4");
    EXPECT_EQ(e[5].kind, Kind::ack);
  }
}

TEST(PacketReader, RefusesWrongChecksumsAndOversizedPackets) {
  struct Case {
    std::string bytes;
    Kind kind;
  };
  // One byte over the limit. frame_packet gives it a correct checksum, so its length is the only
  // reason to refuse it.
  const std::string big(sim::gdb::kMaxPayload + 1, 'a');
  // Each input must give exactly one event, so noise or an abandoned packet must not produce an
  // event of its own.
  for (const Case& c : std::vector<Case>{
           {"$g#66", Kind::bad_checksum},             // the sum of "g" is 0x67
           {"$g#6z", Kind::bad_checksum},             // not hex
           {sim::gdb::frame_packet(big), Kind::oversized},
           {"$g#67", Kind::packet},
           {"$garbage$g#67", Kind::packet},           // a packet begun anew
           {"noise$g#67", Kind::packet},              // bytes between packets are dropped
       }) {
    // Pieces of 5 deliver "$g#66" whole but cut "$garbage$g#67" into "$garb", "age$g" and "#67",
    // so the restart and the checksum fall into different calls.
    const std::vector<PacketEvent> e = feed_in_pieces(c.bytes, 5);
    ASSERT_EQ(e.size(), 1u) << c.bytes.substr(0, 20);
    EXPECT_EQ(e[0].kind, c.kind) << c.bytes.substr(0, 20);
  }
}

TEST(PacketHelpers, FrameEscapeAndHexRoundTrip) {
  // 'O' is 0x4f and 'K' is 0x4b; their sum is 0x9a.
  EXPECT_EQ(sim::gdb::frame_packet("OK"), "$OK#9a");
  // The explicit length keeps the zero byte and the 'f' behind it; a plain C string would end at
  // the zero.
  const std::string binary("a#b$c}d*e\0f", 11);
  const std::string escaped = sim::gdb::escape_binary(binary);
  // '}' is not searched for, because it is the escape character and so must appear in the result.
  EXPECT_EQ(escaped.find_first_of("#$*"), std::string::npos);
  EXPECT_EQ(sim::gdb::unescape_binary(escaped), binary);
  // A trailing escape character has no byte to apply to, so the whole string is refused.
  EXPECT_FALSE(sim::gdb::unescape_binary("abc}"));
  EXPECT_EQ(sim::gdb::le32_hex(0x12345678u), "78563412");
  EXPECT_EQ(sim::gdb::parse_le32_hex("78563412"), 0x12345678u);
  // Three digits do not make whole bytes, and the nine digits on the next line do not fit into 32
  // bits.
  EXPECT_FALSE(sim::gdb::from_hex("abc"));
  EXPECT_FALSE(sim::gdb::parse_hex32("123456789"));
}

// Memory is a map, so an address exists only if a test has put it there, and everything else fails
// as unmapped. Inserted points and the last monitor command are recorded for the tests to look at.
class FakeTarget : public sim::gdb::Target {
 public:
  // The index is not checked here: it is a position in regs, not a protocol number, and the
  // session must have translated it before the call.
  std::uint32_t read_register(int index) override { return regs[static_cast<std::size_t>(index)]; }
  void write_register(int index, std::uint32_t value) override { regs[static_cast<std::size_t>(index)] = value; }
  // Fails at the first missing byte, by which time the bytes before it have already been copied to
  // out.
  bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i) {
      const auto it = memory.find(address + static_cast<std::uint32_t>(i));
      if (it == memory.end()) return false;
      out[i] = it->second;
    }
    return true;
  }
  bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i) {
      // The check must come before the assignment, because operator[] would create the missing
      // entry and quietly enlarge the memory. A write that runs off the end still leaves its first
      // bytes changed.
      if (memory.count(address + static_cast<std::uint32_t>(i)) == 0) return false;
      memory[address + static_cast<std::uint32_t>(i)] = data[i];
    }
    return true;
  }
  bool erase_flash(std::uint32_t address, std::uint32_t size) override {
    const std::vector<std::uint8_t> ff(size, 0xFF);
    return write_memory(address, ff.data(), size);
  }
  bool insert_point(sim::gdb::PointKind kind, std::uint32_t address, std::uint32_t size) override {
    points.push_back({static_cast<int>(kind), address, size});
    return true;
  }
  // Nothing is taken out of points: removal succeeds as soon as any point was ever inserted, and
  // the recorded list stays whole.
  bool remove_point(sim::gdb::PointKind, std::uint32_t, std::uint32_t) override { return !points.empty(); }
  sim::gdb::MonitorReply monitor(const std::string& command) override {
    last_monitor = command;
    // 1500 characters and a newline make 1501 bytes, enough to force the session to split the
    // output. The second value asks for a reset, and only for that one command.
    return {std::string(1500, 'x') + "\n", command == "reset"};
  }

  std::vector<std::uint32_t> regs = std::vector<std::uint32_t>(sim::gdb::kRegisterCount, 0);
  std::map<std::uint32_t, std::uint8_t> memory;
  struct Point {
    int kind;
    std::uint32_t address, size;
  };
  std::vector<Point> points;
  std::string last_monitor;
};

class Session : public ::testing::Test {
 protected:
  Session() {
    // Sixteen bytes, each holding the low byte of its own address: 0x20000002 holds 02. The last
    // one is at 0x2000000f.
    for (std::uint32_t a = 0x20000000; a < 0x20000010; ++a) target.memory[a] = static_cast<std::uint8_t>(a & 0xFF);
    target.regs[15] = 0x08000100;
    target.regs[16] = 0x01000000;
  }
  // Joins the replies with '|', so a test can see how many there were. No reply and a single empty
  // reply both give "". Unless told otherwise, it also checks that the packet asks for no action.
  std::string ask(const std::string& packet, Action expected = Action::none) {
    std::vector<std::string> replies;
    EXPECT_EQ(session.handle(packet, replies), expected) << packet;
    std::string all;
    for (const std::string& r : replies) all += (all.empty() ? "" : "|") + r;
    return all;
  }
  FakeTarget target;
  // Must stay below target, since members are built in order and the session is constructed on it.
  sim::gdb::Session session{target};
};

TEST_F(Session, AnswersThePacketsOfAConnectingDebugger) {
  const std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+");
  for (const char* feature : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+",
                              "vContSupported+"}) {
    // Features are searched for one by one, so their order and any further ones do not matter.
    EXPECT_NE(supported.find(feature), std::string::npos) << feature;
  }
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  EXPECT_TRUE(session.no_ack());
  EXPECT_EQ(ask("?"), "S05");
  EXPECT_EQ(ask("qC"), "QC1");
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;t");
  EXPECT_EQ(ask("qTStatus"), "");  // unknown: the empty reply
  EXPECT_EQ(ask("Hg0"), "OK");
}

TEST_F(Session, ServesTheTargetDescriptionAndMemoryMapInPieces) {
  std::string xml;
  // Each request asks for 0x100 = 256 characters. A reply starts with 'm' when more follows and
  // 'l' when it is the last, so offset grows by one less than the reply's size.
  for (std::uint32_t offset = 0;;) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%x,100", offset);
    const std::string r = ask(request);
    ASSERT_FALSE(r.empty());
    xml += r.substr(1);
    offset += static_cast<std::uint32_t>(r.size() - 1);
    if (r[0] == 'l') break;
    ASSERT_EQ(r[0], 'm');
  }
  EXPECT_EQ(xml, sim::gdb::target_xml());
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"basepri\""), std::string::npos);
  // Here 0xfff = 4095 characters are requested, so the whole map must fit into one reply marked
  // 'l'.
  const std::string map = ask("qXfer:memory-map:read::0,fff");
  EXPECT_EQ(map[0], 'l');
  EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"), std::string::npos);
  EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x5000\"/>"), std::string::npos);
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10"), "E00");
}

TEST_F(Session, ReadsAndWritesRegistersByTheirProtocolNumbers) {
  const std::string all = ask("g");
  ASSERT_EQ(all.size(), static_cast<std::size_t>(sim::gdb::kRegisterCount) * 8);
  // Each register takes eight hex digits, lowest byte first: 0x08000100 becomes 00010008.
  EXPECT_EQ(all.substr(15 * 8, 8), "00010008");  // pc
  EXPECT_EQ(ask("p19"), "00000001");             // xpsr, number 0x19 = 25
  EXPECT_EQ(ask("P1c=01000000"), "OK");          // primask, number 28
  // The target's registers are numbered without gaps, unlike the protocol's: 25 is index 16 and 28
  // is index 19.
  EXPECT_EQ(target.regs[19], 1u);
  EXPECT_EQ(ask("p10"), "E02");  // no register 16
  std::string changed = all;
  changed.replace(0, 8, "efbeadde");
  EXPECT_EQ(ask("G" + changed), "OK");
  EXPECT_EQ(target.regs[0], 0xDEADBEEFu);
  EXPECT_EQ(ask("G1234"), "E01");
}

TEST_F(Session, ReadsAndWritesMemoryInHexAndBinary) {
  EXPECT_EQ(ask("m20000002,4"), "02030405");
  // Needs bytes up to 0x20000011, but the memory ends at 0x2000000f.
  EXPECT_EQ(ask("m2000000e,4"), "E02");  // runs off the memory
  EXPECT_EQ(ask("M20000000,2:aabb"), "OK");
  EXPECT_EQ(ask("m20000000,2"), "aabb");
  // The two characters after the colon are one escaped byte: 0x03 xor 0x20 is 0x23, '#'.
  EXPECT_EQ(ask("X20000004,3:}\x03"), "E01");  // one byte where three are announced
  EXPECT_EQ(ask("X20000004,0:"), "OK");
  // The length counts bytes after unescaping: three characters arrive, two bytes are written.
  EXPECT_EQ(ask(std::string("X20000004,2:}\x03") + "q"), "OK");  // '#' escaped, then 'q'
  EXPECT_EQ(target.memory[0x20000004], '#');
  EXPECT_EQ(target.memory[0x20000005], 'q');
  EXPECT_EQ(ask("vFlashErase:20000008,4"), "OK");
  EXPECT_EQ(ask("m20000008,4"), "ffffffff");
  EXPECT_EQ(ask("vFlashWrite:2000000a:ab"), "OK");
  EXPECT_EQ(ask("vFlashDone"), "OK");
  EXPECT_EQ(ask("m2000000a,2"), "6162");
  // 0xffff bytes would need 131070 hex digits. E03 rather than E02 shows that the size is refused
  // before the unmapped memory is tried.
  EXPECT_EQ(ask("m20000000,ffff"), "E03");  // more than a reply can carry
}

TEST_F(Session, MalformedPacketsGetAnErrorAndNeverReachTheTarget) {
  for (const char* packet : {"mzz,4", "m20000000", "M20000000,2:abc", "M20000000,4:aabb", "Pzz=0", "P1=12",
                             "Z0,8000000", "Z2,20000000,0", "vCont;x", "C", "qRcmd,6g"}) {
    EXPECT_EQ(ask(packet).substr(0, 1), "E") << packet;
  }
  // This target accepts any point, so an empty list shows that both bad Z packets were stopped in
  // the session.
  EXPECT_TRUE(target.points.empty());
  // An empty reply means unsupported, as distinct from the errors above.
  EXPECT_EQ(ask("Z9,8000000,2"), "");  // a kind this server does not know
}

TEST_F(Session, BreakpointsWatchpointsAndResuming) {
  EXPECT_EQ(ask("Z1,8000120,2"), "OK");
  EXPECT_EQ(ask("Z2,20000004,4"), "OK");
  ASSERT_EQ(target.points.size(), 2u);
  EXPECT_EQ(target.points[1].kind, 2);
  EXPECT_EQ(target.points[1].address, 0x20000004u);
  EXPECT_EQ(ask("z1,8000120,2"), "OK");
  // Resuming has no reply of its own; the answer is the stop reply that session.stop gives later.
  EXPECT_EQ(ask("c", Action::resume), "");
  // The address after 's' goes into the pc before the step.
  EXPECT_EQ(ask("s8000200", Action::step), "");
  EXPECT_EQ(target.regs[15], 0x08000200u);
  // The step for thread 1 comes first and wins over the 'c' meant for the remaining threads.
  EXPECT_EQ(ask("vCont;s:1;c", Action::step), "");
  EXPECT_EQ(ask("vCont;c:-1", Action::resume), "");
  EXPECT_EQ(ask("vCont;C05:1", Action::resume), "");
  EXPECT_EQ(ask("D", Action::detach), "OK");
  EXPECT_EQ(ask("k", Action::kill), "");
  sim::gdb::StopEvent watch;
  watch.watch = sim::gdb::PointKind::write;
  watch.watch_address = 0x20000004;
  EXPECT_EQ(session.stop(watch), "T05watch:20000004;thread:1;");
  // '?' repeats the last reported stop, not the initial S05.
  EXPECT_EQ(ask("?"), "T05watch:20000004;thread:1;");
  sim::gdb::StopEvent exited;
  exited.kind = sim::gdb::StopEvent::Kind::exited;
  EXPECT_EQ(session.stop(exited), "W00");
}

TEST_F(Session, MonitorCommandsGoToTheTargetAndTheirOutputComesInPieces) {
  const std::string r = ask("qRcmd," + sim::gdb::to_hex("time"));
  EXPECT_EQ(target.last_monitor, "time");
  // 1501 bytes of output: two O packets, then OK.
  const std::size_t bar1 = r.find('|'), bar2 = r.find('|', bar1 + 1);
  // O packets carry hex digits, so a '|' can only be ask's separator. With no separator at all,
  // bar1 + 1 wraps to 0 and the second search fails as well, which this check catches.
  ASSERT_NE(bar2, std::string::npos);
  EXPECT_EQ(r[0], 'O');
  EXPECT_EQ(r.substr(bar2 + 1), "OK");
  const std::string reset = ask("qRcmd," + sim::gdb::to_hex("reset"), Action::reset);
  EXPECT_EQ(reset.substr(reset.size() - 3), "|OK");
}

}  // namespace
