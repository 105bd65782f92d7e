// The serial trace of the virtual instrument read back with velmora-trace: the frames of the
// scenario come back, and the log velmora-trace writes drives velmora-sim again to the same
// trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario/candump.h"
#include "test/support/program.h"
#include "test/support/work_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;

const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";
const std::string kTrace = std::string(VELMORA_BINARY_DIR) + "/tools/velmora-trace";

using test_support::read_file;

class TraceRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora_roundtrip_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Writes a candump log of `frames` (candump frame strings), 100 ms apart.
std::string candump_log(const std::vector<std::string>& frames) {
  std::ostringstream log;
  int tenths = 0;
  for (const std::string& f : frames) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "(%d.%06d)", 1700000000 + tenths / 10, tenths % 10 * 100000);
    log << stamp << " can0 " << f << "\n";
    tenths++;
  }
  return log.str();
}

// Runs velmora-sim on `log` and returns its serial trace.
std::string instrument_trace(const fs::path& dir, const std::string& name, const std::string& log) {
  const fs::path log_file = dir / (name + ".log");
  std::ofstream(log_file) << log;
  const fs::path trace = dir / (name + ".bin");
  auto sim = run_program(kSim, {"--can", log_file.string(), "--trace", trace.string()});
  EXPECT_TRUE(sim.exited && sim.status == 0) << sim.err;
  return read_file(trace);
}

// velmora-trace's candump log of a trace.
std::string read_back(const fs::path& dir, const std::string& trace) {
  const fs::path file = dir / "read-back.bin";
  std::ofstream(file, std::ios::binary) << trace;
  auto r = run_program(kTrace, {"-f", "candump", file.string()});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return r.out;
}

TEST_F(TraceRoundTrip, TheScenariosFramesComeBackFromTheTrace) {
  // Standard data frames of every length 0..8, known and unknown identifiers, data bytes
  // that look like a record's end; 100 ms apart, so every frame is traced whatever it draws.
  const std::string log = candump_log({"160#2A00", "030#E80D740E000F8C0A", "7FF#", "050#B400", "123#0D0A0D",
                                       "000#0100", "110#3F00", "080#FA00F4012C01C800", "042#0D0A0D0A0D0A", "555#01",
                                       "170#112233", "135#0102030405", "7AB#0D0A0D0A0D0A0D"});
  const std::string output = read_back(dir_, instrument_trace(dir_, "scenario", log));

  const sim::CandumpLog original = sim::parse_candump(log, "scenario.log");
  const sim::CandumpLog recovered = sim::parse_candump(output, "velmora-trace output");
  ASSERT_FALSE(original.error.has_value());
  ASSERT_FALSE(recovered.error.has_value()) << recovered.error->to_string();
  ASSERT_EQ(recovered.records.size(), original.records.size()) << output;
  for (std::size_t i = 0; i < original.records.size(); i++) {
    EXPECT_EQ(recovered.records[i].frame, original.records[i].frame) << "frame " << i;
    EXPECT_EQ(recovered.records[i].interface, "can0");
  }
}

TEST_F(TraceRoundTrip, TheReadBackLogReplaysIntoTheInstrumentToTheSameTrace) {
  // velmora-trace stamps a file's records with their wire times, the densest spacing the
  // instrument could have received them at; frames that draw nothing keep up with it.
  const std::string log = candump_log({"130#0100020003000400", "7FF#", "010#0D0A0D0A0D0A", "555#01",
                                       "145#FFFF", "021#1122334455", "400#0D0A", "020#"});
  const std::string trace = instrument_trace(dir_, "first", log);
  const std::string replayed = instrument_trace(dir_, "replay", read_back(dir_, trace));
  EXPECT_FALSE(trace.empty());
  EXPECT_EQ(replayed, trace);
}

}  // namespace
