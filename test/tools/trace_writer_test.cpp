// Text forms of traced frames: candump lines, the ASC log and the table of quantities.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/frame_writers.h"

namespace {

using tools::TextBuffer;
using tools::TraceFrame;
using tools::TraceRecord;

// The length is the number of bytes given. The copy loop has no bound of its own, so a caller must
// not pass more bytes than `f.data` holds; the frames here have at most eight.
TraceFrame make_frame(std::uint16_t id, const std::vector<std::uint8_t>& data) {
  TraceFrame f;
  f.id = id;
  f.length = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
  return f;
}

// A record pairs a frame with its offset. The time is not part of it: each writer takes that as a
// separate argument of frame(). The table tests pass offsets, the others leave 0.
TraceRecord at(const TraceFrame& frame, std::uint64_t offset = 0) {
  TraceRecord r;
  r.frame = frame;
  r.offset = offset;
  return r;
}

// Splits at newlines. std::getline drops the newline and gives no empty last line for text that
// ends in one, so the expected lists need no closing "".
std::vector<std::string> lines_of(std::string_view view) {
  const std::string text(view);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CandumpWriter, LinesHaveTenDigitSecondsSixDigitFractionsAndUpperCaseHex) {
  struct Case {
    TraceFrame frame;
    std::uint64_t time_us;
    const char* iface;
    const char* line;
  };
  // Times are in microseconds: 12'345'678 is 12 s and 345678 us, the seconds padded to ten digits.
  // The third case leaves 100 us over, which must print as .000100 with its leading zeros.
  const std::vector<Case> cases = {
      {make_frame(0x160, {0x2A, 0x00}), 12'345'678, "can0", "(0000000012.345678) can0 160#2A00\n"},
      {make_frame(0x7FF, {}), 0, "can0", "(0000000000.000000) can0 7FF#\n"},
      {make_frame(0x00A, {0xab, 0xcd, 0x0d, 0x0a}), 1'700'000'000'000'100, "vcan1",
       "(1700000000.000100) vcan1 00A#ABCD0D0A\n"},
      {make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}), 999'999, "can0",
       "(0000000000.999999) can0 030#E80D740E000F8C0A\n"},
  };
  for (const Case& c : cases) {
    // The interface name is fixed when the writer is made, so each case gets its own. The expected
    // text is the frame's line alone, so end() must add nothing to it.
    tools::CandumpWriter writer(c.iface);
    TextBuffer out;
    writer.frame(at(c.frame), c.time_us, out);
    writer.end(out);
    EXPECT_EQ(c.line, out.view());
  }
}

// Every byte value at every data position and every length, against the plain rendering.
TEST(CandumpWriter, DataIsEveryByteInTwoUpperCaseHexDigits) {
  // One writer and one buffer take all 256 * 9 = 2304 frames, so this also checks that each line
  // is appended behind the earlier ones.
  tools::CandumpWriter writer;
  TextBuffer out;
  std::string expected;
  for (unsigned first = 0; first < 256; ++first) {
    for (std::size_t length = 0; length <= 8; ++length) {
      std::vector<std::uint8_t> data(length);
      // At a fixed position 37 * i is a constant, so while `first` runs from 0 to 255 the byte
      // there takes each value once, wrapping at 256: first = 255 and i = 1 give 292, stored as
      // 0x24.
      for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(first + 37 * i);
      writer.frame(at(make_frame(0x123, data)), 1'000'001, out);
      expected += "(0000000001.000001) can0 123#";
      for (const std::uint8_t b : data) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        expected += hex;
      }
      expected += "\n";
    }
  }
  // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them,
  // thousands of lines, on a failure. The message gives the position of the first difference
  // instead.
  EXPECT_TRUE(expected == out.view()) << "first difference at "
                                      << std::mismatch(expected.begin(), expected.end(), out.view().begin()).first -
                                             expected.begin();
}

TEST(AscWriter, LogHasTheHeaderATriggerBlockAndLinesCountedFromTheFirstFrame) {
  tools::AscWriter writer;
  TextBuffer out;
  const std::uint64_t t0 = 1'700'000'000'000'100;  // Tue Nov 14 22:13:20.000 2023 UTC
  // The first frame's time serves twice: the header shows it as a date, cut to milliseconds and on
  // a twelve-hour clock (22:13 becomes 10:13 PM), and the event lines count from it, so t0 +
  // 1'499'900 prints as 1.499900.
  writer.frame(at(make_frame(0x123, {0x11, 0x22, 0x33, 0x44})), t0, out);
  writer.frame(at(make_frame(0x7FF, {})), t0 + 1'499'900, out);
  writer.frame(at(make_frame(0x000, {1, 2, 3, 4, 5, 6, 7, 8})), t0 + 1'999'900, out);
  // Identifiers have no leading zeros in this format: 0x7F is "7F" and 0 is "0", padded behind so
  // that the next column stays in place. The time is 12345.999900 s, which fills its field to the
  // last character.
  writer.frame(at(make_frame(0x7F, {0xFF})), t0 + 12'345'999'900, out);
  writer.end(out);
  EXPECT_EQ(std::vector<std::string>({
                "date Tue Nov 14 10:13:20.000 PM 2023",
                "base hex  timestamps absolute",
                "internal events logged",
                "// version 9.0.0",
                "Begin Triggerblock Tue Nov 14 10:13:20.000 PM 2023",
                "   0.000000 Start of measurement",
                "   0.000000 1  123             Rx   d 4 11 22 33 44",
                "   1.499900 1  7FF             Rx   d 0",
                "   1.999900 1  0               Rx   d 8 01 02 03 04 05 06 07 08",
                "12345.999900 1  7F              Rx   d 1 FF",
                "End TriggerBlock",
            }),
            lines_of(out.view()));
}

TEST(AscWriter, LogWithoutFramesStillHasItsHeaderAndEnd) {
  // With no frame to take a start time from, the date comes from the constructor's argument, here
  // the epoch, and midnight must print as 12 AM. No frame() call has written the header, so end()
  // has to write it.
  tools::AscWriter writer(0);
  TextBuffer out;
  writer.end(out);
  EXPECT_EQ(std::vector<std::string>({"date Thu Jan 01 12:00:00.000 AM 1970", "base hex  timestamps absolute",
                                      "internal events logged", "// version 9.0.0",
                                      "Begin Triggerblock Thu Jan 01 12:00:00.000 AM 1970",
                                      "   0.000000 Start of measurement", "End TriggerBlock"}),
            lines_of(out.view()));
}

// Passes candump text through the external log2asc by way of temporary files and returns what it
// wrote. `status` gets the raw result of std::system, where 0 means the command ran and succeeded.
// The checks are EXPECT and not ASSERT because an ASSERT needs a function that returns void.
std::string run_log2asc(const std::string& candump, int* status) {
  char in_name[] = "/tmp/velmora_log2asc_in_XXXXXX";
  const int fd = mkstemp(in_name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(candump.size()), write(fd, candump.data(), candump.size()));
  close(fd);
  const std::string out_name = std::string(in_name) + ".asc";
  const std::string command = "log2asc -I " + std::string(in_name) + " -O " + out_name + " can0";
  *status = std::system(command.c_str());
  // The output must be read before the files are removed below. If log2asc made no file, the
  // returned text is empty and the caller's checks fail.
  std::ifstream in(out_name);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(in_name);
  std::remove(out_name.c_str());
  return text.str();
}

// log2asc from can-utils reads our candump log and writes the very event lines that our own
// ASC writer writes for the same frames.
TEST(CandumpWriter, LogIsReadByLog2ascIntoTheLinesOfOurAscWriter) {
  // The shell's `command -v` fails when the program is not on the path, and the test is then
  // skipped and not failed, since the tool is an outside one.
  if (std::system("command -v log2asc >/dev/null 2>&1") != 0) GTEST_SKIP() << "log2asc (can-utils) is not installed";
  // The fixed seed gives the same 200 frames on each run. The values are cut with % because the
  // standard fixes the numbers of mt19937 but not those of its distributions.
  std::mt19937 rng(3);
  tools::CandumpWriter candump;
  tools::AscWriter asc;
  TextBuffer candump_text;
  TextBuffer asc_text;
  std::uint64_t t = 1'700'000'000'000'000;
  for (int i = 0; i < 200; ++i) {
    TraceFrame f;
    // The remainders cover the 11-bit identifiers 0 to 0x7FF and, below, the lengths 0 to 8.
    f.id = static_cast<std::uint16_t>(rng() % 0x800);
    f.length = static_cast<std::uint8_t>(rng() % 9);
    for (std::size_t k = 0; k < f.length; ++k) f.data[k] = static_cast<std::uint8_t>(rng());
    // The step is 1 us to 3 s and never zero, so the times strictly rise, and the whole log spans
    // less than 600 s.
    t += 1 + rng() % 3'000'000;
    candump.frame(at(f), t, candump_text);
    asc.frame(at(f), t, asc_text);
  }
  asc.end(asc_text);
  int status = -1;
  const std::vector<std::string> converted = lines_of(run_log2asc(candump_text.str(), &status));
  ASSERT_EQ(0, status);
  std::vector<std::string> converted_events;
  for (const std::string& line : converted) {
    // Event lines start with a space, header and end lines do not. This holds because times below
    // 600 s need at most three of the four places before the decimal point.
    if (!line.empty() && line[0] == ' ') converted_events.push_back(line);
  }
  std::vector<std::string> our_events;
  for (const std::string& line : lines_of(asc_text.view())) {
    // A leading space would not do as the test here: our log also has the indented "Start of
    // measurement" line, which is no frame.
    if (line.find(" Rx ") != std::string::npos) our_events.push_back(line);
  }
  // The count is checked on its own so that two empty lists, which compare equal, cannot pass.
  EXPECT_EQ(200u, converted_events.size());
  EXPECT_EQ(our_events, converted_events);
}

TEST(TableWriter, QuantitiesAreDecodedFromTheWordsTheInstrumentStores) {
  struct Case {
    TraceFrame frame;
    const char* quantities;
  };
  // Words are stored low byte first: E8 0D is 0x0DE8 = 3560, shown as 3.560 V, and 9C FF is 0xFF9C
  // = -100 as a signed word, shown as -1.00 A. Words beyond the frame's length count as 0. Bypass
  // bits are read from bit 0 upwards: 0x25 is 100101 in binary, so the first, third and sixth
  // cells are 1; the top two bits of 0xDE are not shown. Identifiers without quantities give "-".
  const std::vector<Case> cases = {
      {make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}),
       "CellVoltage01=3.560 V CellVoltage02=3.700 V CellVoltage03=3.840 V CellVoltage04=2.700 V"},
      {make_frame(0x042, {0xFF, 0xFF, 0x00, 0x80}),
       "CellVoltage21=-0.001 V CellVoltage22=-32.768 V CellVoltage23=0.000 V CellVoltage24=0.000 V"},
      // Words 2 and 3 of a current message are ignored.
      {make_frame(0x050, {0x9C, 0xFF, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD}), "Current1=-1.00 A CurrentLow1=4660"},
      {make_frame(0x060, {0x98, 0x3A}), "Current2=150.00 A CurrentLow2=0"},
      {make_frame(0x070, {0x01, 0x02, 0x03}), "CurrentCenter=513"},
      {make_frame(0x092, {0xF6, 0xFF, 0xFA, 0x00, 0x05, 0x00}),
       "Temperature21=-1.0 degC Temperature22=25.0 degC Temperature23=0.5 degC Temperature24=0.0 degC"},
      {make_frame(0x100, {0xFB, 0xFF, 0x10, 0x00}), "Temperature25=-0.5 degC"},
      {make_frame(0x110, {0x25, 0xFF}),
       "BypassCell01=1 BypassCell02=0 BypassCell03=1 BypassCell04=0 BypassCell05=0 BypassCell06=1"},
      {make_frame(0x120, {0xDE}),
       "BypassCell13=0 BypassCell14=1 BypassCell15=1 BypassCell16=1 BypassCell17=1 BypassCell18=0"},
      {make_frame(0x000, {0x00, 0x01}), "SwitchState=256 (closed)"},
      {make_frame(0x000, {}), "SwitchState=0 (open)"},
      // Word 3 of an error or warning message is ignored.
      {make_frame(0x011, {0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00, 0xFF, 0xFF}),
       "ErrorSet2Word1=0x1234 ErrorSet2Word2=0xABCD ErrorSet2Word3=0x0000"},
      {make_frame(0x020, {0x01}), "WarningSet1Word1=0x0001 WarningSet1Word2=0x0000 WarningSet1Word3=0x0000"},
      {make_frame(0x145, {1, 0, 2, 0, 3, 0, 0xFF, 0xFF}),
       "FanSpeed13=1 FanSpeed14=2 FanSpeed15=3 FanSpeed16=65535"},
      {make_frame(0x150, {0x10, 0x27}), "Egas=10000"},
      {make_frame(0x160, {0xFF, 0xFF}), "MotorSpeed=65535 km/h"},
      {make_frame(0x170, {0x2A, 0x00, 0x01}), "Speed=42"},
      {make_frame(0x033, {1, 2}), "-"},
      {make_frame(0x131, {1, 2}), "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.quantities, tools::decode_quantities(c.frame)) << std::hex << c.frame.id;
  }
}

TEST(TableWriter, EachFrameIsOneLineWithItsOffsetUnderAColumnHeader) {
  tools::TableWriter writer;
  TextBuffer out;
  // The column header comes once, ahead of the first frame, and not again for the next two. The
  // time 1'128 us prints as 0.001128.
  writer.frame(at(make_frame(0x160, {0x2A, 0x00}), 13), 1'128, out);
  writer.frame(at(make_frame(0x7FF, {}), 12'345'678'901), 1'700'000'000'500'000, out);
  // This offset is lower than the one before it: the writer prints what it is given and asks for
  // no order. The frame before has an eleven-digit offset, which pushes the rest of its line one
  // place to the right.
  writer.frame(at(make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}), 0), 1'700'000'000'500'001, out);
  EXPECT_EQ(std::vector<std::string>({
                "              time      offset  id  len  data                     quantities",
                "          0.001128          13  160   2  2A 00                    MotorSpeed=42 km/h",
                " 1700000000.500000  12345678901  7FF   0                           -",
                " 1700000000.500001           0  030   8  E8 0D 74 0E 00 0F 8C 0A  CellVoltage01=3.560 V "
                "CellVoltage02=3.700 V CellVoltage03=3.840 V CellVoltage04=2.700 V",
            }),
            lines_of(out.view()));
}

// Each quantity's value for every 16-bit word, against the plain decimal rendering: signed
// values with their decimal point moved left, unsigned ones as they are.
TEST(TableWriter, QuantityValuesAreRightForEveryWord) {
  struct Case {
    std::uint16_t id;
    const char* name;
    int decimals;  // 1 to 3; -1: unsigned
    const char* rest;  // what follows the value
  };
  const Case cases[] = {
      {0x030, "CellVoltage01", 3, " V CellVoltage02=0.000 V CellVoltage03=0.000 V CellVoltage04=0.000 V"},
      {0x060, "Current2", 2, " A CurrentLow2=0"},
      {0x100, "Temperature25", 1, " degC"},
      {0x160, "MotorSpeed", -1, " km/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int wrong = 0;
    // Stops after five wrong words, so that a fault in the decoding does not print up to 65536
    // failures.
    for (unsigned word = 0; word <= 0xFFFF && wrong < 5; ++word) {
      char value[64];
      if (c.decimals < 0) {
        std::snprintf(value, sizeof value, "%u", word);
      } else {
        // Held as an int so that it can be negated: the lowest word is -32768, and 32768 does not
        // fit in 16 bits.
        const int v = static_cast<std::int16_t>(word);
        const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
        unsigned scale = 1;
        for (int i = 0; i < c.decimals; ++i) scale *= 10;
        // The sign is printed apart from the digits, as the whole part may be zero: -5 with one
        // decimal has magnitude 5 and scale 10, giving "-", 0 and 5, so "-0.5". The mask leaves
        // the decimals 1 to 3 as they are.
        std::snprintf(value, sizeof value, "%s%u.%0*u", v < 0 ? "-" : "", magnitude / scale, c.decimals & 3,
                      magnitude % scale);
      }
      const std::string expected = std::string(c.name) + "=" + value + c.rest;
      // Just two bytes are sent, low byte first, so the other quantities of the message read as
      // zero, which is what `rest` holds.
      const std::string got =
          tools::decode_quantities(make_frame(c.id, {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)}));
      if (got != expected) {
        ++wrong;
        ADD_FAILURE() << "word " << word << ": " << got << " instead of " << expected;
      }
    }
  }
}

// The offset column is ten characters wide, right-aligned, and wider for larger offsets; the
// time's seconds are eleven wide and wider.
TEST(TableWriter, OffsetsAndTimesAreRightAlignedAtEveryNumberOfDigits) {
  // Many of these sit on both sides of a change in the number of digits, such as 99 and 100. The
  // last is the largest 64-bit value, twenty digits in a column of ten.
  const std::uint64_t offsets[] = {0,          9,           10,          99,          100,
                                   12'345,     99'999'999,  100'000'000, 123'456'789, 999'999'999,
                                   1'000'000'000, 9'999'999'999, 10'000'000'000, 18'446'744'073'709'551'615u};
  // The last two have eleven and twelve digits, either side of the column's width. Times a
  // million, the largest is 10^17, which still fits in 64 bits.
  const std::uint64_t seconds[] = {0, 9, 10, 1'700'000'000, 99'999'999'999, 100'000'000'000};
  for (const std::uint64_t s : seconds) {
    // A new writer for each time, as the expected text starts with the column header again.
    tools::TableWriter writer;
    TextBuffer out;
    std::string expected = "              time      offset  id  len  data                     quantities\n";
    for (const std::uint64_t offset : offsets) {
      writer.frame(at(make_frame(0x7FF, {}), offset), s * 1'000'000 + 42, out);
      char line[128];
      // The widths in the format are minimums, so longer numbers are printed whole and move the
      // rest of the line, as the writer must do.
      std::snprintf(line, sizeof line, "%11llu.000042  %10llu  7FF   0                           -\n",
                    static_cast<unsigned long long>(s), static_cast<unsigned long long>(offset));
      expected += line;
    }
    EXPECT_EQ(expected, out.view()) << s;
  }
}

}  // namespace
