// The loop summariser: one pass of a loop the interpreter keeps coming round, run symbolically,
// and as many passes as provably act alike applied at once (thumb_interpreter.h says how).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/carriers/emu/thumb_decode.h"
#include "sim/carriers/emu/thumb_interpreter.h"

namespace sim {

using namespace thumb;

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

struct ThumbInterpreter::SummaryScratch {
  std::vector<Cell> cells;
  std::vector<Quantity> quantities;
  std::vector<Sym> addresses;  // base registers of loads and stores: they must not move
  std::vector<Sym> end;
  std::vector<std::uint32_t> start;
  std::vector<unsigned> width;
  std::vector<std::int64_t> delta;
  std::vector<std::uint8_t> moves_itself;
};

// Here, where the summariser's lists are a complete type.
ThumbInterpreter::ThumbInterpreter(const ThumbMemory& memory)
    : memory_(memory), cache_(memory.flash_size / 2), scratch_(std::make_unique<SummaryScratch>()) {}

ThumbInterpreter::~ThumbInterpreter() = default;

std::uint64_t ThumbInterpreter::summarize(ThumbState& s, std::uint32_t head, std::uint64_t room) {
  constexpr unsigned kLongestPass = 64;
  const ThumbMemory& m = memory_;
  ThumbState c = s;  // the analysed pass runs on a copy; memory writes go to `cells`
  std::array<Sym, 15> regs;
  for (int i = 0; i < 15; ++i) regs[static_cast<std::size_t>(i)] = {i, 0};
  SummaryScratch& lists = *scratch_;
  std::vector<Cell>& cells = lists.cells;
  std::vector<Quantity>& quantities = lists.quantities;
  std::vector<Sym>& addresses = lists.addresses;
  cells.clear();
  quantities.clear();
  addresses.clear();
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
  std::vector<Sym>& end = lists.end;
  std::vector<std::uint32_t>& start = lists.start;
  std::vector<unsigned>& width = lists.width;
  end.assign(bases, Sym{});
  start.assign(bases, 0);
  width.assign(bases, 4);
  for (int i = 0; i < 15; ++i) {
    end[static_cast<std::size_t>(i)] = regs[static_cast<std::size_t>(i)];
    start[static_cast<std::size_t>(i)] = s.r[static_cast<std::size_t>(i)];
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    end[kCells + i] = cells[i].sym;
    start[kCells + i] = cells[i].start;
    width[kCells + i] = cells[i].width;
  }
  std::vector<std::int64_t>& delta = lists.delta;
  std::vector<std::uint8_t>& moves_itself = lists.moves_itself;
  delta.assign(bases, 0);
  moves_itself.assign(bases, 0);
  for (std::size_t b = 0; b < bases; ++b) {
    if (b >= 15 && b < kCells) continue;
    if (end[b].base == static_cast<int>(b)) {
      delta[b] = static_cast<std::int32_t>(end[b].off);
      moves_itself[b] = 1;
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

  // Data a debugger watches is touched one pass at a time, so that it stops at the access.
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

}  // namespace sim
