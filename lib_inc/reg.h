// The register access type: the one seam between the firmware image and the host build.
//
// Register blocks (I2C_TypeDef, CAN_TypeDef, ...) are structs of reg<T> members laid out
// as on the chip. In the firmware build reg<T> is a plain volatile register: every read is
// one load and every write one store at the chip's address. In the host build the same
// structs sit in a host memory window, and every access goes, with its chip address, width
// and value, to the virtual board's bus. Compound assignments are always one read followed
// by one write, exactly as the silicon sees a read-modify-write.
#ifndef VELMORA_REG_H
#define VELMORA_REG_H

#include <stdint.h>

#ifndef VELMORA_HOST
#define VELMORA_HOST 0
#endif

#if VELMORA_HOST

// Provided by the virtual board (sim/carriers/host/host_carrier.cpp).
uint32_t board_bus_read(uint32_t address, unsigned width);
void board_bus_write(uint32_t address, unsigned width, uint32_t value);
void board_idle();

// A pass of a delay loop costs a count down of the passes the board lets run before it looks
// at its clock again; only when they are spent does the pass reach the board.
extern int64_t board_loop_passes_left;
void board_loop_passes_spent();
inline void board_loop_pass() {
  if (--board_loop_passes_left > 0) return;
  board_loop_passes_spent();
}

// Host memory windows standing in for the peripheral region and the system control space.
constexpr uint32_t BOARD_PERIPH_BASE = 0x40000000u;
constexpr uint32_t BOARD_PERIPH_SIZE = 0x00024000u;
constexpr uint32_t BOARD_SCS_BASE = 0xE000E000u;
constexpr uint32_t BOARD_SCS_SIZE = 0x00001000u;
extern unsigned char board_periph_window[BOARD_PERIPH_SIZE];
extern unsigned char board_scs_window[BOARD_SCS_SIZE];

// Chip address of a register that lives in one of the host windows.
inline uint32_t board_chip_address(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  if (b >= board_scs_window && b < board_scs_window + BOARD_SCS_SIZE) {
    return BOARD_SCS_BASE + static_cast<uint32_t>(b - board_scs_window);
  }
  return BOARD_PERIPH_BASE + static_cast<uint32_t>(b - board_periph_window);
}

// Pointer to the register block at a chip address.
template <typename Block>
inline Block* board_block(uint32_t chip_address) {
  if (chip_address >= BOARD_SCS_BASE) {
    return reinterpret_cast<Block*>(board_scs_window + (chip_address - BOARD_SCS_BASE));
  }
  return reinterpret_cast<Block*>(board_periph_window + (chip_address - BOARD_PERIPH_BASE));
}

template <typename T>
class reg {
 public:
  reg() = default;
  reg(const reg&) = delete;
  reg& operator=(const reg&) = delete;

  operator T() const { return static_cast<T>(board_bus_read(board_chip_address(this), sizeof(T))); }
  reg& operator=(T v) {
    board_bus_write(board_chip_address(this), sizeof(T), v);
    return *this;
  }
  reg& operator|=(T v) { return *this = static_cast<T>(T(*this) | v); }
  reg& operator&=(T v) { return *this = static_cast<T>(T(*this) & v); }
  reg& operator^=(T v) { return *this = static_cast<T>(T(*this) ^ v); }

 private:
  T storage_;  // keeps the chip's layout; never read or written
};

#else  // firmware image

// Empty in the image: the idle loop stays an empty endless loop and the delay loops cost
// exactly their own instructions.
inline void board_idle() {}
inline void board_loop_pass() {}

template <typename Block>
inline Block* board_block(uint32_t chip_address) {
  return reinterpret_cast<Block*>(chip_address);
}

template <typename T>
class reg {
 public:
  reg(const reg&) = delete;
  reg& operator=(const reg&) = delete;

  operator T() const { return value_; }
  reg& operator=(T v) {
    value_ = v;
    return *this;
  }
  reg& operator|=(T v) { return *this = static_cast<T>(value_ | v); }
  reg& operator&=(T v) { return *this = static_cast<T>(value_ & v); }
  reg& operator^=(T v) { return *this = static_cast<T>(value_ ^ v); }

 private:
  volatile T value_;
};

#endif

static_assert(sizeof(reg<uint32_t>) == 4 && sizeof(reg<uint16_t>) == 2 && sizeof(reg<uint8_t>) == 1,
              "a register occupies exactly its width");

#endif
