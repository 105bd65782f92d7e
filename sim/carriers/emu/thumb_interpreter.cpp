#include "sim/carriers/emu/thumb_interpreter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/carriers/emu/thumb_block.h"

namespace sim {

namespace {
enum class Op : std::uint8_t;
}  // namespace

struct ThumbInterpreter::Decoded {
  Op op;
  std::uint8_t size = 2;  // bytes
  std::uint8_t rd = 0, rn = 0, rm = 0;
  std::uint8_t width = 4;  // bytes of a load or store
  std::uint8_t cond = 14;
  bool stop_after = false;  // a branch to a place the carrier watches
  std::uint32_t imm = 0;
  std::int32_t offset = 0;  // branch offset from the instruction's address + 4
};

namespace {

using Decoded = ThumbInterpreter::Decoded;

// Passes of one loop before the interpreter tries to summarise it (and again after a failed try,
// twice as many).
constexpr std::uint64_t kFirstSummary = 4;

enum class Op : std::uint8_t {
  undecoded,
  unknown,
  movs_imm,    // MOVS Rd, #imm8
  cmp_imm,     // CMP Rn, #imm8
  adds_imm,    // ADDS Rdn, #imm8
  subs_imm,    // SUBS Rdn, #imm8
  cmp_reg,     // CMP Rn, Rm (low registers)
  uxth,        // UXTH Rd, Rm
  uxtb,        // UXTB Rd, Rm
  load,        // LDR/LDRH/LDRB Rt, [Rn, #imm] (16- and 32-bit immediate forms, SP-relative)
  store,       // STR/STRH/STRB Rt, [Rn, #imm]
  cmp_wide,    // CMP.W Rn, #const
  branch,      // B
  branch_cond, // B<c>
  nop,
};

Decoded decode(std::uint16_t h1, std::uint16_t h2) {
  Decoded d{};
  d.op = Op::unknown;
  d.size = 2;
  d.width = 4;
  d.cond = 14;
  if (thumb_is_32bit(h1)) {
    d.size = 4;
    const unsigned rn = h1 & 0xFu, rt = h2 >> 12;
    // LDR/LDRH/LDRB/STR/STRH/STRB Rt, [Rn, #imm12]
    const std::uint16_t form = h1 & 0xFFF0u;
    const bool plain = rt < 13 && rn != 15;
    if (plain && (form == 0xF8D0u || form == 0xF8B0u || form == 0xF890u)) {
      d.op = Op::load;
    } else if (plain && (form == 0xF8C0u || form == 0xF8A0u || form == 0xF880u)) {
      d.op = Op::store;
    }
    if (d.op != Op::unknown) {
      d.rd = static_cast<std::uint8_t>(rt);
      d.rn = static_cast<std::uint8_t>(rn);
      d.imm = h2 & 0xFFFu;
      d.width = (form & 0x0060u) == 0x0040u ? 4 : (form & 0x0060u) == 0x0020u ? 2 : 1;
      return d;
    }
    // CMP.W Rn, #const
    if ((h1 & 0xFBF0u) == 0xF1B0u && (h2 & 0x8F00u) == 0x0F00u && rn < 13) {
      d.op = Op::cmp_wide;
      d.rn = static_cast<std::uint8_t>(rn);
      d.imm = thumb_expand_imm((h1 & 0x0400u) << 1 | (h2 & 0x7000u) >> 4 | (h2 & 0xFFu));
    }
    return d;
  }
  const auto r8 = static_cast<std::uint8_t>((h1 >> 8) & 7u);
  const unsigned imm8 = h1 & 0xFFu;
  switch (h1 >> 11) {
    case 0x04: d.op = Op::movs_imm; d.rd = r8; d.imm = imm8; return d;
    case 0x05: d.op = Op::cmp_imm; d.rn = r8; d.imm = imm8; return d;
    case 0x06: d.op = Op::adds_imm; d.rd = d.rn = r8; d.imm = imm8; return d;
    case 0x07: d.op = Op::subs_imm; d.rd = d.rn = r8; d.imm = imm8; return d;
    case 0x0C: case 0x0D:  // STR/LDR Rt, [Rn, #imm5 * 4]
    case 0x0E: case 0x0F:  // STRB/LDRB Rt, [Rn, #imm5]
    case 0x10: case 0x11: {  // STRH/LDRH Rt, [Rn, #imm5 * 2]
      const unsigned kind = h1 >> 11;
      d.op = (kind & 1u) != 0 ? Op::load : Op::store;
      d.rd = static_cast<std::uint8_t>(h1 & 7u);
      d.rn = static_cast<std::uint8_t>((h1 >> 3) & 7u);
      d.width = kind <= 0x0D ? 4 : kind <= 0x0F ? 1 : 2;
      d.imm = ((h1 >> 6) & 0x1Fu) * d.width;
      return d;
    }
    case 0x12: case 0x13:  // STR/LDR Rt, [SP, #imm8 * 4]
      d.op = (h1 & 0x0800u) != 0 ? Op::load : Op::store;
      d.rd = r8;
      d.rn = 13;
      d.imm = imm8 * 4;
      return d;
    case 0x1C:  // B
      d.op = Op::branch;
      d.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(h1 & 0x7FFu) << 21) >> 20;
      return d;
    default: break;
  }
  if ((h1 & 0xF000u) == 0xD000u && ((h1 >> 8) & 0xFu) < 14) {
    d.op = Op::branch_cond;
    d.cond = static_cast<std::uint8_t>((h1 >> 8) & 0xFu);
    d.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(h1 & 0xFFu) << 24) >> 23;
    return d;
  }
  if ((h1 & 0xFFC0u) == 0x4280u) {
    d.op = Op::cmp_reg;
    d.rn = static_cast<std::uint8_t>(h1 & 7u);
    d.rm = static_cast<std::uint8_t>((h1 >> 3) & 7u);
    return d;
  }
  if ((h1 & 0xFFC0u) == 0xB280u || (h1 & 0xFFC0u) == 0xB2C0u) {
    d.op = (h1 & 0x0040u) != 0 ? Op::uxtb : Op::uxth;
    d.rd = static_cast<std::uint8_t>(h1 & 7u);
    d.rm = static_cast<std::uint8_t>((h1 >> 3) & 7u);
    return d;
  }
  if (h1 == 0xBF00u) d.op = Op::nop;
  return d;
}

bool condition(const ThumbState& s, unsigned cond) {
  switch (cond) {
    case 0: return s.z;
    case 1: return !s.z;
    case 2: return s.c;
    case 3: return !s.c;
    case 4: return s.n;
    case 5: return !s.n;
    case 6: return s.v;
    case 7: return !s.v;
    case 8: return s.c && !s.z;
    case 9: return !s.c || s.z;
    case 10: return s.n == s.v;
    case 11: return s.n != s.v;
    case 12: return !s.z && s.n == s.v;
    case 13: return s.z || s.n != s.v;
    default: return true;
  }
}

void nz(ThumbState& s, std::uint32_t r) {
  s.n = (r >> 31) != 0;
  s.z = r == 0;
}

std::uint32_t add_flags(ThumbState& s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  nz(s, r);
  s.c = r < a;
  s.v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

std::uint32_t sub_flags(ThumbState& s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  nz(s, r);
  s.c = a >= b;
  s.v = (((a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

// The host address of `size` bytes at `address`, or null outside RAM (and flash for loads).
std::uint8_t* locate(const ThumbMemory& m, std::uint32_t address, unsigned size, bool write) {
  if (address >= m.ram_base && address - m.ram_base <= m.ram_size - size) return m.ram + (address - m.ram_base);
  if (!write && address >= m.flash_base && address - m.flash_base <= m.flash_size - size) {
    return const_cast<std::uint8_t*>(m.flash + (address - m.flash_base));
  }
  return nullptr;
}

}  // namespace

bool thumb_interpretable(const std::uint8_t* code, std::uint32_t size) {
  for (std::uint32_t at = 0; at + 2 <= size;) {
    const auto h1 = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const auto h2 = at + 4 <= size ? static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8) : std::uint16_t{0};
    const Decoded d = decode(h1, h2);
    if (d.op == Op::unknown || (thumb_is_32bit(h1) && at + 4 > size)) return false;
    at += d.size;
  }
  return true;
}

ThumbInterpreter::ThumbInterpreter(const ThumbMemory& memory) : memory_(memory), cache_(memory.flash_size / 2) {}

ThumbInterpreter::~ThumbInterpreter() = default;

const ThumbInterpreter::Decoded& ThumbInterpreter::decoded(std::uint32_t pc) {
  Decoded& d = cache_[(pc - memory_.flash_base) / 2];
  const std::uint8_t* code = memory_.flash + (pc - memory_.flash_base);
  d = decode(static_cast<std::uint16_t>(code[0] | code[1] << 8), static_cast<std::uint16_t>(code[2] | code[3] << 8));
  if ((d.op == Op::branch || d.op == Op::branch_cond) && memory_.is_stop != nullptr) {
    d.stop_after = memory_.is_stop(memory_.context, pc + 4 + static_cast<std::uint32_t>(d.offset));
  }
  return d;
}

namespace {

constexpr int kConst = -1;
constexpr int kCells = 16;  // bases from 16 on are memory cells; 0..14 registers

// A value as the pass sees it: the value of `base` at the start of the pass plus `off`, or
// the constant `off`.
struct Sym {
  int base = kConst;
  std::uint32_t off = 0;
};

enum class Range : std::uint8_t { half, byte, halfword };

// A value the pass computes, and the range it must stay in for the pass to act alike.
struct Quantity {
  std::uint32_t value;
  Sym x;
  Sym y;  // subtracted (the second operand of CMP Rn, Rm); base kConst when there is none
  Range range;
  bool nonzero;  // a flag-setting result: Z must not change
};

struct Cell {
  std::uint32_t address;
  unsigned width;
  std::uint32_t start;  // at the start of the pass
  std::uint32_t now;
  Sym sym;
  bool written;
};

std::uint32_t truncate(std::uint32_t v, unsigned width) {
  return width == 4 ? v : v & ((1u << (8 * width)) - 1u);
}

std::uint32_t read_ram(const ThumbMemory& m, std::uint32_t address, unsigned width) {
  std::uint32_t v = 0;
  std::memcpy(&v, m.ram + (address - m.ram_base), width);
  return v;
}

// How many further passes (after the analysed one, whose value is q.value) keep the value
// inside its range when it moves by `d` each pass.
std::uint64_t passes_in_range(const Quantity& q, std::int64_t d) {
  const std::int64_t v = q.value;
  std::int64_t lo = 0, hi = 0;
  switch (q.range) {
    case Range::half:
      lo = v < (std::int64_t{1} << 31) ? (q.nonzero ? 1 : 0) : (std::int64_t{1} << 31);
      hi = v < (std::int64_t{1} << 31) ? (std::int64_t{1} << 31) : (std::int64_t{1} << 32);
      break;
    case Range::byte:
      lo = v & ~std::int64_t{0xFF};
      hi = lo + 0x100;
      break;
    case Range::halfword:
      lo = v & ~std::int64_t{0xFFFF};
      hi = lo + 0x10000;
      break;
  }
  if (v < lo) return 0;  // a zero result
  if (d > 0) return static_cast<std::uint64_t>((hi - 1 - v) / d);
  return static_cast<std::uint64_t>((v - lo) / -d);
}

}  // namespace

std::uint64_t ThumbInterpreter::summarize(ThumbState& s, std::uint32_t head, std::uint64_t room) {
  constexpr unsigned kLongestPass = 64;
  const ThumbMemory& m = memory_;
  ThumbState c = s;  // the analysed pass runs on a copy; memory writes go to `cells`
  std::array<Sym, 15> regs;
  for (int i = 0; i < 15; ++i) regs[static_cast<std::size_t>(i)] = {i, 0};
  std::vector<Cell> cells;
  std::vector<Quantity> quantities;
  std::vector<Sym> addresses;  // base registers of loads and stores: they must not move
  auto reg_sym = [&](unsigned r) -> Sym { return r < 15 ? regs[r] : Sym{kConst, c.r[r]}; };
  auto cell = [&](std::uint32_t address, unsigned width) -> Cell* {
    for (Cell& k : cells) {
      if (k.address == address && k.width == width) return &k;
      if (address < k.address + k.width && k.address < address + width) return nullptr;  // overlaps another
    }
    const std::uint32_t v = read_ram(m, address, width);
    cells.push_back({address, width, v, v, Sym{kCells + static_cast<int>(cells.size()), 0}, false});
    return &cells.back();
  };
  auto in_ram = [&](std::uint32_t a, unsigned w) { return a >= m.ram_base && a - m.ram_base <= m.ram_size - w; };

  unsigned length = 0;
  bool closed = false;
  while (length < kLongestPass && !closed) {
    const std::uint32_t pc = c.r[15];
    if (pc - m.flash_base > m.flash_size - 4 || (pc & 1u) != 0) return 0;
    const Decoded* dp = &cache_[(pc - m.flash_base) / 2];
    if (dp->op == Op::undecoded) dp = &decoded(pc);
    const Decoded& d = *dp;
    if (d.stop_after) return 0;
    std::uint32_t next = pc + d.size;
    bool taken = false;
    switch (d.op) {
      case Op::undecoded:
      case Op::unknown: return 0;
      case Op::nop: break;
      case Op::movs_imm:
        c.r[d.rd] = d.imm;
        nz(c, d.imm);
        regs[d.rd] = {kConst, d.imm};
        break;
      case Op::adds_imm:
      case Op::subs_imm: {
        const std::uint32_t a = c.r[d.rn];
        const Sym x = reg_sym(d.rn);
        quantities.push_back({a, x, {}, Range::half, false});
        const std::uint32_t r = d.op == Op::adds_imm ? add_flags(c, a, d.imm) : sub_flags(c, a, d.imm);
        c.r[d.rd] = r;
        regs[d.rd] = {x.base, x.off + (r - a)};
        quantities.push_back({r, regs[d.rd], {}, Range::half, true});
        break;
      }
      case Op::cmp_imm:
      case Op::cmp_wide: {
        const std::uint32_t a = c.r[d.rn];
        const Sym x = reg_sym(d.rn);
        quantities.push_back({a, x, {}, Range::half, false});
        const std::uint32_t r = sub_flags(c, a, d.imm);
        quantities.push_back({r, {x.base, x.off - d.imm}, {}, Range::half, true});
        break;
      }
      case Op::cmp_reg: {
        const std::uint32_t a = c.r[d.rn], b = c.r[d.rm];
        const Sym x = reg_sym(d.rn), y = reg_sym(d.rm);
        quantities.push_back({a, x, {}, Range::half, false});
        quantities.push_back({b, y, {}, Range::half, false});
        const std::uint32_t r = sub_flags(c, a, b);
        quantities.push_back({r, x, y, Range::half, true});
        break;
      }
      case Op::uxth:
      case Op::uxtb: {
        const std::uint32_t v = c.r[d.rm];
        const unsigned width = d.op == Op::uxth ? 2 : 1;
        const std::uint32_t t = truncate(v, width);
        const Sym x = reg_sym(d.rm);
        quantities.push_back({v, x, {}, width == 2 ? Range::halfword : Range::byte, false});
        c.r[d.rd] = t;
        regs[d.rd] = {x.base, x.off + (t - v)};
        break;
      }
      case Op::load: {
        const std::uint32_t address = c.r[d.rn] + d.imm;
        addresses.push_back(reg_sym(d.rn));
        if (in_ram(address, d.width)) {
          Cell* k = cell(address, d.width);
          if (k == nullptr) return 0;
          c.r[d.rd] = k->now;
          regs[d.rd] = k->sym;
        } else if (address >= m.flash_base && address - m.flash_base <= m.flash_size - d.width) {
          std::uint32_t v = 0;
          std::memcpy(&v, m.flash + (address - m.flash_base), d.width);
          c.r[d.rd] = v;
          regs[d.rd] = {kConst, v};
        } else {
          return 0;
        }
        break;
      }
      case Op::store: {
        const std::uint32_t address = c.r[d.rn] + d.imm;
        addresses.push_back(reg_sym(d.rn));
        if (!in_ram(address, d.width)) return 0;
        Cell* k = cell(address, d.width);
        if (k == nullptr) return 0;
        const std::uint32_t v = c.r[d.rd];
        const std::uint32_t t = truncate(v, d.width);
        const Sym x = reg_sym(d.rd);
        if (d.width < 4) quantities.push_back({v, x, {}, d.width == 2 ? Range::halfword : Range::byte, false});
        k->now = t;
        k->sym = {x.base, x.off + (t - v)};
        k->written = true;
        break;
      }
      case Op::branch:
        if (d.offset == -4) return 0;
        next = pc + 4 + static_cast<std::uint32_t>(d.offset);
        taken = true;
        break;
      case Op::branch_cond:
        if (condition(c, d.cond)) {
          next = pc + 4 + static_cast<std::uint32_t>(d.offset);
          taken = true;
        }
        break;
    }
    c.r[15] = next;
    ++length;
    closed = taken && next == head;
  }
  if (!closed) return 0;
  if (c.n != s.n || c.z != s.z || c.c != s.c || c.v != s.v) return 0;  // flags not yet steady

  // The move of each base in one pass. A base that ends as itself plus a constant moves by that
  // constant; one that ends as another such base plus a constant moves as that one does (and
  // must already hold that value now); one set to a constant does not move (and must hold it).
  const std::size_t bases = kCells + cells.size();
  std::vector<Sym> end(bases);
  std::vector<std::uint32_t> start(bases);
  std::vector<unsigned> width(bases, 4);
  for (int i = 0; i < 15; ++i) {
    end[static_cast<std::size_t>(i)] = regs[static_cast<std::size_t>(i)];
    start[static_cast<std::size_t>(i)] = s.r[static_cast<std::size_t>(i)];
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    end[kCells + i] = cells[i].sym;
    start[kCells + i] = cells[i].start;
    width[kCells + i] = cells[i].width;
  }
  std::vector<std::int64_t> delta(bases, 0);
  std::vector<bool> moves_itself(bases, false);
  for (std::size_t b = 0; b < bases; ++b) {
    if (b >= 15 && b < kCells) continue;
    if (end[b].base == static_cast<int>(b)) {
      delta[b] = static_cast<std::int32_t>(end[b].off);
      moves_itself[b] = true;
    }
  }
  for (std::size_t b = 0; b < bases; ++b) {
    if ((b >= 15 && b < kCells) || moves_itself[b]) continue;
    const Sym e = end[b];
    if (e.base == kConst) {
      if (start[b] != e.off) return 0;
    } else {
      const auto y = static_cast<std::size_t>(e.base);
      if (!moves_itself[y]) return 0;
      const std::uint32_t previous = start[y] - static_cast<std::uint32_t>(delta[y]) + e.off;
      if (start[b] != truncate(previous, width[b])) return 0;
      delta[b] = delta[y];
    }
  }
  auto move = [&](const Sym& x) -> std::int64_t { return x.base == kConst ? 0 : delta[static_cast<std::size_t>(x.base)]; };
  for (const Sym& a : addresses) {
    if (move(a) != 0) return 0;  // a load or store that walks through memory
  }

  if (m.watches != nullptr) {
    for (const Cell& k : cells) {
      if (m.watches(m.context, k.address, k.width, 2)) return 0;
    }
  }
  std::uint64_t n = room / length;
  for (const Quantity& q : quantities) {
    const std::int64_t d = move(q.x) - (q.y.base == kConst ? 0 : move(q.y));
    if (d == 0) {
      if (q.nonzero && q.value == 0) return 0;
      continue;
    }
    n = std::min(n, passes_in_range(q, d));
  }
  if (n < 2) return 0;

  for (std::size_t i = 0; i < 15; ++i) s.r[i] += static_cast<std::uint32_t>(static_cast<std::int64_t>(n) * delta[i]);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].written) continue;
    const std::uint32_t v =
        truncate(cells[i].start + static_cast<std::uint32_t>(static_cast<std::int64_t>(n) * delta[kCells + i]), cells[i].width);
    std::memcpy(m.ram + (cells[i].address - m.ram_base), &v, cells[i].width);
  }
  s.r[15] = head;
  return n * length;
}

std::uint64_t ThumbInterpreter::run(ThumbState& state, std::uint64_t limit) {
  const ThumbMemory& m = memory_;
  ThumbState s = state;  // a local copy: no store to RAM can alias it
  const std::uint32_t code_end = m.flash_size - 4;
  std::uint64_t count = 0;
  while (count < limit) {
    const std::uint32_t pc = s.r[15];
    if (pc - m.flash_base > code_end || (pc & 1u) != 0) break;  // code runs from flash only
    if (m.breakpoints != nullptr && count > 0 && m.breakpoints[(pc - m.flash_base) / 2] != 0) break;
    const Decoded* dp = &cache_[(pc - m.flash_base) / 2];
    if (dp->op == Op::undecoded) dp = &decoded(pc);
    const Decoded& d = *dp;
    std::uint32_t next = pc + d.size;
    switch (d.op) {
      case Op::undecoded:
      case Op::unknown: state = s; return count;
      case Op::nop: break;
      case Op::movs_imm:
        s.r[d.rd] = d.imm;
        nz(s, d.imm);
        break;
      case Op::cmp_imm: sub_flags(s, s.r[d.rn], d.imm); break;
      case Op::cmp_wide: sub_flags(s, s.r[d.rn], d.imm); break;
      case Op::cmp_reg: sub_flags(s, s.r[d.rn], s.r[d.rm]); break;
      case Op::adds_imm: s.r[d.rd] = add_flags(s, s.r[d.rn], d.imm); break;
      case Op::subs_imm: s.r[d.rd] = sub_flags(s, s.r[d.rn], d.imm); break;
      case Op::uxth: s.r[d.rd] = s.r[d.rm] & 0xFFFFu; break;
      case Op::uxtb: s.r[d.rd] = s.r[d.rm] & 0xFFu; break;
      case Op::load: {
        const std::uint8_t* p = locate(m, s.r[d.rn] + d.imm, d.width, false);
        if (p == nullptr || (m.watches != nullptr && m.watches(m.context, s.r[d.rn] + d.imm, d.width, 0))) {
          // a register or unmapped (or watched): the emulator takes it
          state = s;
          return count;
        }
        std::uint32_t v = 0;
        std::memcpy(&v, p, d.width);
        s.r[d.rd] = v;
        break;
      }
      case Op::store: {
        std::uint8_t* p = locate(m, s.r[d.rn] + d.imm, d.width, true);
        if (p == nullptr || (m.watches != nullptr && m.watches(m.context, s.r[d.rn] + d.imm, d.width, 1))) {
          state = s;
          return count;
        }
        const std::uint32_t v = s.r[d.rd];
        std::memcpy(p, &v, d.width);
        break;
      }
      case Op::branch:
        if (d.offset == -4) {  // B . : the idle loop, which the carrier skips
          state = s;
          return count;
        }
        next = pc + 4 + static_cast<std::uint32_t>(d.offset);
        break;
      case Op::branch_cond:
        if (!condition(s, d.cond)) break;
        next = pc + 4 + static_cast<std::uint32_t>(d.offset);
        break;
    }
    s.r[15] = next;
    ++count;
    if (d.stop_after && next != pc + d.size) break;  // a place the carrier watches: it must see it reached
    if (next <= pc) {
      // A backward branch: the start of a loop's pass. A loop met often is summarised.
      if (next != loop_head_) {
        loop_head_ = next;
        loop_passes_ = 0;
        next_summary_ = kFirstSummary;
      }
      if (++loop_passes_ >= next_summary_) {
        const std::uint64_t ran = summarize(s, next, limit - count);
        count += ran;
        summarized_ += ran;
        next_summary_ = ran > 0 ? loop_passes_ + kFirstSummary : loop_passes_ * 2;
      }
    }
  }
  state = s;
  return count;
}

}  // namespace sim
