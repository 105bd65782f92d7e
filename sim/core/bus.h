// The bus of the virtual board: decodes chip addresses to the peripheral models.
// Every register access of the firmware, from the host carrier or from the emulator,
// arrives here with its chip address, width in bytes and value.
#ifndef VELMORA_SIM_BUS_H
#define VELMORA_SIM_BUS_H

#include <array>
#include <cstdint>
#include <memory>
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

// Addresses decode to models through a page table: one look-up by address finds the model of a
// 1 KB page (the STM32F103's peripheral blocks are 1 KB each). A page that a block covers only
// in part, or that two blocks share, falls back to a search of the blocks.
class Bus {
 public:
  static constexpr unsigned kPageBits = 10;
  static constexpr unsigned kTableBits = 20;  // one table of pages per MB

  void attach(std::uint32_t base, std::uint32_t size, Peripheral& model) {
    regions_.push_back({base, size, &model});
    for (std::uint64_t page = base >> kPageBits; page <= (std::uint64_t{base} + size - 1) >> kPageBits; ++page) {
      const auto first = static_cast<std::uint32_t>(page << kPageBits);
      Slot& slot = slot_for(first);
      const bool whole = base <= first && std::uint64_t{first} + (1u << kPageBits) <= std::uint64_t{base} + size;
      if (whole && slot.model == nullptr && !slot.shared) {
        slot.model = &model;
        slot.base = base;
      } else {
        slot.model = nullptr;
        slot.shared = true;
      }
    }
  }

  // The model that decodes `address` and the offset within its block, or nullptr.
  Peripheral* decode(std::uint32_t address, std::uint32_t& offset) {
    const auto& table = tables_[address >> kTableBits];
    if (table) {
      const Slot& slot = (*table)[(address >> kPageBits) & kSlotMask];
      if (slot.model != nullptr) {
        offset = address - slot.base;
        return slot.model;
      }
      if (slot.shared) {
        for (const Region& r : regions_) {
          if (address >= r.base && address - r.base < r.size) {
            offset = address - r.base;
            return r.model;
          }
        }
      }
    }
    return nullptr;
  }

  // The one model that decodes every address of the page holding `address`, and its block's
  // base; nullptr where the page has no model or is covered in part or by several (decode()
  // then searches). For a carrier that keeps the pages it reaches in a table of its own.
  Peripheral* whole_page(std::uint32_t address, std::uint32_t& base) const {
    const auto& table = tables_[address >> kTableBits];
    if (!table) return nullptr;
    const Slot& slot = (*table)[(address >> kPageBits) & kSlotMask];
    base = slot.base;
    return slot.model;
  }

  std::uint32_t read(std::uint32_t address, unsigned width) {
    std::uint32_t offset = 0;
    if (Peripheral* p = decode(address, offset)) return p->read(offset, width);
    fault(address, width, false, "no peripheral at this address");
    return 0;
  }
  void write(std::uint32_t address, unsigned width, std::uint32_t value) {
    std::uint32_t offset = 0;
    if (Peripheral* p = decode(address, offset)) {
      p->write(offset, width, value);
      return;
    }
    fault(address, width, true, "no peripheral at this address");
  }

  // A debugger's read (Peripheral::peek); 0 where no model decodes the address.
  std::uint32_t peek(std::uint32_t address, unsigned width) {
    std::uint32_t offset = 0;
    Peripheral* p = decode(address, offset);
    if (p == nullptr) return 0;
    ++peeking_;
    const std::uint32_t value = p->peek(offset, width);
    --peeking_;
    return value;
  }

  // Models report wrong accesses here. The first kFaultsKept are kept; all are counted (a
  // firmware that repeats a wrong access for ever costs no memory for it).
  static constexpr std::size_t kFaultsKept = 1000;
  void fault(std::uint32_t address, unsigned width, bool write, std::string what) {
    if (peeking_ > 0) return;
    ++fault_count_;
    if (faults_.size() < kFaultsKept) faults_.push_back({address, width, write, std::move(what)});
  }
  const std::vector<AccessFault>& faults() const { return faults_; }
  std::uint64_t fault_count() const { return fault_count_; }

 private:
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* model;
  };
  struct Slot {
    Peripheral* model = nullptr;  // the one model of the whole page
    std::uint32_t base = 0;       // its block's base
    bool shared = false;          // covered in part, or by more than one block
  };
  static constexpr std::uint32_t kSlots = 1u << (kTableBits - kPageBits);
  static constexpr std::uint32_t kSlotMask = kSlots - 1;
  using Table = std::array<Slot, kSlots>;

  Slot& slot_for(std::uint32_t address) {
    auto& table = tables_[address >> kTableBits];
    if (!table) table = std::make_unique<Table>();
    return (*table)[(address >> kPageBits) & kSlotMask];
  }

  std::vector<Region> regions_;
  std::array<std::unique_ptr<Table>, std::size_t{1} << (32 - kTableBits)> tables_{};
  std::vector<AccessFault> faults_;
  std::uint64_t fault_count_ = 0;
  unsigned peeking_ = 0;
};

}  // namespace sim

#endif
