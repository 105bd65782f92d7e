// velmora-sim --image --gdb driven by gdb-multiarch in batch mode: one gdb script per
// scenario, its output checked, and the run's outputs compared with a run without gdb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test/frontends/gdb/sim_under_gdb.h"
#include "test/support/patterns.h"
#include "test/support/program.h"

namespace {

namespace fs = std::filesystem;

using sim_under_gdb::debugged_run;
using sim_under_gdb::kImage;
using sim_under_gdb::trace_and_log;
using sim_under_gdb::run_without_gdb;
using sim_under_gdb::kSim;
using sim_under_gdb::read_file;
using sim_under_gdb::Server;
using sim_under_gdb::work_dir;
using sim_under_gdb::write_file;

// A fixed path, which have_gdb tests for and the tests execute directly.
const std::string kGdb = "/usr/bin/gdb-multiarch";

// gdb-multiarch in batch mode on the image with `script` after connecting; its output.
std::string run_gdb(const fs::path& dir, const std::string& port, const std::string& script, const std::string& image = kImage) {
  const fs::path file = dir / "script.gdb";
  write_file(file, script);
  // -nx keeps the user's own gdb start-up files out of the run. The options are carried out in
  // order, so the connection stands before the script's first command. Standard output and error
  // are joined one after the other, so the text does not show how lines of the two streams
  // followed each other.
  const test_support::ProgramResult r =
      test_support::run_program(kGdb, {"-batch", "-nx", image, "-ex", "target extended-remote :" + port, "-x", file.string()});
  return r.out + r.err;
}

// One frame of motor speed 42 km/h at 3 s (value table entry 87), and the drive page.
std::string one_frame(const fs::path& dir) {
  const fs::path log = dir / "speed.log";
  // The data byte 2A is 42 in decimal, the value the tests look for; 160 is the identifier in hex
  // that ResponseMessage.StdId shows.
  write_file(log, "(1700000000.000000) can0 160#2A00\n");
  return log.string();
}

// Tests that need gdb skip themselves without it. The port test at the end does not ask, as it
// runs only the simulator.
bool have_gdb() { return fs::exists(kGdb); }

TEST(GdbServer, BreaksInTheCanReceiveHandlerAndReadsTheFramesValueThere) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
  const fs::path dir = work_dir("break");
  Server server(dir, {"--can", one_frame(dir), "--until", "3.5"});
  // An empty port means that the server did not announce one within 200 tries of 20 ms, about 4 s.
  // There is nothing to connect to then, so the test ends here with the simulator's error output.
  ASSERT_FALSE(server.port().empty()) << server.err();
  // The second breakpoint is set only once the handler has been entered, so it catches the call
  // made for this frame. finish lets set_can_value return, so the table entry is stored before it
  // is printed, and the backtrace then starts in its caller. Without the delete, a later hit could
  // stop the final continue before the program's end.
  const std::string out = run_gdb(dir, server.port(),
                                  "break USB_LP_CAN1_RX0_IRQHandler\n"
                                  "continue\n"
                                  "break set_can_value\n"
                                  "continue\n"
                                  "print/x ResponseMessage.StdId\n"
                                  "finish\n"
                                  "print tbl_can_values[87]\n"
                                  "bt\n"
                                  "delete\n"
                                  "continue\n");
  EXPECT_NE(out.find("Breakpoint 1, USB_LP_CAN1_RX0_IRQHandler"), std::string::npos) << out;
  EXPECT_NE(out.find("= 0x160"), std::string::npos) << out;
  EXPECT_NE(out.find("= 42"), std::string::npos) << out;
  // The backtrace leads from the decoder through the handler into the interrupted main.
  EXPECT_TRUE(test_support::Pattern("#[0-9]+ .*new_can_message[^\n]*\n#[0-9]+ .*USB_LP_CAN1_RX0_IRQHandler").search(out).has_value()) << out;
  // This is the line gdb prints for an exception frame; it shows that the unwinding got past the
  // handler into the interrupted code.
  EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  // gdb has ended by now, and the simulator must end by itself with status 0. If an earlier
  // assertion leaves the test, the Server's destructor kills the process instead.
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(GdbServer, WatchpointOnAValueTableEntryStopsAtTheWriteWithOldAndNewValue) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("watch");
  Server server(dir, {"--can", one_frame(dir), "--until", "3.5"});
  ASSERT_FALSE(server.port().empty()) << server.err();
  // monitor time is asked while the target is halted at the write, so the time it prints is that
  // of the stop. The watchpoint is deleted before the last continue, so later writes to the entry
  // do not stop the run again.
  const std::string out = run_gdb(dir, server.port(),
                                  "watch tbl_can_values[87]\n"
                                  "continue\n"
                                  "bt 1\n"
                                  "monitor time\n"
                                  "delete\n"
                                  "continue\n");
  EXPECT_NE(out.find("Old value = 0\nNew value = 42"), std::string::npos) << out;
  // Either function may be the innermost frame at the stop, but its source must be holder.cpp.
  EXPECT_TRUE(test_support::Pattern("#0 +(set_can_value|new_can_message) .*holder\\.cpp").search(out).has_value()) << out;
  // The frame is on the bus at 3 s: the stop comes after it, well before the end.
  const auto stop = test_support::Pattern("time ([0-9]+) ns").search(out);
  ASSERT_TRUE(stop.has_value()) << out;
  // Times are in nanoseconds: the stop must fall between 3.0 s and 3.1 s of simulated time, a
  // window of 100 ms after the frame.
  EXPECT_GT(std::stoull((*stop)[1]), 3000000000ull);
  EXPECT_LT(std::stoull((*stop)[1]), 3100000000ull);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(GdbServer, StepiRunsOneInstructionAndLeavesAPendingInterruptForContinue) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("stepi");
  Server server(dir, {"--until", "2.5"});
  ASSERT_FALSE(server.port().empty()) << server.err();
  // Halted in the idle loop after start-up with the timer's interrupt made pending (ISPR, written
  // as the core would write it, read back without side effects): a stepi stays in the idle loop.
  const std::string out = run_gdb(dir, server.port(),
                                  "break main.cpp:31\n"
                                  "continue\n"
                                  "set *(unsigned*)0xE000E200 = 0x10000000\n"
                                  "printf \"pending %x\\n\", *(unsigned*)0xE000E200\n"
                                  "monitor time\n"
                                  "stepi\n"
                                  "monitor time\n"
                                  "printf \"after pc %x ipsr %x\\n\", $pc, $xpsr & 0x1ff\n"
                                  "printf \"still pending %x\\n\", *(unsigned*)0xE000E200\n"
                                  "delete\n"
                                  "break TIM2_IRQHandler\n"
                                  "continue\n"
                                  "delete\n"
                                  "continue\n");
  // The script prints "still pending" too, but later, so the first match is the value read
  // straight after the write and before the stepi.
  const auto pending_bits = test_support::Pattern("pending ([0-9a-f]+)").search(out);
  ASSERT_TRUE(pending_bits.has_value()) << out;
  const unsigned long pending = std::stoul((*pending_bits)[1], nullptr, 16);
  // 0x10000000, the value the script writes, is bit 28.
  EXPECT_NE(pending & (1ul << 28), 0u) << out;  // TIM2
  // Pairs of nanoseconds and instruction count, one for the monitor time before the stepi and one
  // for that after it.
  std::vector<std::pair<unsigned long long, unsigned long long>> times;
  for (const auto& groups : test_support::Pattern("time ([0-9]+) ns, ([0-9]+) instructions").search_all(out)) {
    times.emplace_back(std::stoull(groups[1]), std::stoull(groups[2]));
  }
  // Must hold before times[1] is used below.
  ASSERT_EQ(times.size(), 2u) << out;
  // Exactly one instruction: entering the pending handler or running on for a whole block would
  // show up in this count.
  EXPECT_EQ(times[1].second - times[0].second, 1u) << out;
  // One cycle at 72 MHz: 13.9 ns.
  EXPECT_GE(times[1].first - times[0].first, 13u) << out;
  EXPECT_LE(times[1].first - times[0].first, 14u) << out;
  // The script masks xPSR with 0x1ff, which leaves the number of the active exception; 0 means
  // that there is none.
  EXPECT_NE(out.find("ipsr 0\n"), std::string::npos) << out;  // still thread mode
  EXPECT_NE(out.find("still pending 10000000"), std::string::npos) << out;
  // The interrupt left pending over the stepi is taken once continue runs. gdb does not reuse the
  // number of the deleted breakpoint, so this one is 2.
  EXPECT_NE(out.find("Breakpoint 2, TIM2_IRQHandler"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// gdb is started by hand here instead of through run_gdb, because the test needs its process id to
// send it a signal while the target is running.
TEST(GdbServer, InterruptDuringContinueStopsWithinASecond) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("interrupt");
  // 100000 s of simulated time, so that the run does not reach its end before the interrupt
  // arrives.
  Server server(dir, {"--can", std::string(VELMORA_SOURCE_DIR) + "/scenarios/drive.log", "--until", "100000"});
  ASSERT_FALSE(server.port().empty()) << server.err();
  // gdb gets to monitor time only after continue has stopped, so its output marks the moment of
  // the stop. kill then ends the session.
  write_file(dir / "script.gdb", "continue\nmonitor time\nkill\n");
  std::fflush(nullptr);
  const fs::path out_file = dir / "gdb.out";
  const pid_t gdb = fork();
  if (gdb == 0) {
    std::FILE* o = std::fopen(out_file.c_str(), "w");
    if (o == nullptr) _exit(127);
    // Both streams share one open file and so one file position: neither overwrites the other.
    dup2(fileno(o), 1);
    dup2(fileno(o), 2);
    execl(kGdb.c_str(), kGdb.c_str(), "-batch", "-nx", kImage.c_str(), "-ex",
          ("target extended-remote :" + server.port()).c_str(), "-x", (dir / "script.gdb").c_str(), nullptr);
    // Reached only if gdb could not be started. _exit leaves at once, so the child does not go on
    // running the test program as a second copy.
    _exit(127);
  }
  // Running: the drive takes far longer than this.
  for (int i = 0; i < 100 && read_file(out_file).find("Continuing.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // gdb's message only shows that the command was given; the pause gives the target time to be
  // well into its run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken before the signal is sent, so the measured time covers the whole way from signal to
  // output.
  const auto sent = std::chrono::steady_clock::now();
  kill(gdb, SIGINT);
  std::string out;
  for (;;) {
    out = read_file(out_file);
    if (out.find("time ") != std::string::npos) break;
    // The 10 s only keep a stop that never comes from hanging the test. The actual demand, under
    // one second, is checked below.
    ASSERT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  int status = 0;
  // Waits for gdb to finish its script, whose last command is the kill, before the simulator's end
  // is awaited.
  waitpid(gdb, &status, 0);
  EXPECT_LT(waited, 1.0) << out;
  // gdb names the signal in its stop message, so the halt came from the interrupt and not from
  // some other event.
  EXPECT_NE(out.find("SIGINT"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.err();  // killed: the run ends, outputs written
}


TEST(GdbServer, ResetAfterDebuggingRunsLikeARunWithoutGdb) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("reset");
  const std::vector<std::string> scenario = {"--can", std::string(VELMORA_SOURCE_DIR) + "/scenarios/drive.log", "--until", "6"};
  // The reference run comes first and writes to dir/plain. The debugged run gets the same scenario
  // but writes to dir/debugged, so neither overwrites the other.
  ASSERT_EQ(run_without_gdb(dir, scenario), 0);

  Server server(dir, debugged_run(dir, scenario));
  ASSERT_FALSE(server.port().empty()) << server.err();
  // Debugged, changed (a register and RAM written), then the board reset and run to its end.
  const std::string out = run_gdb(dir, server.port(),
                                  "break USB_LP_CAN1_RX0_IRQHandler\n"
                                  "continue\n"
                                  "set var tbl_can_values[87] = 999\n"
                                  "set $r4 = 1234\n"
                                  "next\n"
                                  "monitor reset\n"
                                  "monitor time\n"
                                  "delete\n"
                                  "continue\n");
  // Time and instruction count both start again from zero, so the reset rewinds the clock as well
  // as the processor.
  EXPECT_NE(out.find("time 0 ns, 0 instructions"), std::string::npos) << out;
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.err();
  // The whole files must be equal. The 999 in the table, the changed r4 or any output left over
  // from before the reset would show up as a difference.
  EXPECT_EQ(trace_and_log(dir / "debugged"), trace_and_log(dir / "plain"));
}

TEST(GdbServer, LoadOfASecondImageThenResetRunsIt) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("load");
  // The second image: the same firmware with the drive page's title changed in its data.
  std::string elf = read_file(kImage);
  // The length of 6 takes in the terminating zero, so only a string that ends in TACHO matches,
  // not one that goes on after it.
  const std::size_t at = elf.find(std::string("TACHO\0", 6));
  ASSERT_NE(at, std::string::npos);
  // Changes the fifth letter, 'O', in place. The file keeps its size, so no offset or address in
  // it moves.
  elf[at + 4] = 'X';
  write_file(dir / "second.elf", elf);

  Server server(dir, {"--until", "2.5", "--out", (dir / "out").string()});
  ASSERT_FALSE(server.port().empty()) << server.err();
  // The load replaces the image while the target is halted at the start; the reset then makes the
  // core begin with the new contents.
  const std::string out = run_gdb(dir, server.port(),
                                  "load " + (dir / "second.elf").string() + "\n"
                                  "monitor reset\n"
                                  "continue\n");
  // gdb prints this line at the end of a load.
  EXPECT_NE(out.find("Transfer rate"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.err();
  const std::string log = read_file(dir / "out" / "i2c.log");
  // The title is looked for as the bytes sent to the display: 54 41 43 48 is TACH and the fifth
  // byte tells the images apart, 58 for 'X' and 4f for 'O'.
  EXPECT_NE(log.find("54 41 43 48 58"), std::string::npos) << "the second image's title, TACHX";
  EXPECT_EQ(log.find("54 41 43 48 4f"), std::string::npos) << "the first image's title, TACHO";
}

TEST(GdbServer, RunInterruptedByTheDebuggerGivesTheSameTraceAndI2cLog) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("determinism");
  // Besides the recorded drive, the scenario has button presses and a display fault at fixed
  // times, so a debugger stop that shifted simulated time could move them against the rest of the
  // run.
  const std::vector<std::string> scenario = {"--can",   std::string(VELMORA_SOURCE_DIR) + "/scenarios/drive.log",
                                             "--press", "4.2",
                                             "--press", "6.5:0.3",
                                             "--display-fault", "5.0:refuse:2",
                                             "--until", "8"};
  ASSERT_EQ(run_without_gdb(dir, scenario), 0);

  Server server(dir, debugged_run(dir, scenario));
  ASSERT_FALSE(server.port().empty()) << server.err();
  // Breakpoints in thread mode and in both handlers, steps over lines and single
  // instructions, a watchpoint, reads of peripheral registers, then on to the end.
  const std::string out = run_gdb(dir, server.port(),
                                  "break DISPLAY_Configuration\n"
                                  "continue\n"
                                  "next\n"
                                  "stepi\n"
                                  "stepi\n"
                                  "x/8wx 0x40005400\n"
                                  "x/4wx 0x40013800\n"
                                  "delete\n"
                                  "break USB_LP_CAN1_RX0_IRQHandler\n"
                                  "continue\n"
                                  "next\n"
                                  "next\n"
                                  "stepi\n"
                                  "x/8wx 0x40006400\n"
                                  "continue\n"
                                  "delete\n"
                                  "watch tbl_can_values[87]\n"
                                  "continue\n"
                                  "continue\n"
                                  "delete\n"
                                  "break TIM2_IRQHandler\n"
                                  "continue\n"
                                  "stepi\n"
                                  "next\n"
                                  "delete\n"
                                  "tbreak set_can_value\n"
                                  "continue\n"
                                  "finish\n"
                                  "continue\n");
  // The script must have got through to its last continue; otherwise the comparison below would be
  // made with a run cut short.
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  // Shows that the watchpoint really fired, so the equal outputs below come from a run that was in
  // fact interrupted there.
  EXPECT_NE(out.find("Old value"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.err();
  // Both files are compared byte for byte, so stops, steps and register reads may leave no trace
  // in either.
  EXPECT_EQ(trace_and_log(dir / "debugged"), trace_and_log(dir / "plain"));
}

// The timer handler's first block runs movs, mov.w and the push before its call; a breakpoint
// on the push is inside that block. The carrier's own core runs the blocks around it, the
// emulator the block that holds it: each stop is on the push with the two instructions before it
// done, and the run goes on as if never stopped.
TEST(GdbServer, BreakpointInsideABlockStopsThereEachTimeAndLeavesTheRunAsWithoutGdb) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
  const fs::path dir = work_dir("inside");
  const std::vector<std::string> scenario = {"--can", std::string(VELMORA_SOURCE_DIR) + "/scenarios/drive.log",
                                             "--press", "2.6", "--until", "4"};
  ASSERT_EQ(run_without_gdb(dir, scenario), 0);

  Server server(dir, debugged_run(dir, scenario));
  ASSERT_FALSE(server.port().empty()) << server.err();
  // Used after each continue to print the stop's address and the two registers. The backslashes
  // are doubled so that gdb, not C++, turns \n into a line end.
  const std::string show = "printf \"at %x r0 %x r1 %x\\n\", $pc, $r0, $r1\n";
  // The cast to char* makes the + 6 count bytes: two for movs and four for mov.w, which leads to
  // the push.
  const std::string out = run_gdb(dir, server.port(),
                                  "x/3i TIM2_IRQHandler\n"
                                  "break *((char*)&TIM2_IRQHandler + 6)\n"
                                  "continue\n" + show + "continue\n" + show + "continue\n" + show +
                                  "info breakpoints\n"
                                  "delete\n"
                                  "continue\n");
  // If the handler were compiled differently, the offset of 6 would point at something else, so
  // the test ends here rather than misjudge the stops.
  ASSERT_NE(out.find("push\t{r3, r4, r5, lr}"), std::string::npos) << out;  // the image as described
  const auto breakpoint = test_support::Pattern("Breakpoint 1 at 0x([0-9a-f]+)").search(out);
  ASSERT_TRUE(breakpoint.has_value()) << out;
  // The address comes from gdb's own report of the breakpoint. The values in r0 and r1 are those
  // left by the two instructions before the push, so a stop too early would not match.
  const std::string at = "at " + (*breakpoint)[1] + " r0 40000000 r1 1\n";
  std::size_t stops = 0;
  // Searching on from p + 1 finds each further stop; when none is left, find returns npos and ends
  // the loop.
  for (std::size_t p = out.find(at); p != std::string::npos; p = out.find(at, p + 1)) ++stops;
  EXPECT_EQ(stops, 3u) << out;
  // gdb's own count must agree: three hits, with no extra one that the printed lines would not
  // show.
  EXPECT_NE(out.find("already hit 3 times"), std::string::npos) << out;
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(trace_and_log(dir / "debugged"), trace_and_log(dir / "plain"));
}

TEST(GdbServer, PortInUseEndsTheProgramBeforeTheRun) {
  const fs::path dir = work_dir("port");
  // No debugger connects to this server, so it goes on waiting and holds its port while the second
  // program tries to take it. Its destructor ends it.
  Server first(dir, {"--until", "1"});
  ASSERT_FALSE(first.port().empty()) << first.err();
  const test_support::ProgramResult r =
      test_support::run_program(kSim, {"--image", kImage, "--gdb", first.port(), "--until", "1"});
  // The program has to end by itself with status 1; were it to wait for a debugger instead, this
  // call would not return.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + first.port()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  // This address is from a range reserved for documentation, so no interface of the machine should
  // have it. Port 0 asks for any free port, which leaves the address as the only cause of the
  // failure.
  const test_support::ProgramResult bad =
      test_support::run_program(kSim, {"--image", kImage, "--gdb", "192.0.2.1:0", "--until", "1"});
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.err.find("cannot listen on 192.0.2.1:0"), std::string::npos) << bad.err;
}

}  // namespace
