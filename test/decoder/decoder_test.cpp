// The decoder of the instrument's CAN messages, with a display that records the refresh
// operations it is asked for instead of drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "holder.h"
#include "recording_display.h"

namespace {

using recording_display::Call;

// What one message should do: the slots it fills, and the display operations it triggers in exact
// order.
struct Row {
  uint16_t id;
  std::vector<std::pair<uint8_t, int>> stores;  // slot <- word k
  std::vector<Call> refreshes;
};

// The instrument's 30 messages: which word goes into which slot, and the refresh operations
// in the order they must run.
std::vector<Row> rows() {
  // Built with three helpers for the regular layouts; messages whose slots are not consecutive, or
  // that refresh several things, are written out in full.
  std::vector<Row> r;
  // Four cells in consecutive slots, then the totals that depend on them. cells(0x031, 5) expects
  // words 0 to 3 in slots 5 to 8, a refresh of each, then voltage and power, which are recorded
  // with -1 in place of a slot.
  auto cells = [&](uint16_t id, uint8_t first) {
    Row row{id, {}, {}};
    for (int k = 0; k < 4; k++) {
      row.stores.push_back({static_cast<uint8_t>(first + k), k});
      row.refreshes.push_back({"value_cellvoltage", first + k});
    }
    row.refreshes.push_back({"value_voltage", -1});
    row.refreshes.push_back({"value_power", -1});
    r.push_back(row);
  };
  // With words at 3, the fourth word of the payload must be ignored; the full-table comparison
  // fails if it lands in a slot.
  auto group = [&](uint16_t id, uint8_t first, int words, const char* refresh) {
    Row row{id, {}, {}};
    for (int k = 0; k < words; k++) {
      row.stores.push_back({static_cast<uint8_t>(first + k), k});
      row.refreshes.push_back({refresh, first + k});
    }
    r.push_back(row);
  };
  auto single = [&](uint16_t id, uint8_t slot, const char* refresh) {
    r.push_back({id, {{slot, 0}}, {{refresh, slot}}});
  };
  single(0x000, 73, "value_switch");
  group(0x010, 74, 3, "value_error");
  group(0x011, 80, 3, "value_error");
  group(0x020, 77, 3, "value_warning");
  group(0x021, 83, 3, "value_warning");
  cells(0x030, 1);
  cells(0x031, 5);
  cells(0x032, 9);
  cells(0x040, 13);
  cells(0x041, 17);
  cells(0x042, 21);
  r.push_back({0x050,
               {{25, 0}, {27, 1}},
               {{"value_current", 25}, {"percent_current", 25}, {"value_currentlow", 27}, {"value_power", -1}}});
  r.push_back({0x060, {{26, 0}, {28, 1}}, {{"value_current", 26}, {"value_currentlow", 28}, {"value_power", -1}}});
  r.push_back({0x070, {{29, 0}}, {{"value_currentcenter", 29}, {"value_power", -1}}});
  group(0x080, 30, 4, "value_temperature");
  group(0x081, 34, 4, "value_temperature");
  group(0x082, 38, 4, "value_temperature");
  group(0x090, 42, 4, "value_temperature");
  group(0x091, 46, 4, "value_temperature");
  group(0x092, 50, 4, "value_temperature");
  single(0x100, 54, "value_temperature");
  single(0x110, 55, "value_bypass");
  single(0x120, 56, "value_bypass");
  group(0x130, 57, 4, "value_fanspeed");
  group(0x135, 61, 4, "value_fanspeed");
  group(0x140, 65, 4, "value_fanspeed");
  group(0x145, 69, 4, "value_fanspeed");
  single(0x150, 86, "value_egas");
  single(0x160, 87, "value_motorspeed");
  single(0x170, 88, "value_speed");
  return r;
}

class DecoderTest : public ::testing::Test {
 protected:
  // The table and the recordings are global and would otherwise carry over from one test to the
  // next. One test also calls this by hand between messages.
  void SetUp() override {
    std::memset(tbl_can_values, 0, sizeof tbl_can_values);
    recording_display::calls().clear();
    recording_display::tables().clear();
  }
  // Words 0x1101, 0x2202, 0x3303, 0x4404: every word distinct and recognisable.
  static std::array<uint8_t, 8> distinct_payload() { return {0x01, 0x11, 0x02, 0x22, 0x03, 0x33, 0x04, 0x44}; }
  // Gives the same words as distinct_payload(): for k = 1, 2 * 0x1101 = 0x2202, sent as 02 22.
  static uint16_t word(int k) { return static_cast<uint16_t>((k + 1) * 0x1101); }
};

TEST_F(DecoderTest, CellMessageStoresLittleEndianWordsThenRefreshesEachCellThenVoltageThenPower) {
  // The low byte comes first in each pair: E8 0D is 0x0DE8 = 3560, and 8C 0A is 0x0A8C = 2700.
  uint8_t payload[8] = {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A};
  new_can_message(0x030, payload);
  EXPECT_EQ(get_can_value(1), 3560);
  EXPECT_EQ(get_can_value(2), 3700);
  EXPECT_EQ(get_can_value(3), 3840);
  EXPECT_EQ(get_can_value(4), 2700);
  const std::vector<Call> expected = {{"value_cellvoltage", 1}, {"value_cellvoltage", 2}, {"value_cellvoltage", 3},
                                      {"value_cellvoltage", 4}, {"value_voltage", -1},    {"value_power", -1}};
  EXPECT_EQ(recording_display::calls(), expected);
}

TEST_F(DecoderTest, EveryKnownIdentifierStoresItsWordsAndRefreshesInOrder) {
  for (const Row& row : rows()) {
    SetUp();
    auto payload = distinct_payload();
    new_can_message(row.id, payload.data());
    // Starts at zero in each slot, so the comparison also catches a word written to a slot the row
    // does not name.
    std::array<uint16_t, 256> expected{};
    for (auto [slot, k] : row.stores) expected[slot] = word(k);
    for (int slot = 0; slot < 256; slot++) {
      EXPECT_EQ(tbl_can_values[slot], expected[slot]) << "identifier 0x" << std::hex << row.id << std::dec
                                                      << " slot " << slot;
    }
    EXPECT_EQ(recording_display::calls(), row.refreshes) << "identifier 0x" << std::hex << row.id;
  }
}

TEST_F(DecoderTest, GroupStoresRefreshEachWordBeforeTheNextWordIsStored) {
  auto payload = distinct_payload();
  new_can_message(0x080, payload.data());
  // The recording display keeps one picture of the value table per refresh, so four refreshes must
  // give four pictures.
  ASSERT_EQ(recording_display::tables().size(), 4u);
  for (int k = 0; k < 4; k++) {
    const auto& table = recording_display::tables()[static_cast<size_t>(k)];
    for (int j = 0; j < 4; j++) {
      // At the refresh for k = 1, slots 30 and 31 hold their words while 32 and 33 are still 0.
      // Storing the four words first and refreshing afterwards would fail here.
      EXPECT_EQ(table[static_cast<size_t>(30 + j)], j <= k ? word(j) : 0)
          << "refresh of slot " << 30 + k << " saw slot " << 30 + j;
    }
  }
}

TEST_F(DecoderTest, BothCurrentWordsAreStoredBeforeAnyRefresh) {
  auto payload = distinct_payload();
  new_can_message(0x050, payload.data());
  ASSERT_FALSE(recording_display::tables().empty());
  // Looks at the table as the first refresh saw it: slot 27 must already be filled, although the
  // first refresh is for slot 25.
  EXPECT_EQ(recording_display::tables().front()[25], word(0));
  EXPECT_EQ(recording_display::tables().front()[27], word(1));
}

TEST_F(DecoderTest, IdentifiersOutsideTheTableChangeNothing) {
  std::vector<bool> known(0x800, false);
  for (const Row& row : rows()) known[row.id] = true;
  // Two rows with the same identifier would mark one entry twice and bring the count below 30.
  ASSERT_EQ(std::count(known.begin(), known.end(), true), 30);
  for (uint16_t id = 0; id < 0x800; id++) {
    if (known[id]) continue;
    auto payload = distinct_payload();
    new_can_message(id, payload.data());
  }
  // Identifiers beyond 11 bits, as an extended frame's narrowed identifier can be.
  for (uint16_t id : {0x0800, 0x1030, 0x8160, 0xFFFF}) {
    auto payload = distinct_payload();
    new_can_message(id, payload.data());
  }
  // One check after the whole run is enough: the table began at zero and the payload has no zero
  // word, so a stray store would leave a mark.
  for (int slot = 0; slot < 256; slot++) EXPECT_EQ(tbl_can_values[slot], 0) << "slot " << slot;
  EXPECT_TRUE(recording_display::calls().empty());
}

TEST_F(DecoderTest, ShortFramesStoreZerosForTheWordsTheyLack) {
  // A nonzero value beforehand makes the later 0 proof that the word was stored, not that the slot
  // was left alone.
  set_can_value(27, 0x5555);
  // new_can_message() is given no length, so a two-byte frame is represented by eight bytes with
  // zeros after the received ones.
  uint8_t two_bytes[8] = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
  new_can_message(0x050, two_bytes);
  EXPECT_EQ(get_can_value(25), 0x1234);
  EXPECT_EQ(get_can_value(27), 0);
  uint8_t none[8] = {};
  new_can_message(0x050, none);
  EXPECT_EQ(get_can_value(25), 0);
}

}  // namespace
