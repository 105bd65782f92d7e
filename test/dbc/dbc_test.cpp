// velmora.dbc held against the instrument's own decoder (module holder with a display that
// only records) and against the tools' message table: every word the decoder stores has a
// signal that reads it as the instrument's conversions do, and no ignored word has one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "holder.h"
#include "recording_display.h"
#include "sim/core/message_table.h"
#include "test/support/patterns.h"

namespace {

const std::string kDbcPath = std::string(VELMORA_SOURCE_DIR) + "/velmora.dbc";

// The start bit counts from the beginning of the payload, so start / 16 is the word and start % 16
// the bit within it. That reading of the position holds for little-endian signals, which a test
// below requires.
struct Signal {
  std::string name;
  int start = 0;
  int length = 0;
  bool little_endian = false;
  bool is_signed = false;
  double factor = 0;
  double offset = 0;
  std::string unit;
  // Kept as the single token that ends the line; the format test looks it up as one node name, so
  // a comma-separated list would fail there.
  std::string receivers;
};

struct Message {
  unsigned id = 0;
  std::string name;
  int dlc = 0;
  std::string transmitter;
  std::vector<Signal> signals;
};

// The parsed file, with its lines also kept unchanged for the checks on form. Signal comments are
// keyed by identifier and name together, because a signal name need only be unique within its
// message.
struct Dbc {
  std::vector<std::string> lines;
  std::vector<std::string> nodes;
  std::map<unsigned, Message> messages;
  std::map<std::string, std::string> attributes;  // network attributes: BA_ "Name" value;
  std::set<unsigned> message_comments;
  std::set<std::pair<unsigned, std::string>> signal_comments;
};

// Reads the database line by line and tries the patterns in turn. A signal line is added to the
// message most recently opened. Other lines are kept in the line list and otherwise passed over,
// unless they look like a message or signal line that its pattern did not accept, which is
// reported as a failure.
Dbc load_dbc() {
  Dbc dbc;
  std::ifstream in(kDbcPath);
  EXPECT_TRUE(in.good()) << kDbcPath;
  static const test_support::Pattern bo(R"re(^BO_ (\d+) (\w+): (\d+) (\w+)$)re");
  static const test_support::Pattern sg(
      R"re(^ SG_ (\w+) : (\d+)\|(\d+)@([01])([+-]) \(([-0-9.eE]+),([-0-9.eE]+)\) \[([-0-9.eE]+)\|([-0-9.eE]+)\] "([^"]*)" (\S+)$)re");
  static const test_support::Pattern bu(R"re(^BU_:((?: \w+)*)$)re");
  static const test_support::Pattern ba(R"re(^BA_ "(\w+)" ([^;]+);$)re");
  static const test_support::Pattern cm_bo(R"re(^CM_ BO_ (\d+) "[^"]*";$)re");
  static const test_support::Pattern cm_sg(R"re(^CM_ SG_ (\d+) (\w+) "[^"]*";$)re");
  // Points into the message map. Elements of a std::map do not move when others are inserted, so
  // the pointer stays valid while the file is read.
  Message* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    dbc.lines.push_back(line);
    std::optional<test_support::Groups> found;
    if ((found = bo.match(line))) {
      const test_support::Groups& m = *found;
      Message msg;
      msg.id = static_cast<unsigned>(std::stoul(m[1]));
      msg.name = m[2];
      msg.dlc = std::stoi(m[3]);
      msg.transmitter = m[4];
      // The pointer must be to the copy in the map, not to the local msg, or the signals that
      // follow would be lost. A second message line with the same identifier replaces the first.
      current = &(dbc.messages[msg.id] = msg);
    } else if ((found = sg.match(line))) {
      const test_support::Groups& m = *found;
      // An ASSERT_ macro needs a function returning void, so this one records the failure and the
      // next line skips the signal instead of following a null pointer.
      EXPECT_NE(nullptr, current) << line;
      if (current == nullptr) continue;
      Signal s;
      s.name = m[1];
      s.start = std::stoi(m[2]);
      s.length = std::stoi(m[3]);
      s.little_endian = m[4] == "1";
      s.is_signed = m[5] == "-";
      s.factor = std::stod(m[6]);
      s.offset = std::stod(m[7]);
      // Groups 8 and 9 are the signal's minimum and maximum, which no test here uses.
      s.unit = m[10];
      s.receivers = m[11];
      current->signals.push_back(s);
    } else if ((found = bu.match(line))) {
      const test_support::Groups& m = *found;
      std::istringstream names(m[1]);
      for (std::string n; names >> n;) dbc.nodes.push_back(n);
    } else if ((found = ba.match(line))) {
      const test_support::Groups& m = *found;
      dbc.attributes[m[1]] = m[2];
    } else if ((found = cm_bo.match(line))) {
      const test_support::Groups& m = *found;
      dbc.message_comments.insert(static_cast<unsigned>(std::stoul(m[1])));
    } else if ((found = cm_sg.match(line))) {
      const test_support::Groups& m = *found;
      dbc.signal_comments.insert({static_cast<unsigned>(std::stoul(m[1])), m[2]});
    } else {
      // Without these two checks a slightly malformed line would just vanish from the parsed data,
      // and the comparisons would blame the decoder or the message table.
      EXPECT_EQ(std::string::npos, line.find(" SG_ ")) << "signal line not understood: " << line;
      EXPECT_NE(0u, line.rfind("BO_ ", 0)) << "message line not understood: " << line;
    }
    // A blank line closes the message, so a stray signal line further down is reported instead of
    // joining the wrong message.
    if (line.empty()) current = nullptr;
  }
  return dbc;
}

// Four distinct non-zero words, so a changed slot tells which word went into it.
constexpr std::uint16_t kWords[4] = {0x1101, 0x2202, 0x3303, 0x4404};

// What the decoder stores for a message with identifier id: word -> slot.
std::map<int, int> stored_words(std::uint16_t id) {
  // The value table and the recorded calls are global. Clearing the table first means that a
  // nonzero slot afterwards was written by this one message. Callers lose whatever they had put
  // into the table.
  std::memset(tbl_can_values, 0, sizeof tbl_can_values);
  recording_display::calls().clear();
  std::uint8_t bytes[8];
  for (int k = 0; k < 4; ++k) {
    // The low byte goes first, so word 0, 0x1101, is sent as 01 11.
    bytes[2 * k] = static_cast<std::uint8_t>(kWords[k] & 0xFF);
    bytes[2 * k + 1] = static_cast<std::uint8_t>(kWords[k] >> 8);
  }
  new_can_message(id, bytes);
  std::map<int, int> stored;
  for (int slot = 0; slot < 256; ++slot) {
    // Zero can stand for "not written" because none of the four test words is zero.
    if (tbl_can_values[slot] == 0) continue;
    int word = -1;
    for (int k = 0; k < 4; ++k) {
      if (tbl_can_values[slot] == kWords[k]) word = k;
    }
    // The word index is still -1 if the slot matches none of the four, as it would if the decoder
    // swapped the bytes or changed the value.
    EXPECT_GE(word, 0) << "slot " << slot << " holds a value that is no message word";
    EXPECT_EQ(0u, stored.count(word)) << "word " << word << " stored twice";
    stored[word] = slot;
  }
  return stored;
}

// The 16-bit word a signal lies in.
int word_of(const Signal& s) { return s.start / 16; }

// The physical value a DBC signal gives for raw word `raw` of its message.
double dbc_value(const Signal& s, std::uint16_t raw) {
  // Shifts the signal down to bit 0 and masks it to its length. A one-bit signal at start 5 reads
  // 0 from 0x00C1: shifted by 5 that is 6, whose lowest bit is 0. The signal must lie within one
  // word, which the first test below checks.
  const unsigned bits = (static_cast<unsigned>(raw) >> (s.start % 16)) & ((1u << s.length) - 1u);
  long value = static_cast<long>(bits);
  // Two's complement: a set top bit takes 2^length off. For 16 bits, 0xFFFF becomes 65535 - 65536
  // = -1 and 0x8000 becomes -32768.
  if (s.is_signed && (bits & (1u << (s.length - 1))) != 0) value -= 1L << s.length;
  return static_cast<double>(value) * s.factor + s.offset;
}

// The instrument's reading of slot `slot` (holding the raw word) against the signal's
// physical value: through the conversion that reads the slot, or the raw word itself for a
// slot that no conversion reads.
void expect_same_reading(int slot, const Signal& s, double physical) {
  // The conversions are given only a slot number and read the shared table, so the raw word must
  // be stored in the slot before this is called.
  const auto index = static_cast<std::uint8_t>(slot);
  const std::uint16_t raw = tbl_can_values[slot];
  SCOPED_TRACE("slot " + std::to_string(slot) + " holding " + std::to_string(raw));
  if (slot >= 1 && slot <= 24) {
    // The small tolerance allows for floating-point rounding, since the two sides may reach the
    // scaled value by different arithmetic.
    EXPECT_NEAR(get_value_cellvoltage(index), physical, 1e-9);
  } else if (slot == 25 || slot == 26) {
    EXPECT_NEAR(get_value_current(index), physical, 1e-9);
  } else if (slot >= 30 && slot <= 54) {
    EXPECT_NEAR(get_value_temperature(index), physical, 1e-9);
  } else if (slot == 55 || slot == 56) {
    // The conversion returns the flags of the whole word while the signal is a single bit, so the
    // bit is picked out at the signal's own position.
    EXPECT_EQ((get_value_bypass(index) >> (s.start % 16)) & 1u, physical);  // one flag per bit
  } else if (slot == 73) {
    EXPECT_EQ(get_value_switch(index), physical != 0.0);  // closed when not 0
  } else if (slot == 87) {
    EXPECT_EQ(get_value_motorspeed(index), physical);
  } else {
    EXPECT_EQ(static_cast<double>(raw), physical);
  }
}

// 0x7FFF and 0x8000 lie on either side of the sign change, so a signal declared with the wrong
// signedness shows up. 0x0D0A and 0x1234 have unequal bytes and reveal a swapped byte order.
constexpr std::uint16_t kRawWords[] = {0x0000, 0x0001, 0x0D0A, 0x1234, 0x7FFF, 0x8000, 0xFFFF, 0x00C1};

TEST(VelmoraDbc, EveryWordTheDecoderStoresHasASignalAndNoIgnoredWordHasOne) {
  const Dbc dbc = load_dbc();
  std::set<unsigned> decoded_ids;
  // Walks the whole 11-bit range, so a message the decoder knows but the database lacks is found
  // as well as the reverse.
  for (unsigned id = 0; id < 0x800; ++id) {
    const std::map<int, int> stored = stored_words(static_cast<std::uint16_t>(id));
    std::set<int> stored_set;
    for (const auto& [word, slot] : stored) stored_set.insert(word);
    // A set, because the flags of one word are separate signals and must count as one word.
    std::set<int> signal_words;
    const auto it = dbc.messages.find(id);
    if (it != dbc.messages.end()) {
      for (const Signal& s : it->second.signals) {
        // start + length - 1 is the signal's last bit. A 16-bit signal at start 8 would end at bit
        // 23, in word 1, and be reported; the value helpers above cannot read such a signal.
        EXPECT_EQ(word_of(s), (s.start + s.length - 1) / 16) << s.name << " crosses a word boundary";
        signal_words.insert(word_of(s));
      }
    }
    EXPECT_EQ(stored_set, signal_words) << "identifier 0x" << std::hex << id;
    if (!stored.empty()) decoded_ids.insert(id);

    // The tools' message table says the same, slot by slot.
    std::map<int, int> table;
    if (const sim::MessageInfo* m = sim::find_message(static_cast<std::uint16_t>(id))) {
      for (std::size_t k = 0; k < m->word_count; ++k) table[m->words[k].word] = m->words[k].slot;
    }
    EXPECT_EQ(stored, table) << "identifier 0x" << std::hex << id;
  }
  // Fixes the number of decoded messages. The comparisons in the loop would also pass if decoder,
  // database and table were all empty.
  EXPECT_EQ(30u, decoded_ids.size());
  std::set<unsigned> dbc_ids;
  for (const auto& [id, message] : dbc.messages) dbc_ids.insert(id);
  EXPECT_EQ(decoded_ids, dbc_ids);
}

TEST(VelmoraDbc, SignalsReadTheirWordAsTheInstrumentConvertsIt) {
  const Dbc dbc = load_dbc();
  for (const auto& [id, message] : dbc.messages) {
    // Supplies the slot for each word and, as a side effect, leaves the table holding just this
    // message's words.
    const std::map<int, int> stored = stored_words(static_cast<std::uint16_t>(id));
    const sim::MessageInfo* info = sim::find_message(static_cast<std::uint16_t>(id));
    ASSERT_NE(nullptr, info) << message.name;
    EXPECT_EQ(info->name, message.name);
    for (const Signal& s : message.signals) {
      SCOPED_TRACE(message.name + "." + s.name);
      EXPECT_TRUE(s.little_endian);
      EXPECT_EQ(0.0, s.offset);
      const int word = word_of(s);
      ASSERT_EQ(1u, stored.count(word));
      const int slot = stored.at(word);
      // Indexing by word number relies on the table listing a message's words from word 0 on,
      // without gaps.
      const sim::MessageWord& w = info->words[static_cast<std::size_t>(word)];
      const sim::Scaling scaling = sim::scaling(w.quantity);
      EXPECT_EQ(scaling.unit, s.unit);
      if (w.quantity == sim::Quantity::BypassFlags) {
        // Six flags, bits 0 to 5 of the word, named after their cells.
        EXPECT_EQ(1, s.length);
        EXPECT_LT(s.start % 16, sim::kBypassBits);
        char name[32];
        // The flag's cell number is the word's first cell plus the bit, padded to two digits: with
        // first cell 1, bit 3 gives the ending 04.
        std::snprintf(name, sizeof name, "%s%02d", w.name, w.first_cell + s.start % 16);
        EXPECT_EQ(name, s.name);
      } else {
        EXPECT_EQ(16, s.length);
        EXPECT_EQ(0, s.start % 16);
        EXPECT_EQ(w.name, s.name);
        EXPECT_EQ(scaling.is_signed, s.is_signed);
        EXPECT_DOUBLE_EQ(scaling.factor, s.factor);
      }
      for (std::uint16_t raw : kRawWords) {
        // Writes the slot directly instead of sending another message, so the conversion is tested
        // apart from the storing.
        tbl_can_values[slot] = raw;
        expect_same_reading(slot, s, dbc_value(s, raw));
      }
    }
  }
}

// The message table and the database name the same messages and the same signals, each
// way: a quantity added to one and not the other, or renamed in one, fails here.
TEST(VelmoraDbc, MessageTableAndDatabaseNameTheSameMessagesAndSignals) {
  const Dbc dbc = load_dbc();
  std::map<unsigned, std::string> table_messages;
  std::set<std::pair<unsigned, std::string>> table_signals;
  for (const sim::MessageInfo& m : sim::kMessages) {
    table_messages[m.id] = m.name;
    for (std::size_t k = 0; k < m.word_count; ++k) {
      const sim::MessageWord& w = m.words[k];
      if (w.quantity != sim::Quantity::BypassFlags) {
        table_signals.insert({m.id, w.name});
        continue;
      }
      // One table entry for a flags word stands for several database signals, so it is expanded
      // into one name per bit before the two sets are compared.
      for (int bit = 0; bit < sim::kBypassBits; ++bit) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%02d", w.name, w.first_cell + bit);
        table_signals.insert({m.id, name});
      }
    }
  }
  std::map<unsigned, std::string> dbc_messages;
  std::set<std::pair<unsigned, std::string>> dbc_signals;
  for (const auto& [id, message] : dbc.messages) {
    dbc_messages[id] = message.name;
    for (const Signal& sig : message.signals) dbc_signals.insert({id, sig.name});
  }
  EXPECT_EQ(table_messages, dbc_messages);
  std::vector<std::pair<unsigned, std::string>> only_in_table, only_in_dbc;
  // std::set_difference needs both ranges sorted by the same order, which two sets of the same
  // pair type provide. The differences are listed by name, so a failure says which signal to add
  // or rename and on which side.
  std::set_difference(table_signals.begin(), table_signals.end(), dbc_signals.begin(), dbc_signals.end(),
                      std::back_inserter(only_in_table));
  std::set_difference(dbc_signals.begin(), dbc_signals.end(), table_signals.begin(), table_signals.end(),
                      std::back_inserter(only_in_dbc));
  for (const auto& [id, name] : only_in_table) ADD_FAILURE() << "0x" << std::hex << id << " " << name << " is not in velmora.dbc";
  for (const auto& [id, name] : only_in_dbc) ADD_FAILURE() << "0x" << std::hex << id << " " << name << " is not in the message table";
  EXPECT_EQ(table_signals.size(), dbc_signals.size());
}

// Forms that SavvyCAN's line patterns, cantools and canmatrix all read.
TEST(VelmoraDbc, FileUsesFormsThatCommonToolsRead) {
  const Dbc dbc = load_dbc();
  ASSERT_FALSE(dbc.lines.empty());
  EXPECT_EQ("VERSION \"\"", dbc.lines.front());
  // Being a set, it can tell whether a line is present but not how often it occurs.
  const std::set<std::string> lines(dbc.lines.begin(), dbc.lines.end());
  EXPECT_EQ(1u, lines.count("NS_ :"));
  EXPECT_EQ(1u, lines.count("BS_:"));
  EXPECT_EQ(std::vector<std::string>({"Vehicle", "Instrument"}), dbc.nodes);
  EXPECT_EQ("125000", dbc.attributes.at("Baudrate"));
  EXPECT_EQ(1u, lines.count("BA_DEF_ \"Baudrate\" INT 0 1000000;"));

  static const test_support::Pattern savvy_bo(R"re(^BO\_ (\d+) (\w+) *: *(\d+) (\w+) *$)re");
  // Matched against the simplified line, which has lost its leading space; the loader's own
  // pattern, by contrast, requires that space.
  static const test_support::Pattern savvy_sg(
      R"re(^SG\_ *([-\w]+) *: *(\d+)\|(\d+)@(\d+)([\+|\-]) \(([0-9.+\-eE]+),([0-9.+\-eE]+)\) \[([0-9.+\-eE]+)\|([0-9.+\-eE]+)\] \"(.*)\" (.*))re");
  for (const std::string& line : dbc.lines) {
    for (char c : line) EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F)) << "not printable ASCII: " << line;
    // SavvyCAN collapses runs of white space before it matches.
    std::string simple;
    std::istringstream words(line);
    // Joins the words with single spaces and drops those at the ends, so " SG_ X  : 0|16" becomes
    // "SG_ X : 0|16".
    for (std::string w; words >> w;) simple += (simple.empty() ? "" : " ") + w;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    if (simple.rfind("BO_ ", 0) == 0) {
      EXPECT_TRUE(savvy_bo.match(simple).has_value()) << line;
    }
    if (simple.rfind("SG_ ", 0) == 0) {
      EXPECT_TRUE(savvy_sg.match(simple).has_value()) << line;
    }
    static const test_support::Pattern statement(R"re(^(CM_|VAL_|BA_|BA_DEF_|BA_DEF_DEF_) .*)re");
    if (statement.match(line)) {
      // The simplified line has no trailing white space, so its last character is the last visible
      // one. It cannot be empty here, because the pattern has matched a keyword.
      EXPECT_EQ(';', simple.back()) << "statement not closed on its line: " << line;
    }
  }

  const std::set<std::string> nodes(dbc.nodes.begin(), dbc.nodes.end());
  for (const auto& [id, message] : dbc.messages) {
    SCOPED_TRACE(message.name);
    EXPECT_LT(id, 0x800u);  // 11-bit identifiers, no extended-frame bit
    EXPECT_EQ(1u, nodes.count(message.transmitter));
    EXPECT_EQ(1u, dbc.message_comments.count(id));
    std::set<std::string> names;
    for (const Signal& s : message.signals) {
      // The first bit after the signal may at most equal the message's size in bits: a 16-bit
      // signal at start 48 needs all 8 bytes.
      EXPECT_LE(s.start + s.length, 8 * message.dlc) << s.name << " does not fit the message";
      EXPECT_EQ(1u, nodes.count(s.receivers)) << s.name;
      EXPECT_TRUE(names.insert(s.name).second) << s.name << " twice";
      EXPECT_EQ(1u, dbc.signal_comments.count({id, s.name})) << s.name << " has no comment";
    }
    // The length covers exactly the words the instrument stores.
    int last_word = 0;
    for (const Signal& s : message.signals) last_word = std::max(last_word, word_of(s));
    // Words are numbered from 0 and take two bytes each: if the highest word used is 2, the length
    // must be 2 * 3 = 6.
    EXPECT_EQ(2 * (last_word + 1), message.dlc);
  }
}

// The first of python3 and /usr/bin/python3 that has canmatrix, or "" if none.
std::string python_with_canmatrix() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    const std::string probe = std::string(python) + " -c 'import canmatrix.formats' >/dev/null 2>&1";
    // The import's exit status decides; an interpreter that is not installed also gives a nonzero
    // status from the shell and is passed over.
    if (std::system(probe.c_str()) == 0) return python;
  }
  return "";
}

// Runs a shell command, returns what it writes to standard output and sets *status to the result
// of pclose, or to -1 if the pipe cannot be opened. Callers that want error messages too must add
// 2>&1 to the command.
std::string capture(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // Reads until the end of the output before closing, so a command that prints more than the pipe
  // can hold is not left blocked.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  *status = pclose(pipe);
  return out;
}

// canmatrix reads the file and decodes each message's words to the values the instrument
// shows for them.
TEST(VelmoraDbc, CanmatrixDecodesFramesAsTheInstrumentDoes) {
  const std::string python = python_with_canmatrix();
  if (python.empty()) GTEST_SKIP() << "python3 with canmatrix (python3-canmatrix) is not installed";
  int status = -1;
  // Loads the file once by itself, so a parse failure is told apart from an error in the longer
  // script below.
  capture("cd " + std::string(VELMORA_SOURCE_DIR) + " && " + python +
              " -c \"import canmatrix.formats; canmatrix.formats.loadp('velmora.dbc')\" 2>&1",
          &status);
  ASSERT_EQ(0, status);

  const Dbc dbc = load_dbc();
  std::ostringstream script;
  // The script prints one BAUDRATE line, then one SIG line per payload and signal with the
  // identifier, the payload's first two bytes, the name and the value. The reading loop below
  // depends on this order of fields.
  script << "import canmatrix, canmatrix.formats\n"
         << "db = list(canmatrix.formats.loadp('" << kDbcPath << "').values())[0]\n"
         << "print('BAUDRATE', db.attributes.get('Baudrate'))\n"
         << "for payload in " << "[bytes.fromhex(h) for h in ('";
  // Each payload puts one raw word into every word of a message.
  for (std::size_t i = 0; i < std::size(kRawWords); ++i) {
    char hex[20];
    const unsigned w = kRawWords[i];
    // Low byte first, as the instrument expects: 0x1234 becomes 3412, four times over. The 16
    // digits and the terminator fit the 20 characters.
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X%02X%02X", w & 0xFF, w >> 8, w & 0xFF, w >> 8, w & 0xFF,
                  w >> 8, w & 0xFF, w >> 8);
    // The separator closes one Python string and opens the next, so the payloads end up as items
    // of one tuple.
    script << (i ? "','" : "") << hex;
  }
  script << "')]:\n"
         << "  for f in sorted(db.frames, key=lambda f: f.arbitration_id.id):\n"
         << "    for name, s in sorted(f.decode(bytearray(payload[:f.size])).items()):\n"
         << "      print('SIG', f.arbitration_id.id, payload[:2].hex(), name, float(s.phys_value))\n";
  // The quotes around EOF stop the shell from expanding anything in the script, which is fed to
  // Python through standard input.
  const std::string output = capture(python + " - 2>&1 <<'EOF'\n" + script.str() + "EOF\n", &status);
  ASSERT_EQ(0, status) << output;

  std::size_t seen = 0;
  bool baudrate_seen = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string tag;
    f >> tag;
    if (tag == "BAUDRATE") {
      std::string value;
      f >> value;
      EXPECT_EQ("125000", value);
      baudrate_seen = true;
      continue;
    }
    // Error output is mixed into the same stream, so lines with another tag, such as a warning,
    // are passed over.
    if (tag != "SIG") continue;
    unsigned id = 0;
    std::string first_bytes;
    std::string name;
    double value = 0;
    f >> id >> first_bytes >> name >> value;
    // Swaps the two bytes back into a number: "3412" becomes "1234", read as 0x1234.
    const std::uint16_t raw = static_cast<std::uint16_t>(std::stoul(first_bytes.substr(2, 2) + first_bytes.substr(0, 2), nullptr, 16));
    const Message& message = dbc.messages.at(id);
    const Signal* signal = nullptr;
    for (const Signal& s : message.signals) {
      if (s.name == name) signal = &s;
    }
    ASSERT_NE(nullptr, signal) << line;
    // stored_words() clears and refills the table, so the raw word can be put into the slot only
    // after this call.
    const int slot = stored_words(static_cast<std::uint16_t>(id)).at(word_of(*signal));
    tbl_can_values[slot] = raw;
    SCOPED_TRACE(line);
    expect_same_reading(slot, *signal, value);
    ++seen;
  }
  EXPECT_TRUE(baudrate_seen);
  std::size_t signals = 0;
  for (const auto& [id, message] : dbc.messages) signals += message.signals.size();
  // Each signal must have been seen once per raw word; without this count, a script that printed
  // no signals would pass.
  EXPECT_EQ(signals * std::size(kRawWords), seen);
}

}  // namespace
