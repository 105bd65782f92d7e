/*
 * Supplies the register numbering and the two XML documents from which the debugger learns the
 * target. register_index and the reg elements of target_xml describe the same numbering, so a
 * change to one needs the other changed with it. The register text is fixed and built once, while
 * the memory map is formatted anew from the layout passed in.
 */
#include "sim/frontends/gdb/target_description.h"

#include <cstdio>

namespace sim::gdb {

int register_index(std::uint32_t number) {
  if (number <= 15) return static_cast<int>(number);
  // 25 gives 25 - 25 + 16 = 16 and 31 gives 22, the last index below kRegisterCount. Numbers 16 to
  // 24 fall through to -1.
  if (number >= 25 && number <= 31) return static_cast<int>(number - 25 + kXpsrIndex);
  return -1;
}

const std::string& target_xml() {
  // A reg without a regnum takes the number after its predecessor, so r1 to pc become 1 to 15 and
  // their order matters; xpsr has to state 25 because of the gap.
  static const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
      "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
      "<reg name=\"r1\" bitsize=\"32\"/>\n"
      "<reg name=\"r2\" bitsize=\"32\"/>\n"
      "<reg name=\"r3\" bitsize=\"32\"/>\n"
      "<reg name=\"r4\" bitsize=\"32\"/>\n"
      "<reg name=\"r5\" bitsize=\"32\"/>\n"
      "<reg name=\"r6\" bitsize=\"32\"/>\n"
      "<reg name=\"r7\" bitsize=\"32\"/>\n"
      "<reg name=\"r8\" bitsize=\"32\"/>\n"
      "<reg name=\"r9\" bitsize=\"32\"/>\n"
      "<reg name=\"r10\" bitsize=\"32\"/>\n"
      "<reg name=\"r11\" bitsize=\"32\"/>\n"
      "<reg name=\"r12\" bitsize=\"32\"/>\n"
      "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
      "<reg name=\"lr\" bitsize=\"32\"/>\n"
      "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
      "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
      "</feature>\n"
      "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
      "<reg name=\"msp\" bitsize=\"32\" regnum=\"26\" type=\"data_ptr\" group=\"system\"/>\n"
      "<reg name=\"psp\" bitsize=\"32\" regnum=\"27\" type=\"data_ptr\" group=\"system\"/>\n"
      "<reg name=\"primask\" bitsize=\"32\" regnum=\"28\" group=\"system\"/>\n"
      "<reg name=\"basepri\" bitsize=\"32\" regnum=\"29\" group=\"system\"/>\n"
      "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"30\" group=\"system\"/>\n"
      "<reg name=\"control\" bitsize=\"32\" regnum=\"31\" group=\"system\"/>\n"
      "</feature>\n"
      "</target>\n";
  return xml;
}

std::string memory_map_xml(const MemoryLayout& l) {
  char text[1024];
  // flash_size is passed twice, for the alias at address 0 and for the flash itself, and the
  // arguments must keep the order of the placeholders. The default layout gives 0x10000 / 0x400 =
  // 64 erase blocks. Text added here has to fit the buffer, as snprintf cuts off the rest.
  std::snprintf(text, sizeof text,
                "<?xml version=\"1.0\"?>\n"
                "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                "<memory-map>\n"
                "<memory type=\"rom\" start=\"0x0\" length=\"0x%x\"/>\n"
                "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                "<property name=\"blocksize\">0x%x</property>\n"
                "</memory>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "</memory-map>\n",
                l.flash_size, l.flash_base, l.flash_size, l.flash_page, l.ram_base, l.ram_size, l.peripheral_base,
                l.peripheral_size, l.scs_base, l.scs_size);
  return text;
}

}  // namespace sim::gdb
