// The value table and the conversions from raw slots to shown values.
#include <gtest/gtest.h>

#include <cstring>

#include "holder.h"

namespace {

// Checks how raw 16-bit words stored by slot number turn into volts, amperes, degrees,
// percentages, power and flags. Tests write words with set_can_value and then call a converter,
// which reads them back from the global table tbl_can_values. That table outlives a single test,
// so the fixture clears it first and the parameterized fixtures inherit the clearing. Tests of
// pure arithmetic use plain TEST because they never touch the table.
class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(tbl_can_values, 0, sizeof tbl_can_values); }
  static void fill(uint8_t first, uint8_t last, uint16_t word) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop when
    // last is 255.
    for (int i = first; i <= last; i++) set_can_value(static_cast<uint8_t>(i), word);
  }
};

TEST_F(HolderTest, EverySlotReadsZeroBeforeAnyMessageAndWordsComeBackZeroExtended) {
  for (int i = 0; i < 256; i++) EXPECT_EQ(get_can_value(static_cast<uint8_t>(i)), 0) << "slot " << i;
  set_can_value(255, 0xFFFF);
  EXPECT_EQ(get_can_value(255), 65535);
  EXPECT_EQ(get_value_cellvoltage(255), -0.001);  // the same word narrowed to a signed quantity
  // The neighbour must stay zero, so a write to the last slot changes that slot alone.
  EXPECT_EQ(get_can_value(254), 0);
}

struct PercentCase {
  uint16_t word;
  uint8_t percent;
};

// WithParamInterface adds only the parameter, since HolderTest already brings in testing::Test; a
// second copy of that base would be ambiguous.
class CellPercentTest : public HolderTest, public ::testing::WithParamInterface<PercentCase> {};

TEST_P(CellPercentTest, CellChargeLevelIsTruncatedAndLimitedToTheRange) {
  set_can_value(3, GetParam().word);
  EXPECT_EQ(get_percent_cellvoltage(3), GetParam().percent) << "word " << GetParam().word;
}

// The results fit a span of 2700 to 4100: 2713 gives 13 / 1400 = 0.93 %, cut to 0, while 2714
// gives exactly 1. Words from 0x8000 count as negative and end at 0, not at 100.
INSTANTIATE_TEST_SUITE_P(RangeEndsAndJustInside, CellPercentTest,
                         ::testing::Values(PercentCase{0, 0}, PercentCase{2700, 0}, PercentCase{2713, 0},
                                           PercentCase{2714, 1}, PercentCase{3400, 50}, PercentCase{3700, 71},
                                           PercentCase{4085, 98}, PercentCase{4100, 100}, PercentCase{4500, 100},
                                           PercentCase{0x7FFF, 100}, PercentCase{0x8000, 0},
                                           PercentCase{0xFFFF, 0}));

TEST(GetPercentTest, TruncatesTowardZeroBeforeLimiting) {
  // -0.9 % becomes 0 by truncation, not -1 limited to 0; both routes meet, so also check inside.
  EXPECT_EQ(get_percent(-1, 0, 150), 0);
  EXPECT_EQ(get_percent(149, 0, 150), 99);
  // The full span is 65535, more than an int16_t can hold, so the subtraction needs a wider type.
  EXPECT_EQ(get_percent(32767, -32768, 32767), 100);
  EXPECT_EQ(get_percent(-32768, -32768, 32767), 0);
  EXPECT_EQ(get_percent(0, -32768, 32767), 50);
}

struct SignedCase {
  uint16_t word;
  double volts;
  double amperes;
  double degrees;
};

class SignedNarrowingTest : public HolderTest, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedNarrowingTest, WordsFrom0x8000ReadAsNegativeQuantities) {
  const SignedCase& c = GetParam();
  // One word goes into three slots to show that the converters differ only in scale: 0xFF9C is
  // -100, read as -0.1 V, -1.0 A and -10.0 degrees.
  set_can_value(1, c.word);
  set_can_value(26, c.word);
  set_can_value(30, c.word);
  EXPECT_DOUBLE_EQ(get_value_cellvoltage(1), c.volts);
  EXPECT_DOUBLE_EQ(get_value_current(26), c.amperes);
  EXPECT_DOUBLE_EQ(get_value_temperature(30), c.degrees);
}

INSTANTIATE_TEST_SUITE_P(Narrowing, SignedNarrowingTest,
                         ::testing::Values(SignedCase{3700, 3.7, 37.0, 370.0}, SignedCase{250, 0.25, 2.5, 25.0},
                                           SignedCase{0x7FFF, 32.767, 327.67, 3276.7},
                                           SignedCase{0x8000, -32.768, -327.68, -3276.8},
                                           SignedCase{0xFF9C, -0.1, -1.0, -10.0},
                                           SignedCase{0xFFF6, -0.01, -0.1, -1.0},
                                           SignedCase{0xFFFF, -0.001, -0.01, -0.1}));

struct CurrentCase {
  uint16_t slot25;
  uint16_t magnitude;
  uint8_t percent;
};

class CurrentMagnitudeTest : public HolderTest, public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(CurrentMagnitudeTest, MagnitudeIsWholeAmperesDividedByTenFromSlot25Only) {
  set_can_value(25, GetParam().slot25);
  set_can_value(26, 30000);  // the second current never enters
  EXPECT_EQ(get_value_current_abs(), GetParam().magnitude);
  // The argument does not select the slot: 30000 in slot 26 would give magnitude 30 and 20 %, not
  // the expected values.
  EXPECT_EQ(get_percent_current(26), GetParam().percent);
}

// 0xF831 is -1999, so -19.99 A becomes 19 whole amperes and then 1. The percentage is taken of
// 150, so 15 gives 10 and 32 gives 21.
INSTANTIATE_TEST_SUITE_P(Magnitudes, CurrentMagnitudeTest,
                         ::testing::Values(CurrentCase{0, 0, 0}, CurrentCase{999, 0, 0}, CurrentCase{1000, 1, 0},
                                           CurrentCase{0xF831, 1, 0}, CurrentCase{15000, 15, 10},
                                           CurrentCase{0x7FFF, 32, 21}, CurrentCase{0x8000, 32, 21}));

TEST_F(HolderTest, PackVoltageSumsAll24CellsAndNothingElse) {
  fill(1, 24, 3500);
  // Slots 0 and 25 border the cells; including either would add 9 V to the sum.
  set_can_value(0, 9000);
  set_can_value(25, 9000);
  // Adding 24 doubles can leave a rounding error, hence a tolerance.
  EXPECT_NEAR(get_value_voltage(), 84.0, 1e-9);
}

struct PowerCase {
  uint16_t cell_word;
  uint16_t slot25;
  uint16_t power;
};

class PowerTest : public HolderTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTest, PowerIsVoltageTimesCurrentMagnitudeTruncatedToItsLow16Bits) {
  fill(1, 24, GetParam().cell_word);
  set_can_value(25, GetParam().slot25);
  EXPECT_EQ(get_value_power(), GetParam().power);
}

INSTANTIATE_TEST_SUITE_P(Products, PowerTest,
                         ::testing::Values(PowerCase{3500, 12000, 1008},   // 84.0 V x 12 A
                                           PowerCase{3500, 0xD120, 1008},  // a negative current counts by magnitude
                                           PowerCase{0x7FFF, 0x7FFF, 25165},  // the largest positive product
                                           // -786.432 V x 32 A = -25165.8 -> -25165 -> low 16 bits
                                           PowerCase{0x8000, 0x7FFF, 40371},
                                           PowerCase{3500, 999, 0}));

TEST_F(HolderTest, NegativePowerOfMinusFiveKeepsItsLow16Bits) {
  // Cell 1 at -0.209 V, the others 0, and 240 A (magnitude 24): -5.016 W -> -5 -> 65531.
  set_can_value(1, static_cast<uint16_t>(-209));
  set_can_value(25, 24000);
  // Rounding down instead of toward zero would give -6, hence 65530.
  EXPECT_EQ(get_value_power(), 65531);
}

TEST_F(HolderTest, FlagsMotorSpeedAndStateOfCharge) {
  set_can_value(55, 0x1234);
  EXPECT_EQ(get_value_bypass(55), 0x34);
  // The low byte is zero here, so a true result shows that the whole word is tested.
  set_can_value(73, 0x0100);
  EXPECT_TRUE(get_value_switch(73));
  set_can_value(73, 0);
  EXPECT_FALSE(get_value_switch(73));
  set_can_value(87, 0xFFFF);
  EXPECT_EQ(get_value_motorspeed(87), 65535);
  // Only slot 95 is written, yet 0 and 255 give the same result, so the argument has no effect.
  for (int slot : {0, 95, 255}) {
    set_can_value(95, 0x1234);
    EXPECT_EQ(get_percent_soc(static_cast<uint8_t>(slot)), 90);
  }
}

TEST(PrimitiveConvertersTest, LowByteTruthAndExactDouble) {
  EXPECT_EQ(int16_to_int8(-1), 0xFF);
  // Only the low byte survives, so a nonzero word can become 0; int16_to_bool must therefore not
  // go through this conversion.
  EXPECT_EQ(int16_to_int8(0x0100), 0);
  EXPECT_TRUE(int16_to_bool(-32768));
  EXPECT_FALSE(int16_to_bool(0));
  EXPECT_EQ(int16_to_double(-32768), -32768.0);
}

}  // namespace
