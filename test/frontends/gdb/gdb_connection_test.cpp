// velmora-sim --image --gdb against a debugger's end made of a plain socket: the answers to
// bad input on the running server, interrupts and resumes where gdb-multiarch would not send
// them, and the debugger going away in the middle of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test/frontends/gdb/sim_under_gdb.h"
#include "test/support/patterns.h"
#include "test/support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim_under_gdb::hex_of;
using sim_under_gdb::debugged_run;
using sim_under_gdb::kImage;
using sim_under_gdb::trace_and_log;
using sim_under_gdb::run_without_gdb;
using sim_under_gdb::kSim;
using sim_under_gdb::packet;
using sim_under_gdb::RawDebugger;
using sim_under_gdb::read_file;
using sim_under_gdb::Server;
using sim_under_gdb::work_dir;

const std::string kDrive = std::string(VELMORA_SOURCE_DIR) + "/scenarios/drive.log";

// The packet with its checksum off by one.
std::string corrupted(const std::string& payload) {
  std::string p = packet(payload);
  char& low = p.back();
  low = low == 'f' ? '0' : low == '9' ? 'a' : static_cast<char>(low + 1);
  return p;
}

// A stop reply as it comes after a resume: no acknowledgement before it, a good checksum.
bool is_stop(const std::string& got, const std::string& payload) { return got == packet(payload); }

TEST(GdbConnection, BadInputGetsItsAnswerAndTheServerReadsOn) {
  const fs::path dir = work_dir("bad-input");
  Server server(dir, {"--until", "5"});
  ASSERT_FALSE(server.port().empty()) << server.err();
  RawDebugger gdb(server.port());
  ASSERT_TRUE(gdb.connected());
  ASSERT_EQ(gdb.ask("M20000000,4:01020304"), "OK");

  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // a regular expression for all that comes back
    bool byte_by_byte = false;
  };
  const std::string error = "\\+\\$E[0-9a-f]{2}#[0-9a-f]{2}";
  const std::string word = "\\+\\$01020304#[0-9a-f]{2}";
  const std::vector<Case> cases{
      {"a wrong checksum is refused", corrupted("g"), "-"},
      {"a checksum that is not hex is refused", "$g#6z", "-"},
      {"the packet sent again is answered", packet("g"), "\\+\\$[0-9a-f]{184}#[0-9a-f]{2}"},
      {"a refused write is not carried out", corrupted("M20000000,4:efbeadde"), "-"},
      {"...the memory still holds what it held", packet("m20000000,4"), word},
      {"a refused reply is sent again", "-", "\\$01020304#[0-9a-f]{2}"},
      {"an unknown query gets the empty reply", packet("qNoSuchQuery"), "\\+\\$#00"},
      {"an unknown command gets the empty reply", packet("j1"), "\\+\\$#00"},
      {"an unknown v packet gets the empty reply", packet("vNoSuchThing;1"), "\\+\\$#00"},
      {"a read with an address that is not hex", packet("mzz,4"), error},
      {"a read without a length", packet("m20000000"), error},
      {"a write with fewer bytes than announced", packet("M20000000,4:aabb"), error},
      {"a breakpoint without a kind", packet("Z0,8000000"), error},
      {"a monitor command that is not hex", packet("qRcmd,6g"), error},
      {"a read longer than a reply can carry", packet("m20000000,ffff"), error},
      {"a packet longer than the packet size", packet("X20000000,4001:" + std::string(0x4001, 'a')), error},
      {"...and the memory was not written", packet("m20000000,4"), word},
      {"a packet cut off by the next one", "$m200" + packet("m20000000,4"), word},
      {"noise between packets", "xyz" + packet("m20000000,4"), word},
      {"a packet that comes a byte at a time", packet("m20000000,4"), word, true},
  };
  for (const Case& c : cases) {
    if (c.byte_by_byte) {
      for (const char b : c.bytes) {
        gdb.send(std::string(1, b));
        std::this_thread::sleep_for(1ms);
      }
    } else {
      gdb.send(c.bytes);
    }
    const std::string got = c.answer == "-" ? gdb.bytes(1) : gdb.reply();
    EXPECT_TRUE(test_support::Pattern(c.answer).match(got).has_value()) << c.what << ": " << got.substr(0, 80);
  }
  // Nothing came besides, and the connection still serves the debugger.
  EXPECT_EQ(gdb.ask("?"), "T05thread:1;");
  gdb.send(packet("k"));
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(GdbConnection, InterruptWhileHaltedIsLeftUnansweredAndEveryResumeCanBeInterrupted) {
  const fs::path dir = work_dir("halted-interrupt");
  Server server(dir, {"--can", kDrive, "--until", "100000"});
  ASSERT_FALSE(server.port().empty()) << server.err();
  RawDebugger gdb(server.port());
  ASSERT_TRUE(gdb.connected());

  // Halted before the first instruction: a stray interrupt gets no stop reply (gdb would
  // take it for the answer to its next packet), and the next packet is answered as ever.
  gdb.send("\x03\x03");
  EXPECT_EQ(gdb.quiet_for(100ms), "");
  EXPECT_EQ(gdb.ask("?"), "T05thread:1;");
  EXPECT_TRUE(test_support::Pattern("[0-9a-f]{16}").match(gdb.ask("m8000000,8")).has_value());

  // Each way of resuming runs the board until the interrupt, which stops it within a second.
  struct Resume {
    const char* what;
    std::string bytes;      // sent while halted
    bool interrupt_after;   // the interrupt follows on its own once the board runs
  };
  for (const Resume& r : std::vector<Resume>{
           {"c", packet("c"), true},
           {"an interrupt sent while halted, then c", "\x03" + packet("c"), true},
           {"vCont;c", packet("vCont;c"), true},
           {"c with the interrupt right behind it", packet("c") + "\x03", false},
           {"c again", packet("c"), true},
       }) {
    gdb.send(r.bytes);
    if (r.interrupt_after) {
      EXPECT_EQ(gdb.quiet_for(150ms), "+") << r.what << ": the board runs, no stop";
      gdb.send("\x03");
    }
    const auto sent = std::chrono::steady_clock::now();
    const std::string got = gdb.reply(3000ms);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(is_stop(r.interrupt_after ? got : got.substr(got.find('$')), "T02thread:1;")) << r.what << ": " << got;
    EXPECT_LT(waited, 1s) << r.what;
  }
  // A step on the halted board answers at once.
  EXPECT_EQ(gdb.ask("s"), "T05thread:1;");
  gdb.send(packet("k"));
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(GdbConnection, AfterTheRunsEndEveryResumeIsAnsweredWithTheExit) {
  const fs::path dir = work_dir("resume-after-end");
  Server server(dir, {"--until", "0.5"});
  ASSERT_FALSE(server.port().empty()) << server.err();
  RawDebugger gdb(server.port());
  ASSERT_TRUE(gdb.connected());
  EXPECT_EQ(gdb.ask("c"), "W00");
  for (const char* resume : {"c", "s", "vCont;c", "vCont;s:1", "C05", "S05", "c"}) {
    EXPECT_EQ(gdb.ask(resume), "W00") << resume;
  }
  gdb.send("\x03");
  EXPECT_EQ(gdb.quiet_for(100ms), "");
  EXPECT_EQ(gdb.ask("?"), "W00");
  const std::string time = gdb.ask("qRcmd," + hex_of("time"));
  EXPECT_EQ(time.substr(0, 1), "O") << time;  // the output, then OK
  EXPECT_EQ(gdb.reply(), packet("OK"));
  gdb.send(packet("k"));
  EXPECT_EQ(server.wait(), 0) << server.err();
}


// Interrupts land wherever the core happens to be (in a call's first block, inside a polling
// loop, in a handler); going on from each of them changes nothing in the run.
TEST(GdbConnection, RunStoppedByManyInterruptsGivesTheSameTraceAndI2cLog) {
  const fs::path dir = work_dir("many-interrupts");
  const std::vector<std::string> scenario = {"--can", kDrive, "--press", "3.4", "--until", "4.5"};
  ASSERT_EQ(run_without_gdb(dir, scenario), 0);

  Server server(dir, debugged_run(dir, scenario));
  ASSERT_FALSE(server.port().empty()) << server.err();
  RawDebugger gdb(server.port());
  ASSERT_TRUE(gdb.connected());
  // Most of them right behind the resume (the server sees them at its next look, a fixed
  // number of blocks on), some after a while of running.
  int stops = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 30 == 29) {
      gdb.send(packet("c"));
      std::this_thread::sleep_for(1ms);
      gdb.send("\x03");
    } else {
      gdb.send(packet("c") + "\x03");
    }
    const std::string got = gdb.reply();
    if (got.find("W00") != std::string::npos) break;
    ASSERT_TRUE(is_stop(got.substr(got.find('$')), "T02thread:1;")) << "stop " << i << ": " << got;
    ++stops;
  }
  EXPECT_GE(stops, 100);
  EXPECT_EQ(gdb.ask("vCont;c").substr(0, 3), "W00");
  gdb.send(packet("k"));
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(trace_and_log(dir / "debugged"), trace_and_log(dir / "plain"));
}

// The virtual time a run ended at, from the summary.
double virtual_seconds(const std::string& summary) {
  const auto groups = test_support::Pattern("velmora-sim: ([0-9.]+) s virtual").search(summary);
  if (!groups) return -1;
  return std::stod((*groups)[1]);
}

TEST(GdbConnection, DebuggerGoingAwayEndsTheRunAsKillWouldWithTheOutputsWritten) {
  enum class Leave { kill, close_halted, close_running, abort_running };
  struct Case {
    const char* name;
    Leave leave;
  };
  for (const Case& c : std::vector<Case>{{"kill", Leave::kill},
                                         {"closed-halted", Leave::close_halted},
                                         {"closed-running", Leave::close_running},
                                         {"aborted-running", Leave::abort_running}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_dir(std::string("leave-") + c.name);
    Server server(dir, {"--can", kDrive, "--until", "100000", "--out", (dir / "debugged").string()}, false);
    ASSERT_FALSE(server.port().empty()) << server.err();
    {
      RawDebugger gdb(server.port());
      ASSERT_TRUE(gdb.connected());
      // To the first CAN frame (at 3 s): a breakpoint on the receive handler from the vector table.
      const std::string vector = gdb.ask("m8000090,4");
      ASSERT_EQ(vector.size(), 8u) << vector;
      const auto handler = static_cast<std::uint32_t>(
          std::stoul(vector.substr(6, 2) + vector.substr(4, 2) + vector.substr(2, 2) + vector.substr(0, 2), nullptr, 16) & ~1ul);
      char address[16];
      std::snprintf(address, sizeof address, "%x", static_cast<unsigned>(handler));
      ASSERT_EQ(gdb.ask(std::string("Z0,") + address + ",2"), "OK");
      gdb.send(packet("c"));
      ASSERT_TRUE(is_stop(gdb.reply().substr(1), "T05thread:1;"));
      ASSERT_EQ(gdb.ask(std::string("z0,") + address + ",2"), "OK");
      gdb.send(packet("c"));
      EXPECT_EQ(gdb.quiet_for(100ms), "+");
      switch (c.leave) {
        case Leave::kill:
        case Leave::close_halted:
          gdb.send("\x03");
          ASSERT_TRUE(is_stop(gdb.reply(), "T02thread:1;"));
          if (c.leave == Leave::kill) gdb.send(packet("k"));
          gdb.close();
          break;
        case Leave::close_running: gdb.close(); break;
        case Leave::abort_running: gdb.close(true); break;
      }
    }
    ASSERT_EQ(server.wait(), 0) << server.err();
    const std::string summary = server.err();
    const double ended = virtual_seconds(summary);
    EXPECT_GT(ended, 3.0) << summary;
    EXPECT_LT(ended, 1000.0) << summary;
    const fs::path out = dir / "debugged";
    for (const char* file : {"trace.bin", "i2c.log", "0001-tacho.png", "final.png"}) {
      EXPECT_TRUE(fs::exists(out / file) && fs::file_size(out / file) > 0) << file;
    }

    // What was written is what a run without the debugger writes up to that time.
    const std::string until = std::to_string(ended + 0.5);
    ASSERT_EQ(test_support::run_program(kSim, {"--image", kImage, "-q", "--can", kDrive, "--until", until, "--out",
                                               (dir / "plain").string()})
                  .status,
              0);
    const std::string trace = read_file(out / "trace.bin"), plain_trace = read_file(dir / "plain" / "trace.bin");
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(plain_trace.substr(0, trace.size()), trace);
    // The I2C log up to its last line (an exchange the end may have cut short).
    const std::string log = read_file(out / "i2c.log"), plain_log = read_file(dir / "plain" / "i2c.log");
    const std::size_t whole = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    ASSERT_NE(whole, std::string::npos);
    EXPECT_EQ(plain_log.substr(0, whole), log.substr(0, whole));
  }
}

}  // namespace
