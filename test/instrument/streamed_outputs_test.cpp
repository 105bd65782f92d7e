// The outputs as the instrument hands them on while the run goes (what velmora-sim writes to its
// files, keeping none) against the outputs a run keeps for the accessors: the same trace bytes,
// I2C log lines, pictures and counts, on the host build and on the image, with and without
// display troubles; and the run that keeps nothing holds none of it at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/host/child_run.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"

namespace {

using sim::seconds;

// A picture as "name time checksum".
std::string picture_line(const sim::Picture& p) {
  std::uint64_t sum = 1469598103934665603ull;  // FNV-1a over the pixels
  for (std::uint8_t b : p.image.bytes()) sum = (sum ^ b) * 1099511628211ull;
  return p.name + " " + std::to_string(p.time) + " " + std::to_string(sum) + "\n";
}

// What the instrument hands on, collected as the program's files would have it.
struct Collected {
  std::string trace, i2c;
  std::vector<std::string> pictures;
};

// The pictures by name (the lists keep page pictures apart from snapshots).
std::string sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// The three outputs and the counts of a run, as text, with what the run held at its end.
struct Outcome {
  std::string outputs;  // handed on as they came, or from the accessors of a run that kept them
  std::string summary;
  std::string left;
};

constexpr char kSeparator = '\x1e';

std::string outcome_text(sim::Instrument& instrument, Collected& c, bool keep) {
  instrument.finish();
  const sim::RunSummary s = instrument.summary();
  std::ostringstream out;
  if (!keep) {
    c.pictures.push_back(picture_line(*instrument.final_picture()));
    out << "trace\n" << c.trace << "\ni2c\n" << c.i2c << "pictures\n" << sorted(c.pictures);
  } else {
    const std::vector<std::uint8_t> trace = instrument.trace();
    out << "trace\n" << std::string(trace.begin(), trace.end()) << "\ni2c\n";
    instrument.write_i2c_log(out);
    std::vector<std::string> pictures;
    for (const sim::Picture& p : instrument.page_pictures()) pictures.push_back(picture_line(p));
    for (const sim::Picture& p : instrument.snapshots()) pictures.push_back(picture_line(p));
    pictures.push_back(picture_line(*instrument.final_picture()));
    out << "pictures\n" << sorted(pictures);
  }
  out << kSeparator << s.frames_traced << ' ' << s.frames_decoded << ' ' << s.trace_bytes << ' ' << s.display_exchanges << ' '
      << s.display_accepted << ' ' << s.display_repeats << ' ' << s.display_timeouts << ' ' << s.display_max_attempts << ' '
      << s.display_in_transport << ' ' << s.display_in_transport_expected << ' ' << s.key_presses << ' ' << s.page_switches
      << kSeparator << instrument.board().serial().size() << " serial bytes, " << instrument.exchanges().size()
      << " exchanges, " << instrument.link().attempts().size() << " attempts, "
      << instrument.page_pictures().size() + instrument.snapshots().size() << " pictures";
  return out.str();
}

Outcome parse(const std::string& text) {
  Outcome o;
  std::string* parts[] = {&o.outputs, &o.summary, &o.left};
  std::size_t from = 0;
  for (std::string* part : parts) {
    const std::size_t end = text.find(kSeparator, from);
    *part = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? text.size() : end + 1;
  }
  return o;
}

Outcome run(const sim::Scenario& s, bool image, bool keep) {
  auto text_of = [&s, keep](auto run_carrier) {
    sim::Instrument instrument(s);
    Collected collected;
    instrument.keep_history(keep);
    instrument.board().on_serial([&collected](const sim::SerialByte& b) { collected.trace += static_cast<char>(b.value); });
    instrument.on_i2c_line([&collected](const std::string& line) { collected.i2c += line + "\n"; });
    instrument.on_picture([&collected](const sim::Picture& p) { collected.pictures.push_back(picture_line(p)); });
    run_carrier(instrument);
    return outcome_text(instrument, collected, keep);
  };
  if (image) {
    std::string error;
    return parse(text_of([&error](sim::Instrument& instrument) {
      auto carrier = sim::EmulatorCarrier::load(instrument.board(), VELMORA_IMAGE_PATH, error);
      if (!carrier) {
        ADD_FAILURE() << error;
        return;
      }
      carrier->run(instrument.end_time());
    }));
  }
  // The host build runs in a child process, where its statics start from zero.
  std::string failure;
  const std::optional<std::string> text = sim::run_in_child(
      [&text_of] {
        return text_of([](sim::Instrument& instrument) {
          sim::HostCarrier carrier(instrument.board());
          carrier.run_main(instrument.end_time());
        });
      },
      &failure);
  if (!text) {
    ADD_FAILURE() << failure;
    return {};
  }
  return parse(*text);
}

struct Case {
  const char* name;
  std::optional<sim::DisplayFault> fault;
  double until;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

sim::DisplayFault fault(sim::DisplayFaultKind kind, double at, double duration, unsigned frames = 1) {
  sim::DisplayFault f;
  f.at = seconds(at);
  f.kind = kind;
  f.duration = seconds(duration);
  f.frames = frames;
  return f;
}

// Two speed frames, a snapshot and (in a run that lasts) a press that switches the page, with a fault.
sim::Scenario scenario(const Case& c) {
  sim::Scenario s;
  sim::CanFrame speed;
  speed.id = 0x160;
  speed.dlc = 2;
  speed.data[0] = 42;
  s.frames.push_back({seconds(2.0), speed, 0});
  s.frames.push_back({seconds(2.3), speed, 0});
  s.snapshots.push_back(seconds(2.5));
  if (c.until > 3.0) s.presses.push_back({seconds(2.6), seconds(0.2)});
  if (c.fault) s.display_faults.push_back(*c.fault);
  s.until = seconds(c.until);
  const auto problem = s.finish();
  EXPECT_FALSE(problem) << *problem;
  return s;
}

class StreamedOutputs : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(StreamedOutputs, AreTheKeptOutputsAndTheRunThatKeepsNoneHoldsNone) {
  const auto& [c, image] = GetParam();
  const sim::Scenario s = scenario(c);
  const Outcome kept = run(s, image, true);
  const Outcome streamed = run(s, image, false);
  ASSERT_NE(kept.outputs.find("i2c\n1."), std::string::npos) << "the start-up drawing is in the log";
  EXPECT_EQ(streamed.outputs, kept.outputs);
  EXPECT_EQ(streamed.summary, kept.summary);
  // The link keeps its last exchange, which might still take its answer.
  EXPECT_EQ(streamed.left, "0 serial bytes, 1 exchanges, 0 attempts, 0 pictures");
}

using Kind = sim::DisplayFaultKind;

const Case kCases[] = {
    {"NoFault", std::nullopt, 3.5},
    {"Refusals", fault(Kind::refuse, 1.9, 0, 3), 3.5},
    {"NoAcknowledge", fault(Kind::ignore_address, 2.0, 0.2), 3.5},
    {"BusHeld", fault(Kind::hold_bus, 2.0, 0.2), 3.5},
    // The run ends while the firmware repeats a command: the last attempt still goes out.
    {"EndsRepeating", fault(Kind::ignore_address, 2.0, 10.0), 2.52},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamedOutputs, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "OnTheImage" : "OnTheHostBuild");
                         });

}  // namespace
