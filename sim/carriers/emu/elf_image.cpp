/*
 * Turns a 32-bit little-endian ARM ELF executable into loadable segments and a symbol list, then
 * answers questions about them. read() collects the file's bytes and hands them to parse(), which
 * checks ranges before it reads from them and ends with index(), the step that builds the sorted
 * function table. Look-ups by address use that table, while look-ups by name walk the symbols in
 * file order. Failures come back as nullopt or false with the reason in `error`. fits() is a
 * separate check against a list of memory regions, which parse() does not run.
 */
#include "sim/carriers/emu/elf_image.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// An image with its symbols and debug sections is some megabytes; this is far above any.
constexpr std::size_t kLargestFile = std::size_t{256} << 20;

// Field offsets of the ELF32 structures; the file is read byte by byte, little-endian, so that
// the host's own layout and byte order do not matter.
#define VELMORA_ELF_AT(type, field) static_cast<std::uint64_t>(offsetof(type, field))

// Keeps only a reference, so the byte vector must outlive it. The accessors do not check their
// offsets: a has() covering the range must come first.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // Compares by subtraction because offset + size could wrap. In a file of 100 bytes, offset 90
  // with size 20 fails, as 20 > 100 - 90; offset 100 with size 0 passes.
  bool has(std::uint64_t offset, std::uint64_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
  std::uint32_t u32(std::uint64_t o) const {
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
    // shift into the sign bit of an int.
    return static_cast<std::uint32_t>(bytes_[o]) | static_cast<std::uint32_t>(bytes_[o + 1]) << 8 |
           static_cast<std::uint32_t>(bytes_[o + 2]) << 16 | static_cast<std::uint32_t>(bytes_[o + 3]) << 24;
  }
  std::uint16_t u16(std::uint64_t o) const { return static_cast<std::uint16_t>(bytes_[o] | bytes_[o + 1] << 8); }
  std::uint8_t u8(std::uint64_t o) const { return bytes_[o]; }
  const std::uint8_t* at(std::uint64_t o) const { return bytes_.data() + o; }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

// A name that does not demangle, such as a plain C one, comes back unchanged.
std::string demangle(const std::string& name) {
  int status = 0;
  // The demangler allocates the text with malloc, so it is released with free once copied.
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) {
    std::free(text);
    return name;
  }
  std::string result(text);
  std::free(text);
  // Functions print with their parameter list; reports want the plain name.
  if (!result.empty() && result.back() == ')') {
    int depth = 0;
    // Walks back from the last parenthesis to the one that opens it, so that nested ones are not
    // taken for the start of the list: "call(void (*)(int))" reaches depth 0 only at the first "("
    // and leaves "call".
    for (std::size_t i = result.size(); i-- > 0;) {
      if (result[i] == ')') ++depth;
      if (result[i] == '(' && --depth == 0) {
        result.erase(i);
        break;
      }
    }
  }
  return result;
}

}  // namespace

std::optional<ElfImage> ElfImage::read(const std::string& path, std::string& error) {
  // Read by hand, so that a folder, a closed descriptor or an endless input (/dev/zero) is a
  // reason in a message, not an exception.
  auto failed = [&](const std::string& why) {
    error = path + ": cannot read the file: " + why;
    return std::nullopt;
  };
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(std::strerror(errno));
  struct stat st {};
  // Opening a folder for reading succeeds, so it has to be caught here to get a clear reason.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failed(std::strerror(EISDIR));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int why = errno;
      ::close(fd);
      return failed(std::strerror(why));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), block, block + n);
    // No image is larger; and a file that does not begin like one need not be read on.
    if (bytes.size() >= 4 && (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')) break;
    // Tested after the block is appended, so the buffer passes the limit by one block at most
    // before reading stops.
    if (bytes.size() > kLargestFile) {
      ::close(fd);
      error = path + ": larger than " + std::to_string(kLargestFile) + " bytes: not a firmware image";
      return std::nullopt;
    }
  }
  ::close(fd);
  std::optional<ElfImage> image = parse(bytes, error);
  // parse() knows nothing of the path, so it is put before the reason here.
  if (!image) error = path + ": " + error;
  return image;
}

std::optional<ElfImage> ElfImage::parse(const std::vector<std::uint8_t>& file, std::string& error) {
  const Reader r(file);
  if (!r.has(0, sizeof(Elf32_Ehdr)) || std::memcmp(r.at(0), ELFMAG, SELFMAG) != 0) {
    error = "not an ELF file";
    return std::nullopt;
  }
  if (r.u8(EI_CLASS) != ELFCLASS32 || r.u8(EI_DATA) != ELFDATA2LSB) {
    error = "not a 32-bit little-endian ELF file";
    return std::nullopt;
  }
  if (r.u16(VELMORA_ELF_AT(Elf32_Ehdr, e_type)) != ET_EXEC || r.u16(VELMORA_ELF_AT(Elf32_Ehdr, e_machine)) != EM_ARM) {
    error = "not an ARM executable";
    return std::nullopt;
  }
  ElfImage image;
  image.entry_ = r.u32(VELMORA_ELF_AT(Elf32_Ehdr, e_entry));
  const std::uint32_t phoff = r.u32(VELMORA_ELF_AT(Elf32_Ehdr, e_phoff));
  const std::uint32_t shoff = r.u32(VELMORA_ELF_AT(Elf32_Ehdr, e_shoff));
  const std::uint16_t phentsize = r.u16(VELMORA_ELF_AT(Elf32_Ehdr, e_phentsize));
  const std::uint16_t phnum = r.u16(VELMORA_ELF_AT(Elf32_Ehdr, e_phnum));
  const std::uint16_t shentsize = r.u16(VELMORA_ELF_AT(Elf32_Ehdr, e_shentsize));
  const std::uint16_t shnum = r.u16(VELMORA_ELF_AT(Elf32_Ehdr, e_shnum));

  // The entry size may be larger than the structure, and the loop steps by the file's value; a
  // smaller one would let fields be read from the next entry. The product is taken in 64 bits so
  // it cannot wrap.
  if (phnum > 0 && (phentsize < sizeof(Elf32_Phdr) || !r.has(phoff, std::uint64_t{phentsize} * phnum))) {
    error = "program headers out of the file";
    return std::nullopt;
  }
  for (unsigned i = 0; i < phnum; ++i) {
    const std::uint64_t h = phoff + std::uint64_t{phentsize} * i;
    if (r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_type)) != PT_LOAD) continue;
    ElfSegment segment;
    const std::uint32_t offset = r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_offset));
    const std::uint32_t filesz = r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_filesz));
    segment.virtual_address = r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_vaddr));
    segment.load_address = r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_paddr));
    segment.memory_size = r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_memsz));
    segment.flags = r.u32(h + VELMORA_ELF_AT(Elf32_Phdr, p_flags));
    // The file may hold fewer bytes than the segment takes in memory (the rest is zero-filled data
    // such as .bss), but not more.
    if (!r.has(offset, filesz) || filesz > segment.memory_size) {
      error = "a loadable segment lies outside the file";
      return std::nullopt;
    }
    // Ending exactly at the top is allowed: 0xFFFFFFF0 with 0x10 bytes gives 0x100000000 and
    // passes, 0x11 bytes does not. The load address is checked with the file size, since only
    // those bytes are stored there.
    if (std::uint64_t{segment.virtual_address} + segment.memory_size > 0x100000000u ||
        std::uint64_t{segment.load_address} + filesz > 0x100000000u) {
      error = "a loadable segment runs past the end of the address space";
      return std::nullopt;
    }
    // Copied, so the image does not depend on the file buffer afterwards.
    segment.bytes.assign(r.at(offset), r.at(offset) + filesz);
    image.segments_.push_back(std::move(segment));
  }
  if (image.segments_.empty()) {
    error = "no loadable segment";
    return std::nullopt;
  }

  // Symbols are optional: a stripped image, or one whose section table does not fit the file,
  // still loads, without names.
  if (shnum > 0 && shentsize >= sizeof(Elf32_Shdr) && r.has(shoff, std::uint64_t{shentsize} * shnum)) {
    for (unsigned i = 0; i < shnum; ++i) {
      const std::uint64_t sh = shoff + std::uint64_t{shentsize} * i;
      if (r.u32(sh + VELMORA_ELF_AT(Elf32_Shdr, sh_type)) != SHT_SYMTAB) continue;
      const std::uint32_t offset = r.u32(sh + VELMORA_ELF_AT(Elf32_Shdr, sh_offset));
      const std::uint32_t size = r.u32(sh + VELMORA_ELF_AT(Elf32_Shdr, sh_size));
      const std::uint32_t link = r.u32(sh + VELMORA_ELF_AT(Elf32_Shdr, sh_link));
      const std::uint32_t entsize = r.u32(sh + VELMORA_ELF_AT(Elf32_Shdr, sh_entsize));
      // The link field is the section index of the string table that holds this table's names. A
      // symbol table that fails these tests is passed over, not reported.
      if (link >= shnum || entsize < sizeof(Elf32_Sym) || !r.has(offset, size)) continue;
      const std::uint64_t strings = shoff + std::uint64_t{shentsize} * link;
      const std::uint32_t str_offset = r.u32(strings + VELMORA_ELF_AT(Elf32_Shdr, sh_offset));
      const std::uint32_t str_size = r.u32(strings + VELMORA_ELF_AT(Elf32_Shdr, sh_size));
      if (!r.has(str_offset, str_size)) continue;
      for (std::uint32_t e = 0; e + entsize <= size; e += entsize) {
        const std::uint64_t sym = offset + e;
        const std::uint32_t name = r.u32(sym + VELMORA_ELF_AT(Elf32_Sym, st_name));
        const std::uint8_t info = r.u8(sym + VELMORA_ELF_AT(Elf32_Sym, st_info));
        if (name == 0 || name >= str_size) continue;
        const char* begin = reinterpret_cast<const char*>(r.at(str_offset + name));
        // The search for the terminator stops at the end of the string table, so an unterminated
        // last name is dropped instead of being read past it.
        const char* end = static_cast<const char*>(std::memchr(begin, 0, str_size - name));
        if (end == nullptr) continue;
        ElfSymbol symbol;
        symbol.name.assign(begin, end);
        if (symbol.name.rfind("$", 0) == 0) continue;  // mapping symbols $t, $d
        symbol.value = r.u32(sym + VELMORA_ELF_AT(Elf32_Sym, st_value));
        symbol.size = r.u32(sym + VELMORA_ELF_AT(Elf32_Sym, st_size));
        const unsigned type = ELF32_ST_TYPE(info), bind = ELF32_ST_BIND(info);
        symbol.type = type == STT_FUNC ? ElfSymbol::Type::function
                      : type == STT_OBJECT ? ElfSymbol::Type::object
                                           : ElfSymbol::Type::other;
        symbol.global = bind == STB_GLOBAL || bind == STB_WEAK;
        symbol.readable = demangle(symbol.name);
        image.symbols_.push_back(std::move(symbol));
      }
    }
  }
  // Has to follow the last push_back: the function table points into symbols_, and growing that
  // would move its elements.
  image.index();
  return image;
}

namespace {

// The whole range must lie in one region; a range that spans two adjoining ones gives null.
// Working with distances from the base avoids a sum that could wrap: with base 0x20000000 and size
// 0x5000, address 0x20004FF0 leaves 0x10 bytes, so 0x10 fits and 0x11 does not.
const MemoryRegion* region_holding(const std::vector<MemoryRegion>& regions, std::uint32_t address,
                                   std::uint32_t size) {
  for (const MemoryRegion& m : regions) {
    if (address >= m.base && address - m.base <= m.size && size <= m.size - (address - m.base)) return &m;
  }
  return nullptr;
}

std::string hex_address(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

}  // namespace

bool ElfImage::fits(const std::vector<MemoryRegion>& regions, std::string& error) const {
  for (const ElfSegment& s : segments_) {
    const auto file_size = static_cast<std::uint32_t>(s.bytes.size());
    // Stored bytes are checked where they are loaded and the full memory size where the program
    // uses it, as initialised data commonly sits in flash and runs in RAM. An empty extent is not
    // checked.
    if (file_size != 0 && region_holding(regions, s.load_address, file_size) == nullptr) {
      error = "the image has a segment at " + hex_address(s.load_address) + " (" + std::to_string(file_size) +
              " bytes) outside the chip's memories";
      return false;
    }
    if (s.memory_size != 0 && region_holding(regions, s.virtual_address, s.memory_size) == nullptr) {
      // Looks up the first byte alone, so the message can name the region that the segment starts
      // in but overruns.
      const MemoryRegion* start = region_holding(regions, s.virtual_address, 1);
      error = "the image has a segment at " + hex_address(s.virtual_address) + " whose memory size (" +
              std::to_string(s.memory_size) + " bytes) does not fit " +
              (start != nullptr ? std::string(start->name) : std::string("any of the chip's memories"));
      return false;
    }
  }
  return true;
}

void ElfImage::index() {
  functions_.clear();
  for (const ElfSymbol& s : symbols_) {
    if (s.type == ElfSymbol::Type::function) functions_.push_back(&s);
  }
  // function_index() does a binary search, which needs this order.
  std::sort(functions_.begin(), functions_.end(),
            [](const ElfSymbol* a, const ElfSymbol* b) { return a->address() < b->address(); });
  // Aliases (one address, several names) keep the first only.
  functions_.erase(std::unique(functions_.begin(), functions_.end(),
                               [](const ElfSymbol* a, const ElfSymbol* b) { return a->address() == b->address(); }),
                   functions_.end());
}

// Accepts the raw or the demangled name. Overloads can share a readable name once the parameter
// list is cut; the first in file order is returned.
const ElfSymbol* ElfImage::find(std::string_view name) const {
  for (const ElfSymbol& s : symbols_) {
    if (s.name == name || s.readable == name) return &s;
  }
  return nullptr;
}

// Compares plain text, not name parts: "Bus::start" also matches "CanBus::start". The first match
// wins, and an empty suffix matches the first symbol.
const ElfSymbol* ElfImage::find_ending(std::string_view suffix) const {
  for (const ElfSymbol& s : symbols_) {
    const std::string& n = s.readable;
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) return &s;
  }
  return nullptr;
}

// Gives a position in the sorted table, or -1 when no function covers the address.
int ElfImage::function_index(std::uint32_t address) const {
  // Finds the first function that starts beyond the address; the one before it is the only
  // candidate.
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](std::uint32_t a, const ElfSymbol* s) { return a < s->address(); });
  if (it == functions_.begin()) return -1;
  --it;
  const ElfSymbol* f = *it;
  // A symbol without a size counts as two bytes, one Thumb halfword. At 0x200 with size 0,
  // addresses 0x200 and 0x201 belong to it and 0x202 does not.
  const std::uint32_t size = f->size == 0 ? 2 : f->size;
  if (address - f->address() >= size) return -1;
  return static_cast<int>(it - functions_.begin());
}

// The pointer refers to a symbol owned by the image, so it must not be used after the image is
// gone.
const ElfSymbol* ElfImage::function_at(std::uint32_t address) const {
  const int i = function_index(address);
  return i < 0 ? nullptr : functions_[static_cast<std::size_t>(i)];
}

}  // namespace sim
