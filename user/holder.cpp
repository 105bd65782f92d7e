// Module holder: value table, conversions and CAN message decoding.
#include "holder.h"

#include "display.h"

// Keeps the latest raw 16-bit word of each CAN signal in one table and converts it on request into
// volts, amperes, percentages or flags. new_can_message joins a message's bytes into words,
// chooses the slots by identifier, stores the words and then calls the display's refresh
// operations. The drive page's refreshes read the values back through the getters here, so a word
// must be stored before its refresh is called. The getters cache nothing, and slots that no
// message has filled read as zero.
uint16_t tbl_can_values[256];

// --- Value table -----------------------------------------------------------------------

void set_can_value(uint8_t index, uint16_t value) { tbl_can_values[index] = value; }

// Returns the word zero-extended, 0 to 65535. The 8-bit index cannot leave the 256 entries, so no
// range check is needed.
int get_can_value(uint8_t index) { return tbl_can_values[index]; }

// --- Primitive converters --------------------------------------------------------------

double int16_to_double(int16_t value) { return static_cast<double>(value); }

// Keeps the low byte only: 0x0123 becomes 0x23.
uint8_t int16_to_int8(int16_t value) { return static_cast<uint8_t>(value & 0xFF); }

bool int16_to_bool(int16_t value) { return value != 0; }

// Places iVal on the scale from min to max as a whole percentage. max must differ from min, or the
// division is by zero. For a cell at 3400 mV, (3400 - 2700) * 100 / 1400 gives 50.
int8_t get_percent(int16_t iVal, int16_t min, int16_t max) {
  // At most 65535 * 100 in magnitude: no overflow in 32 bits. Division truncates toward zero.
  int32_t quotient = (static_cast<int32_t>(iVal) - min) * 100 / (static_cast<int32_t>(max) - min);
  // Clamping comes before the narrowing, so the result fits int8_t and callers can cast it to
  // uint8_t without meeting a negative. An unfilled cell slot gives -192 here and ends as 0.
  if (quotient > 100) quotient = 100;
  if (quotient < 0) quotient = 0;
  int8_t iPercent = static_cast<int8_t>(quotient);
  return iPercent;
}

// --- Slot conversions ------------------------------------------------------------------

static constexpr double CELLVOLTAGE_DIVISOR = 1000.0;  // millivolts to volts
static constexpr double CURRENT_DIVISOR = 100.0;       // hundredths of an ampere to amperes
static constexpr double TEMPERATURE_DIVISOR = 10.0;    // tenths to whole degrees
static constexpr int16_t CELL_PERCENT_MIN = 2700;      // millivolts shown as an empty cell
static constexpr int16_t CELL_PERCENT_MAX = 4100;      // millivolts shown as a full cell
static constexpr int16_t CURRENT_PERCENT_MIN = 0;
static constexpr int16_t CURRENT_PERCENT_MAX = 150;
static constexpr uint16_t CURRENT_ABS_DIVISOR = 10;
static constexpr uint8_t STATE_OF_CHARGE = 90;
static constexpr double SIGN_FACTOR = -1.0;
static constexpr uint8_t CURRENT_SLOT = 25;
static constexpr uint8_t FIRST_CELL_SLOT = 1;
static constexpr uint8_t CELL_SLOT_END = 25;  // one past the 24th cell

// A slot read as a signed quantity: the zero-extended word narrowed to 16 bits.
static int16_t signed_slot(uint8_t index) { return static_cast<int16_t>(get_can_value(index)); }

// A word of 3600 gives 3.6 V.
double get_value_cellvoltage(uint8_t index) {
  double dRet = int16_to_double(signed_slot(index));
  return dRet / CELLVOLTAGE_DIVISOR;
}

uint8_t get_percent_cellvoltage(uint8_t index) {
  return static_cast<uint8_t>(get_percent(signed_slot(index), CELL_PERCENT_MIN, CELL_PERCENT_MAX));
}

// The signed reading matters here: the word 0xFF38 is -200 and gives -2.00 A, where an unsigned
// reading would give 653.36 A.
double get_value_current(uint8_t index) {
  double dRet = int16_to_double(signed_slot(index));
  return dRet / CURRENT_DIVISOR;
}

double get_value_temperature(uint8_t index) {
  double dRet = int16_to_double(signed_slot(index));
  return dRet / TEMPERATURE_DIVISOR;
}

uint8_t get_value_bypass(uint8_t index) {
  uint8_t iRet = int16_to_int8(signed_slot(index));
  return iRet;
}

// Any non-zero word counts as on, not just 1.
bool get_value_switch(uint8_t index) {
  bool bRet = int16_to_bool(signed_slot(index));
  return bRet;
}

uint8_t get_percent_soc(uint8_t index) {
  (void)index;  // no message carries the state of charge yet; the bar shows a fixed level
  return STATE_OF_CHARGE;
}

// Read unsigned, unlike the slots that go through signed_slot: 0xFFFF comes back as 65535, not -1.
uint16_t get_value_motorspeed(uint8_t index) { return static_cast<uint16_t>(get_can_value(index)); }

// Adds slots 1 to 24 afresh on each call, so it mixes new and older cells while only some of the
// cell messages have arrived. 24 cells at 3600 mV give about 86.4 V.
double get_value_voltage(void) {
  double sum = 0.0;
  for (uint8_t i = FIRST_CELL_SLOT; i < CELL_SLOT_END; i++) {
    sum = get_value_cellvoltage(i) + sum;
  }
  return sum;
}

uint16_t get_value_current_abs(void) {
  double current = get_value_current(CURRENT_SLOT);
  // The sign has to go before the cast below, because converting a double of -1 or less to an
  // unsigned type is undefined in C++.
  if (current < 0.0) {
    current = current * SIGN_FACTOR;
  }
  uint16_t iRet = static_cast<uint16_t>(current);  // whole amperes, truncated
  return static_cast<uint16_t>(iRet / CURRENT_ABS_DIVISOR);
}

uint8_t get_percent_current(uint8_t index) {
  (void)index;  // the bar always follows the current of slot 25
  return static_cast<uint8_t>(
      get_percent(static_cast<int16_t>(get_value_current_abs()), CURRENT_PERCENT_MIN, CURRENT_PERCENT_MAX));
}

uint16_t get_value_power(void) {
  double voltage = get_value_voltage();
  uint16_t current = get_value_current_abs();
  // The sum of the cells is signed, so the product can be negative. That is why the cast below
  // goes through int first: the step from int to uint16_t is defined for negative numbers, the one
  // from double is not.
  double product = static_cast<double>(current) * voltage;
  // Truncated toward zero; a negative product keeps its low 16 bits.
  return static_cast<uint16_t>(static_cast<int>(product));
}

// --- CAN message decoding --------------------------------------------------------------

static constexpr unsigned WORDS_PER_MESSAGE = 4;

// Stores and refreshes four consecutive slots, one per word of the message. The caller's start
// value must keep them within 1 to 24, since slot 25 holds a current.
void set_can_values_cellvoltage(unsigned char index_startvalue, uint16_t* pData_Values) {
  for (int index = index_startvalue, byte_index = 0; index < index_startvalue + 4; byte_index++, index++) {
    set_can_value(static_cast<uint8_t>(index), pData_Values[byte_index]);
    display_refresh_value_cellvoltage(static_cast<uint8_t>(index));
  }
  // Pack voltage and power depend on all the cells, so they are refreshed once, after the whole
  // message is stored, rather than once per cell.
  display_refresh_value_voltage();
  display_refresh_value_power();
}

void set_can_values_temperature(unsigned char index_startvalue, uint16_t* pData_Values) {
  for (int index = index_startvalue, byte_index = 0; index < index_startvalue + 4; byte_index++, index++) {
    set_can_value(static_cast<uint8_t>(index), pData_Values[byte_index]);
    display_refresh_value_temperature(static_cast<uint8_t>(index));
  }
}

void set_can_values_fanspeed(unsigned char index_startvalue, uint16_t* pData_Values) {
  for (int index = index_startvalue, byte_index = 0; index < index_startvalue + 4; byte_index++, index++) {
    set_can_value(static_cast<uint8_t>(index), pData_Values[byte_index]);
    display_refresh_value_fanspeed(static_cast<uint8_t>(index));
  }
}

// Takes three words, not four: starting at 74 it fills 74 to 76, and a fourth would overwrite slot
// 77, the first warning.
void set_can_values_error(unsigned char index_startvalue, uint16_t* pData_Values) {
  for (int index = index_startvalue, byte_index = 0; index < index_startvalue + 3; byte_index++, index++) {
    set_can_value(static_cast<uint8_t>(index), pData_Values[byte_index]);
    display_refresh_value_error(static_cast<uint8_t>(index));
  }
}

// Three words again: starting at 77 it ends at 79, just before the second error block at 80.
void set_can_values_warning(unsigned char index_startvalue, uint16_t* pData_Values) {
  for (int index = index_startvalue, byte_index = 0; index < index_startvalue + 3; byte_index++, index++) {
    set_can_value(static_cast<uint8_t>(index), pData_Values[byte_index]);
    display_refresh_value_warning(static_cast<uint8_t>(index));
  }
}

// Needs eight readable bytes whatever the identifier, because all four words are built before the
// identifier is looked at. Messages that use fewer words ignore the rest.
void new_can_message(uint16_t can_id, uint8_t* pData_Bytes) {
  uint16_t pData_Values[WORDS_PER_MESSAGE];
  for (unsigned i = 0; i < WORDS_PER_MESSAGE; i++) {
    // The low byte comes first: 0x10, 0x0E gives 16 + 256 * 14 = 3600. Building the word by
    // arithmetic makes it independent of the processor's byte order and of the buffer's alignment.
    pData_Values[i] = static_cast<uint16_t>(pData_Bytes[2 * i] + 256 * pData_Bytes[2 * i + 1]);
  }

  switch (can_id) {
    case 0x000:
      set_can_value(73, pData_Values[0]);
      display_refresh_value_switch(73);
      break;
    case 0x010: set_can_values_error(74, pData_Values); break;
    case 0x011: set_can_values_error(80, pData_Values); break;
    case 0x020: set_can_values_warning(77, pData_Values); break;
    case 0x021: set_can_values_warning(83, pData_Values); break;
    case 0x030: set_can_values_cellvoltage(1, pData_Values); break;
    case 0x031: set_can_values_cellvoltage(5, pData_Values); break;
    case 0x032: set_can_values_cellvoltage(9, pData_Values); break;
    case 0x040: set_can_values_cellvoltage(13, pData_Values); break;
    case 0x041: set_can_values_cellvoltage(17, pData_Values); break;
    // The last cell block, slots 21 to 24, ends where get_value_voltage stops adding.
    case 0x042: set_can_values_cellvoltage(21, pData_Values); break;
    case 0x050:
      // Both words are stored before any refresh. Slot 25 is the one that get_value_current_abs
      // reads, so this message also refreshes the current bar and the power.
      set_can_value(25, pData_Values[0]);
      set_can_value(27, pData_Values[1]);
      display_refresh_value_current(25);
      display_refresh_percent_current(25);
      display_refresh_value_currentlow(27);
      display_refresh_value_power();
      break;
    case 0x060:
      set_can_value(26, pData_Values[0]);
      set_can_value(28, pData_Values[1]);
      display_refresh_value_current(26);
      display_refresh_value_currentlow(28);
      display_refresh_value_power();
      break;
    case 0x070:
      set_can_value(29, pData_Values[0]);
      display_refresh_value_currentcenter(29);
      display_refresh_value_power();
      break;
    case 0x080: set_can_values_temperature(30, pData_Values); break;
    case 0x081: set_can_values_temperature(34, pData_Values); break;
    case 0x082: set_can_values_temperature(38, pData_Values); break;
    case 0x090: set_can_values_temperature(42, pData_Values); break;
    case 0x091: set_can_values_temperature(46, pData_Values); break;
    case 0x092: set_can_values_temperature(50, pData_Values); break;
    case 0x100:
      // Just one temperature here, so the slot is stored directly; the four-word helper would also
      // overwrite slots 55 to 57.
      set_can_value(54, pData_Values[0]);
      display_refresh_value_temperature(54);
      break;
    case 0x110:
      set_can_value(55, pData_Values[0]);
      display_refresh_value_bypass(55);
      break;
    case 0x120:
      set_can_value(56, pData_Values[0]);
      display_refresh_value_bypass(56);
      break;
    case 0x130: set_can_values_fanspeed(57, pData_Values); break;
    case 0x135: set_can_values_fanspeed(61, pData_Values); break;
    case 0x140: set_can_values_fanspeed(65, pData_Values); break;
    case 0x145: set_can_values_fanspeed(69, pData_Values); break;
    case 0x150:
      set_can_value(86, pData_Values[0]);
      display_refresh_value_egas(86);
      break;
    case 0x160:
      set_can_value(87, pData_Values[0]);
      display_refresh_value_motorspeed(87);
      break;
    case 0x170:
      set_can_value(88, pData_Values[0]);
      display_refresh_value_speed(88);
      break;
    default:
      break;  // not one of the instrument's messages: nothing changes
  }
}
