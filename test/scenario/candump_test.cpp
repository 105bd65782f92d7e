// The candump log reader: which lines give which frames, which are refused and where.
#include "sim/scenario/candump.h"
#include "test/support/can_frames.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using sim::CandumpLine;
using sim::CanFrame;
using sim::InputFault;
using sim::parse_candump_line;

using support::frame;

struct GoodLine {
  const char* text;
  std::uint64_t time_ns;
  const char* interface;
  CanFrame frame;
};

TEST(CandumpLine, AcceptedLinesGiveTheirFrames) {
  const GoodLine cases[] = {
      {"(1700000000.123456) can0 160#2A00", 1700000000123456000ull, "can0", frame(0x160, {0x2A, 0x00}, false, false, 2)},
      {"(0000000001.000000) can0 000#", 1000000000ull, "can0", frame(0x000, {}, false, false, 0)},
      {"(1.5) vcan1 7FF#1122334455667788", 1500000000ull, "vcan1",
       frame(0x7FF, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false, false, 8)},
      {"(1.000000001) can0 5a1#11.2233.44556677.88", 1000000001ull, "can0",
       frame(0x5A1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false, false, 8)},
      {"(2.000000) can0 1F334455#1122334455667788_B", 2000000000ull, "can0",
       frame(0x1F334455, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, true, false, 11)},
      {"(2.000000) can0 00000123#DEADBEEF", 2000000000ull, "can0", frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF}, true, false, 4)},
      {"(3.000000) can0 123#R", 3000000000ull, "can0", frame(0x123, {}, false, true, 0)},
      {"(3.000000) can0 7a1#r7", 3000000000ull, "can0", frame(0x7A1, {}, false, true, 7)},
      {"(3.000000) can0 333#R8_E", 3000000000ull, "can0", frame(0x333, {}, false, true, 14)},
      {"(3.000000) can0 00000123#R3", 3000000000ull, "can0", frame(0x123, {}, true, true, 3)},
      {"(4.000000) can0 12345678#DEADBEEF R", 4000000000ull, "can0",
       frame(0x12345678, {0xDE, 0xAD, 0xBE, 0xEF}, true, false, 4)},
      {"(4.000000) can0 050#0D0A T", 4000000000ull, "can0", frame(0x050, {0x0D, 0x0A}, false, false, 2)},
      {"  (5.000000)\tcan0   160#2A00  \r", 5000000000ull, "can0", frame(0x160, {0x2A, 0x00}, false, false, 2)},
      // The widest stamps and identifiers of each kind, mixed-case digits, a Windows ending.
      {"(9999999999.999999999) can0 1FFFFFFF#FF", 9999999999999999999ull, "can0",
       frame(0x1FFFFFFF, {0xFF}, true, false, 1)},
      {"(17999999999.5) can0 000#", 17999999999500000000ull, "can0", frame(0x000, {}, false, false, 0)},
      {"(1.5) can0 7ff#aBcD", 1500000000ull, "can0", frame(0x7FF, {0xAB, 0xCD}, false, false, 2)},
      {"(1.5) can0 1fffffff#00\r", 1500000000ull, "can0", frame(0x1FFFFFFF, {0x00}, true, false, 1)},
      // Fractions and names of seven, eight and nine characters; the printable ends of ASCII.
      {"(1.1234567) abcdefgh 123#", 1123456700ull, "abcdefgh", frame(0x123, {}, false, false, 0)},
      {"(12345678.12345678) !~can/x 123#01", 12345678123456780ull, "!~can/x", frame(0x123, {0x01}, false, false, 1)},
      {"(0.123456789) can.bus.0 123#0102030405", 123456789ull, "can.bus.0",
       frame(0x123, {1, 2, 3, 4, 5}, false, false, 5)},
  };
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.text);
    const CandumpLine line = parse_candump_line(c.text, 7);
    ASSERT_FALSE(line.error.has_value()) << line.error->to_string();
    ASSERT_TRUE(line.record.has_value());
    EXPECT_EQ(line.record->time_ns, c.time_ns);
    EXPECT_EQ(line.record->interface, c.interface);
    EXPECT_EQ(line.record->frame, c.frame);
    EXPECT_EQ(line.record->line, 7u);
  }
}

// A reader keeps one record for every line: each line leaves its own interface and frame in
// it, nothing of the line before.
TEST(CandumpLine, AReusedRecordHoldsOnlyTheLastLine) {
  const GoodLine lines[] = {
      {"(1.0) can0 123#1122334455667788", 1000000000ull, "can0",
       frame(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false, false, 8)},
      {"(1.1) can10 123#R2", 1100000000ull, "can10", frame(0x123, {}, false, true, 2)},
      {"(1.2) can1 00000123#AA", 1200000000ull, "can1", frame(0x123, {0xAA}, true, false, 1)},
      {"(1.3) can1 123#", 1300000000ull, "can1", frame(0x123, {}, false, false, 0)},
      {"(1.4)  can0 7FF#01", 1400000000ull, "can0", frame(0x7FF, {0x01}, false, false, 1)},
  };
  sim::CandumpRecord record;
  sim::InputError error;
  std::size_t number = 0;
  for (const GoodLine& c : lines) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(parse_candump_line(c.text, ++number, record, error), sim::LineKind::record);
    EXPECT_EQ(record.time_ns, c.time_ns);
    EXPECT_EQ(record.interface, c.interface);
    EXPECT_EQ(record.frame, c.frame);
    EXPECT_EQ(record.line, number);
  }
}

// Lines real logs hold that carry no frame for this bus: skipped by kind, never an error.
TEST(CandumpLine, LinesWithoutAFrameForThisBusAreSkippedByKind) {
  struct Case {
    const char* text;
    InputFault kind;
    std::size_t column;  // 0: not reported with a column
  };
  const Case cases[] = {
      {"", InputFault::blank, 0},
      {"   ", InputFault::blank, 0},
      {"\t\r", InputFault::blank, 0},
      {"# recorded on the test bench", InputFault::comment, 0},
      {"   # indented comment", InputFault::comment, 0},
      {"// exported by a bus tool", InputFault::comment, 0},
      {"(5.0) can0 123##1112233", InputFault::fd_frame, 16},
      {"(5.0) can0 123##3", InputFault::fd_frame, 16},
      {"(5.0) can0 1F334455##5112233445566778899AABBCCDDEEFF00", InputFault::fd_frame, 21},
      {"(5.0) can0 20000080#0000000000000000", InputFault::error_frame, 12},
      {"(5.0) can0 20000004#0004000000000000 R", InputFault::error_frame, 12},
      {"(5.0) can0 20000080#", InputFault::error_frame, 12},
      {"(5.0) can0 3FFFFFFF#00", InputFault::error_frame, 12},
      {"(5.0) can0 45123#81:00:12345678#11223344.556677", InputFault::xl_frame, 12},
      {"DROPCOUNT: dropped 3 CAN frame(s) on 'can0' socket (total drops 3)", InputFault::note, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CandumpLine line = parse_candump_line(c.text, 4);
    EXPECT_FALSE(line.record.has_value());
    EXPECT_FALSE(line.error.has_value()) << line.error->to_string();
    ASSERT_TRUE(line.skipped.has_value());
    EXPECT_EQ(*line.skipped, c.kind) << sim::input_fault_name(*line.skipped);
    if (c.column > 0) {
      sim::CandumpRecord record;
      sim::InputError error;
      ASSERT_EQ(sim::parse_candump_line(c.text, 4, record, error), sim::LineKind::skipped);
      EXPECT_EQ(error.column, c.column);
      EXPECT_EQ(error.line, 4u);
      EXPECT_FALSE(error.message.empty());
    }
  }
}

struct BadLine {
  const char* text;
  std::size_t column;
  const char* message_part;
};

TEST(CandumpLine, MalformedLinesAreRefusedWithTheColumnAndTheReason) {
  const BadLine cases[] = {
      {"hello", 1, "expected '('"},
      {"1700000000.123456 can0 160#2A00", 1, "expected '('"},
      {"(1700000000.12", 15, "line ends"},
      {"(1700000000.123456)", 20, "line ends where an interface name"},
      {"(1700000000.123456) can0", 25, "line ends where a frame"},
      {"(1700000000.123456) can0 ", 26, "line ends where a frame"},
      {"(1700000000.123456)can0 160#00", 20, "expected a space"},
      {"(.5) can0 160#00", 2, "seconds"},
      {"(5.) can0 160#00", 4, "fraction"},
      {"(5.1234567890) can0 160#00", 13, "more than 9 fraction digits"},
      {"(99999999999999999999.0) can0 160#00", 12, "too large"},
      {"(5,0) can0 160#00", 3, "expected '.'"},
      {"(5.0] can0 160#00", 5, "expected ')'"},
      {"(5.0) can0 160", 15, "line ends where '#'"},
      {"(5.0) can0 160 2A00", 15, "expected '#'"},
      {"(5.0) can0 #2A00", 12, "identifier must have 3"},
      {"(5.0) can0 16#2A00", 12, "identifier must have 3"},
      {"(5.0) can0 1600#2A00", 12, "identifier must have 3"},
      {"(5.0) can0 123456789#00", 20, "more than 8 hex digits"},
      {"(5.0) can0 800#00", 12, "standard identifier 800 is too large"},
      {"(5.0) can0 FFF#00", 12, "standard identifier FFF is too large"},
      {"(5.0) can0 5FFFFFFF#00", 12, "extended identifier 5FFFFFFF is too large"},
      {"(5.0) can0 12345#00", 12, "identifier must have 3"},
      {"(5.0) can0 1G0#00", 13, "bad hex digit 'G' in the identifier"},
      {"(5.0) can0 160#2G00", 17, "bad hex digit 'G' in the data"},
      {"(5.0) can0 160#X0", 16, "bad hex digit 'X' in the data"},
      {"(5.0) can0 160#2A0", 18, "only one hex digit"},
      {"(5.0) can0 160#2.A00", 16, "only one hex digit"},
      {"(5.0) can0 160#112233445566778899", 32, "more than 8 data bytes"},
      {"(5.0) can0 160#1122334455667788_", 33, "line ends where the length code"},
      {"(5.0) can0 160#11223344_9", 24, "only after 8 data bytes"},
      {"(5.0) can0 160#1122334455667788_8", 33, "must be 9 to F"},
      {"(5.0) can0 160#1122334455667788_G", 33, "bad hex digit 'G' in the length code"},
      {"(5.0) can0 123#R9", 17, "above 8"},
      {"(5.0) can0 123#R4_9", 18, "only after 8 data bytes"},
      {"(5.0) can0 160#2A00 X", 21, "unexpected 'X' after the frame"},
      {"(5.0) can0 160#2A00 R junk", 23, "unexpected 'j' after the frame"},
      {"(5.0) can0 160#2A00 RT", 22, "after the direction mark"},
      {"(5.0) can0 160#2A00\x01", 20, "bad hex digit byte 0x01 in the data"},
      {"(5.0) ca\xffn0 160#2A00", 9, "byte 0xFF in the interface name"},
      {"(5.0) can0 160#2A\x80", 18, "bad hex digit byte 0x80"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.text);
    const CandumpLine line = parse_candump_line(c.text, 12);
    EXPECT_FALSE(line.record.has_value());
    ASSERT_TRUE(line.error.has_value());
    EXPECT_EQ(line.error->line, 12u);
    EXPECT_EQ(line.error->column, c.column) << line.error->message;
    EXPECT_NE(line.error->message.find(c.message_part), std::string::npos) << line.error->message;
  }
}

TEST(CandumpLog, FramesComeInOrderWithTheirLineNumbers) {
  const std::string text =
      "# bench log\n"
      "(1700000000.000000) can0 000#0100\n"
      "\n"
      "(1700000000.100000) can0 160#2A00\r\n"
      "(1700000000.250000) can0 050#E803";  // no final line ending
  const sim::CandumpLog log = sim::parse_candump(text, "bench.log");
  ASSERT_FALSE(log.error.has_value()) << log.error->to_string();
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(log.records[0], (sim::CandumpRecord{1700000000000000000ull, "can0", frame(0x000, {0x01, 0x00}, false, false, 2), 2}));
  EXPECT_EQ(log.records[1], (sim::CandumpRecord{1700000000100000000ull, "can0", frame(0x160, {0x2A, 0x00}, false, false, 2), 4}));
  EXPECT_EQ(log.records[2], (sim::CandumpRecord{1700000000250000000ull, "can0", frame(0x050, {0xE8, 0x03}, false, false, 2), 5}));
}

TEST(CandumpLog, TheFirstMalformedLineIsReportedWithFileAndLine) {
  const std::string text =
      "(1.000000) can0 160#2A00\n"
      "(1.100000) can0 160#2A00\n"
      "(1.200000) can0 160#2Z00\n"
      "(1.300000) can0 nonsense\n";
  const sim::CandumpLog log = sim::parse_candump(text, "drive.log");
  ASSERT_TRUE(log.error.has_value());
  EXPECT_EQ(log.error->to_string(), "drive.log:3:22: bad hex digit 'Z' in the data");
  EXPECT_EQ(log.records.size(), 2u);
}

TEST(CandumpLog, AnUnreadableFileIsAnErrorWithoutALine) {
  const sim::CandumpLog log = sim::read_candump_file("/nonexistent/dir/drive.log");
  ASSERT_TRUE(log.error.has_value());
  EXPECT_EQ(log.error->to_string(), "/nonexistent/dir/drive.log: cannot read the file: No such file or directory");
}

TEST(CandumpLog, ArbitraryBytesNeverCrashTheParser) {
  // Every prefix of a line mixing all the syntax, and a deterministic stream of junk bytes:
  // each parse ends with frames or an error, never with a fault (run it under ASan).
  const std::string full = "(1700000000.123456) can0 1F334455#11.22334455667788_B R\n(1.0) c 123#R8_E T\n";
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const sim::CandumpLog log = sim::parse_candump(std::string_view(full).substr(0, n), "prefix");
    EXPECT_TRUE(log.error.has_value() || log.records.size() <= 2u);
  }
  std::uint32_t state = 12345;
  std::string junk;
  const char alphabet[] = "(). #_Rr0123456789ABCDEFabcdefG\t\r\n\x00\xff";
  for (int i = 0; i < 20000; ++i) {
    state = state * 1103515245u + 12345u;
    junk += alphabet[(state >> 16) % (sizeof alphabet - 1)];
  }
  for (std::size_t start = 0; start < junk.size(); start += 997) {
    const sim::CandumpLog log = sim::parse_candump(std::string_view(junk).substr(start), "junk");
    if (log.error) {
      EXPECT_GT(log.error->line, 0u);
      EXPECT_GT(log.error->column, 0u);
    }
  }
}

// The common line is read in one sweep, every other line field by field; a blank before the
// line leads it past the sweep. Generated lines, sound and broken one character at a time,
// must read the same both ways: the same frame, or the same fault one column further on.
TEST(CandumpLine, TheOneSweepReadingAgreesWithTheFieldByFieldParse) {
  std::mt19937 random(7);
  const auto pick = [&random](const std::string& from) { return from[random() % from.size()]; };
  const std::string digits = "0123456789";
  const std::string hex = "0123456789abcdefABCDEF";
  std::string name_chars;
  for (char c = 0x21; c < 0x7F; ++c) name_chars += c;
  const std::string noise = std::string("().# _Rr0123456789ABCDEFabcdefGg:\t\r\x7f\x80\xff") + '\0';
  int lines = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string line = "(";
    for (unsigned i = 0, k = 1 + random() % 11; i < k; ++i) line += pick(digits);
    line += '.';
    for (unsigned i = 0, k = 1 + random() % 10; i < k; ++i) line += pick(digits);
    line += ") ";
    for (unsigned i = 0, k = 1 + random() % 10; i < k; ++i) line += pick(name_chars);
    line += ' ';
    const unsigned id_digits = random() % 3 == 0 ? 3 : random() % 3 == 0 ? 1 + random() % 9 : 8;
    for (unsigned i = 0; i < id_digits; ++i) line += pick(id_digits == 8 && i == 0 ? std::string("01") : hex);
    line += '#';
    for (unsigned i = 0, k = 2 * (random() % 10) + random() % 2 * (random() % 2); i < k; ++i) line += pick(hex);
    if (random() % 2 == 0) {
      // Broken (or merely changed) in one place.
      const std::size_t at = random() % (line.size() + 1);
      switch (random() % 3) {
        case 0: line.insert(at, 1, pick(noise)); break;
        case 1: if (at < line.size()) line[at] = pick(noise); break;
        default: if (at < line.size()) line.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(line);
    sim::CandumpRecord swept, parsed;
    sim::InputError swept_error, parsed_error;
    const sim::LineKind a = parse_candump_line(line, 3, swept, swept_error);
    const sim::LineKind b = parse_candump_line(" " + line, 3, parsed, parsed_error);
    ASSERT_EQ(a, b);
    if (a == sim::LineKind::record) {
      ASSERT_EQ(swept, parsed);
      ++lines;
    } else if (a == sim::LineKind::malformed || a == sim::LineKind::skipped) {
      ASSERT_EQ(swept_error.kind, parsed_error.kind);
      ASSERT_EQ(swept_error.column + 1, parsed_error.column);
      ASSERT_EQ(swept_error.message, parsed_error.message);
    }
  }
  EXPECT_GT(lines, 3000);  // a good share of the lines give frames
}

TEST(CandumpFormat, WrittenLinesReadBackAsTheSameFrames) {
  const CanFrame frames[] = {
      frame(0x160, {0x2A, 0x00}, false, false, 2),
      frame(0x000, {}, false, false, 0),
      frame(0x1F334455, {1, 2, 3, 4, 5, 6, 7, 8}, true, false, 11),
      frame(0x123, {}, false, true, 3),
      frame(0x042, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}, false, false, 8),
  };
  for (const CanFrame& f : frames) {
    const std::string text = sim::format_candump_line(1700000000123456000ull, "can0", f);
    SCOPED_TRACE(text);
    const CandumpLine line = parse_candump_line(text, 1);
    ASSERT_TRUE(line.record.has_value());
    EXPECT_EQ(line.record->frame, f);
    EXPECT_EQ(line.record->time_ns, 1700000000123456000ull);
  }
  EXPECT_EQ(sim::format_candump_line(1000000000ull, "can0", frame(0x160, {0x2A, 0x00}, false, false, 2)),
            "(0000000001.000000) can0 160#2A00");
  EXPECT_EQ(sim::format_candump_line(2500000ull, "can0", frame(0x12345678, {1, 2, 3, 4, 5, 6, 7, 8}, true, false, 9)),
            "(0000000000.002500) can0 12345678#0102030405060708_9");
}

}  // namespace

namespace {

// An ASC log as velmora-trace -f asc writes it, and the same frames as a tool's export with
// the header but no trigger block, symbolic fields after the data and relative time stamps.
TEST(AscLog, BothDialectsGiveTheirFramesWithChannelsAsInterfaces) {
  const std::string trace_dialect =
      "date Thu Jan 01 12:00:00.000 AM 1970\n"
      "base hex  timestamps absolute\n"
      "internal events logged\n"
      "// version 9.0.0\n"
      "Begin Triggerblock Thu Jan 01 12:00:00.000 AM 1970\n"
      "   0.000000 Start of measurement\n"
      "   0.000284 1  160             Rx   d 2 2A 00\n"
      "   0.001000 1  18EBFF00x       Rx   d 8 01 A0 0F A6 60 3B D1 40\n"
      "   0.001500 2  123             Tx   r 4\n"
      "   0.002000 1  333             Rx   d F 11 22 33 44 55 66 77 88\n"
      "End TriggerBlock\n";
  const std::string export_dialect =
      "date Tue Nov 14 22:13:20 2023\r\n"
      "base hex  timestamps relative\r\n"
      "no internal events logged\r\n"
      "   0.000284 1  160             Rx   d 2 2A 00\r\n"
      "   0.000716 1  18EBFF00x       Rx d 8 01 A0 0F A6 60 3B D1 40    Length = 273910 BitCount = 141 ID = 418119424x\r\n"
      "   0.000500 2  123             Tx   r 4\r\n"
      "   0.000500 1  333             Rx   d F 11 22 33 44 55 66 77 88\r\n";
  const std::vector<sim::CandumpRecord> expected = {
      {284000, "1", frame(0x160, {0x2A, 0x00}), 0},
      {1000000, "1", frame(0x18EBFF00, {0x01, 0xA0, 0x0F, 0xA6, 0x60, 0x3B, 0xD1, 0x40}, true), 0},
      {1500000, "2", frame(0x123, {}, false, true, 4), 0},
      {2000000, "1", frame(0x333, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false, false, 15), 0},
  };
  for (const std::string* text : {&trace_dialect, &export_dialect}) {
    SCOPED_TRACE(text->substr(0, 40));
    const sim::CandumpLog log = sim::parse_candump(*text, "bench.asc");
    ASSERT_FALSE(log.error.has_value()) << log.error->to_string();
    ASSERT_EQ(log.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(log.records[i].time_ns, expected[i].time_ns) << i;
      EXPECT_EQ(log.records[i].interface, expected[i].interface) << i;
      EXPECT_EQ(log.records[i].frame, expected[i].frame) << i;
    }
    // The header is part of the format: nothing of it is counted as skipped.
    for (std::uint64_t n : log.skipped) EXPECT_EQ(n, 0u);
  }
}

TEST(AscLog, DecimalBaseReadsIdentifiersAndBytesInDecimal) {
  const sim::CandumpLog log = sim::parse_candump(
      "base dec  timestamps absolute\n"
      "   1.5 1  352             Rx   d 2 42 0\n"
      "   1.6 1  100x            Rx   d 1 255\n",
      "dec.asc");
  ASSERT_FALSE(log.error.has_value()) << log.error->to_string();
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].frame, frame(352, {42, 0}));
  EXPECT_EQ(log.records[0].time_ns, 1'500'000'000u);
  EXPECT_EQ(log.records[1].frame, frame(100, {255}, true));
}

// Every time the reader accepts, relative stamps added up included, can be written out again as
// an absolute stamp and read back: both kinds share one bound (candump's, 11 whole digits).
TEST(AscLog, TimeStampsAddedUpStayWithinTheBoundAnAbsoluteStampMayHave) {
  const auto last_time = [](const std::vector<const char*>& lines, std::string& failure) {
    sim::AscParser parser;
    sim::CandumpRecord record;
    sim::InputError error;
    std::uint64_t ns = 0;
    std::size_t number = 0;
    for (const char* line : lines) {
      const sim::LineKind kind = parser.parse(line, ++number, record, error);
      if (kind == sim::LineKind::malformed) {
        failure = error.message;
        return ns;
      }
      if (kind == sim::LineKind::record) ns = record.time_ns;
    }
    return ns;
  };
  std::string failure;
  // Two relative stamps of 10 digits that add up to 11.
  EXPECT_EQ(last_time({"base hex  timestamps relative", "9100000000.250000 1  160  Rx d 1 00",
                       "1100000001.250000 1  160  Rx d 1 00"},
                      failure),
            10'200'000'001'500'000'000ull);
  EXPECT_EQ(failure, "");
  // The same time written as an absolute stamp reads back.
  EXPECT_EQ(last_time({"base hex  timestamps absolute", "10200000001.500000 1  160  Rx d 1 00"}, failure),
            10'200'000'001'500'000'000ull);
  EXPECT_EQ(failure, "");
  // Beyond the bound, either way.
  last_time({"base hex  timestamps absolute", "180000000000.000000 1  160  Rx d 1 00"}, failure);
  EXPECT_NE(failure.find("out of range"), std::string::npos) << failure;
  failure.clear();
  last_time({"base hex  timestamps relative", "9999999999.000000 1  160  Rx d 1 00", "9999999999.000000 1  160  Rx d 1 00"},
            failure);
  EXPECT_NE(failure.find("added to the lines before"), std::string::npos) << failure;
}

TEST(AscLog, EventsThatAreNoFramesAreSkippedByKindAndBrokenFramesReportedWithTheColumn) {
  struct Case {
    const char* text;
    sim::LineKind kind;
    InputFault fault;  // for skipped and malformed lines
    std::size_t column;
    const char* message_part;
  };
  const Case cases[] = {
      {"   2.000000 1  ErrorFrame", sim::LineKind::skipped, InputFault::error_frame, 16, "error frame"},
      {"   2.000000 CANFD   1 Rx        123   1 0 d 12 01 02", sim::LineKind::skipped, InputFault::fd_frame, 13, "CAN FD"},
      {"   2.000000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%", sim::LineKind::skipped, InputFault::note, 16, "no frame"},
      {"   2.000000 1  123             TxRq d 0", sim::LineKind::skipped, InputFault::note, 32, "transmit request"},
      {"// a note of the person who exported it", sim::LineKind::comment, InputFault::comment, 0, ""},
      {"   2.000000 1  800             Rx   d 1 00", sim::LineKind::malformed, InputFault::malformed, 16, "standard identifier 800 is too large"},
      {"   2.000000 1  20000000x       Rx   d 1 00", sim::LineKind::malformed, InputFault::malformed, 16, "extended identifier"},
      {"   2.000000 1  160             Xx   d 1 00", sim::LineKind::malformed, InputFault::malformed, 32, "direction"},
      {"   2.000000 1  160             Rx   q 1 00", sim::LineKind::malformed, InputFault::malformed, 37, "'d' (data) or 'r'"},
      {"   2.000000 1  160             Rx   d 2 2A", sim::LineKind::malformed, InputFault::malformed, 43, "1 of 2 data bytes"},
      {"   2.000000 1  160             Rx   d 2 2A 0G", sim::LineKind::malformed, InputFault::malformed, 44, "bad data byte '0G'"},
      {"   2.000000 1  160             Rx   d", sim::LineKind::malformed, InputFault::malformed, 38, "length code"},
      {"(1.0) can0 160#00", sim::LineKind::malformed, InputFault::malformed, 1, "expected an ASC event"},
      {"base oct", sim::LineKind::malformed, InputFault::malformed, 6, "'hex' or 'dec'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim::AscParser parser;
    sim::CandumpRecord record;
    sim::InputError error;
    ASSERT_EQ(parser.parse(c.text, 9, record, error), c.kind) << error.message;
    if (c.kind == sim::LineKind::comment) continue;
    EXPECT_EQ(error.kind, c.fault) << error.message;
    EXPECT_EQ(error.line, 9u);
    EXPECT_EQ(error.column, c.column) << error.message;
    EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
  }
}

// The first line that says what a log is decides it; a line of no CAN log format at the start
// is the end of the reading (binary data, another text).
TEST(LogFormat, IsToldByTheFirstLineThatSaysIt) {
  using sim::LogFormat;
  struct Case {
    std::string_view line;
    std::optional<LogFormat> format;
  };
  const Case cases[] = {
      {"(1700000000.123456) can0 160#2A00", LogFormat::candump},
      {"  (1.0) can0 160#", LogFormat::candump},
      {"DROPCOUNT: dropped 1 CAN frame(s) on 'can0' socket (total drops 1)", LogFormat::candump},
      {"", LogFormat::unknown},
      {"# a comment", LogFormat::unknown},
      {"date Tue Nov 14 22:13:20 2023", LogFormat::asc},
      {"base hex  timestamps absolute", LogFormat::asc},
      {"Begin Triggerblock Tue Nov 14 10:13:20.000 PM 2023", LogFormat::asc},
      {"// version 9.0.0", LogFormat::asc},
      {"   0.000284 1  160             Rx   d 2 2A 00", LogFormat::asc},
      {"1700000000.123456 can0 160#2A00", LogFormat::asc},
      {std::string_view("\0\0\0\0", 4), std::nullopt},
      {"\x7f" "ELF", std::nullopt},
      {"timestamp,id,data", std::nullopt},
      {"160#2A00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(sim::detect_log_format(c.line), c.format);
  }
  const sim::CandumpLog log = sim::parse_candump(std::string("\n# notes\n\x01\x02 binary\n(1.0) can0 160#\n"), "x.bin");
  ASSERT_TRUE(log.error.has_value());
  EXPECT_EQ(log.error->kind, InputFault::not_a_log);
  EXPECT_EQ(log.error->to_string().substr(0, 30), "x.bin:3:1: not a CAN log: expe");
  EXPECT_TRUE(log.records.empty());
}

}  // namespace
