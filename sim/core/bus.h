// The bus of the virtual board: decodes chip addresses to the peripheral models.
// Every register access of the firmware, from the host carrier or from the emulator,
// arrives here with its chip address, width in bytes and value.
#ifndef VELMORA_SIM_BUS_H
#define VELMORA_SIM_BUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A register-level model of one peripheral block. Offsets are relative to the block's base.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const char* name() const = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  // A debugger's read: the value a read would return, without the read's side effects (no
  // flag cleared by a read sequence, no data register consumed, no FIFO released). The bus
  // keeps the access faults of a peek out of the record.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned width) = 0;
};

// A wrong access seen by the board: an address no model decodes, a width the register does
// not allow, a write to a read-only register, an access to an unclocked peripheral, ...
// Tests assert that a run leaves none.
struct AccessFault {
  std::uint32_t address;
  unsigned width;
  bool write;
  std::string what;
};

class Bus {
 public:
  void attach(std::uint32_t base, std::uint32_t size, Peripheral& model) { regions_.push_back({base, size, &model}); }

  std::uint32_t read(std::uint32_t address, unsigned width) {
    if (Region* r = find(address)) return r->model->read(address - r->base, width);
    fault(address, width, false, "no peripheral at this address");
    return 0;
  }
  void write(std::uint32_t address, unsigned width, std::uint32_t value) {
    if (Region* r = find(address)) {
      r->model->write(address - r->base, width, value);
      return;
    }
    fault(address, width, true, "no peripheral at this address");
  }

  // A debugger's read (Peripheral::peek); 0 where no model decodes the address.
  std::uint32_t peek(std::uint32_t address, unsigned width) {
    Region* r = find(address);
    if (r == nullptr) return 0;
    ++peeking_;
    const std::uint32_t value = r->model->peek(address - r->base, width);
    --peeking_;
    return value;
  }

  // Models report wrong accesses here.
  void fault(std::uint32_t address, unsigned width, bool write, std::string what) {
    if (peeking_ > 0) return;
    faults_.push_back({address, width, write, std::move(what)});
  }
  const std::vector<AccessFault>& faults() const { return faults_; }

 private:
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* model;
  };
  Region* find(std::uint32_t address) {
    for (Region& r : regions_) {
      if (address >= r.base && address - r.base < r.size) return &r;
    }
    return nullptr;
  }
  std::vector<Region> regions_;
  std::vector<AccessFault> faults_;
  unsigned peeking_ = 0;
};

}  // namespace sim

#endif
