// A firmware image as the linker wrote it: an ELF32 little-endian ARM executable, read into
// the segments a flash programmer would load (by their load addresses) and the symbol table
// that lets the emulator carrier find handlers, the heap's break and the stack by name.
#ifndef VELMORA_SIM_EMU_ELF_IMAGE_H
#define VELMORA_SIM_EMU_ELF_IMAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One PT_LOAD program header with its file bytes.
struct ElfSegment {
  std::uint32_t load_address = 0;     // p_paddr: where the bytes go (flash for .data's initial values)
  std::uint32_t virtual_address = 0;  // p_vaddr: where the code expects them at run time
  std::uint32_t memory_size = 0;      // p_memsz; bytes beyond the file bytes are zero
  std::uint32_t flags = 0;            // PF_X 1, PF_W 2, PF_R 4
  std::vector<std::uint8_t> bytes;    // p_filesz bytes
};

struct ElfSymbol {
  enum class Type { other, object, function };
  std::string name;       // as in the table (mangled for C++)
  std::string readable;   // demangled, or the name itself
  std::uint32_t value = 0;  // for Thumb functions with bit 0 set
  std::uint32_t size = 0;
  Type type = Type::other;
  bool global = false;

  // The function's first instruction (value without the Thumb bit).
  std::uint32_t address() const { return type == Type::function ? value & ~1u : value; }
};

// A memory of the chip that segments are loaded into or run from.
struct MemoryRegion {
  const char* name;  // "flash", "RAM"
  std::uint32_t base;
  std::uint32_t size;
};

class ElfImage {
 public:
  ElfImage() = default;
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;
  ElfImage(ElfImage&&) = default;  // the function index points into the moved symbol table
  ElfImage& operator=(ElfImage&&) = default;

  // Reads and checks the file; on a problem returns nothing and says why in `error`.
  static std::optional<ElfImage> read(const std::string& path, std::string& error);
  static std::optional<ElfImage> parse(const std::vector<std::uint8_t>& file, std::string& error);

  // Every loadable segment lies in the given memories: its file bytes at its load address, and
  // its whole memory size at its run-time address, each within one region. Otherwise says
  // which segment does not fit in `error`.
  bool fits(const std::vector<MemoryRegion>& regions, std::string& error) const;

  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  // The symbol of that exact name (mangled or demangled), or nullptr.
  const ElfSymbol* find(std::string_view name) const;
  // The first symbol whose demangled name ends with `suffix` (for names in anonymous
  // namespaces: "heap_break" finds "(anonymous namespace)::heap_break").
  const ElfSymbol* find_ending(std::string_view suffix) const;
  // The function whose code contains `address`, or nullptr.
  const ElfSymbol* function_at(std::uint32_t address) const;
  // Index into functions() of the function containing `address`, or -1.
  int function_index(std::uint32_t address) const;
  // The function symbols, in address order.
  const std::vector<const ElfSymbol*>& functions() const { return functions_; }

 private:
  void index();

  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::vector<const ElfSymbol*> functions_;
};

}  // namespace sim

#endif
