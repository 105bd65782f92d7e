// The own core's translator (see thumb_core_jit.h) and the core's side of it: which runs of a
// hot block are translated, and the cache dropped when full.
#include "sim/carriers/emu/thumb_core_jit.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <unistd.h>

#if defined(__x86_64__)
#include <sys/mman.h>
#endif

#include "sim/carriers/emu/thumb_core_ops.h"

namespace sim {

namespace thumb_detail {

namespace {

// The number of the instructions of the IT block that an IT instruction opens.
unsigned it_length(const Insn& i) { return 4u - static_cast<unsigned>(__builtin_ctz(i.imm & 0xFu)); }

}  // namespace

#if defined(__x86_64__)

namespace {

bool logical(unsigned alu) { return alu <= MVN || alu == TST || alu == TEQ; }
bool writes(unsigned alu) { return alu != TST && alu != TEQ && alu != CMP && alu != CMN; }

// Whether the instruction may stop the run before it (an access that may not be plain).
bool may_stop(const Insn& i) {
  switch (i.op) {
    case Op::load:
    case Op::store:
    case Op::load_reg:
    case Op::store_reg:
    case Op::loadd:
    case Op::stored:
    case Op::ldm:
    case Op::stm:
    case Op::bx:
    case Op::blx:
    case Op::tbb:
    case Op::tbh: return true;
    default: return false;
  }
}

// Whether the instruction needs the flags as they are before it (in the registers' copy).
bool reads_flags(const Insn& i) {
  if (i.cond != kAlways && i.op != Op::it) return true;
  if ((i.op == Op::alu_imm || i.op == Op::alu_reg) && (i.alu == ADC || i.alu == SBC)) return true;
  if (i.op == Op::alu_reg && i.shift == RRX) return true;
  if (!i.setflags) return false;
  // The flag-setting forms that keep some of the flags.
  if (i.op == Op::alu_imm || i.op == Op::alu_reg) return logical(i.alu);
  return i.op == Op::mul || i.op == Op::alu_rsr;
}

// Whether the instruction sets all four flags from its own operands.
bool sets_all_flags(const Insn& i) {
  if (!i.setflags || i.cond != kAlways || (i.op != Op::alu_imm && i.op != Op::alu_reg)) return false;
  return !logical(i.alu);
}


enum Reg : unsigned { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11 };
// x86 conditions.
enum Cc : std::uint8_t { kO = 0, kB = 2, kAE = 3, kE = 4, kNE = 5, kBE = 6, kA = 7, kS = 8 };
// The registers the code keeps: the guest registers, RAM, flash, the count of RAM stores.
constexpr Reg kRegs = RDI, kRam = RSI, kFlash = R8, kStores = R9;
constexpr std::int32_t kFlags = 64;    // CoreState::nzcv, right behind r[]
constexpr std::int32_t kItState = 66;  // CoreState::it
constexpr std::int32_t kIpsr = 72;     // CoreState::ipsr
static_assert(offsetof(CoreState, nzcv) == kFlags && offsetof(CoreState, it) == kItState &&
                  offsetof(CoreState, ipsr) == kIpsr,
              "the registers' layout");

// An opcode of one or two bytes (kept by value: a list's array lives only as long as its
// expression).
struct Opc {
  unsigned n = 0;
  std::array<unsigned, 2> b{};
  Opc(std::initializer_list<unsigned> list) {
    for (const unsigned v : list) b[n++] = v;
  }
};

// The opcode of a load of width w into a 32-bit register, extended by sign or by zeros.
Opc load_opcode(unsigned w, bool sign) {
  if (w == 4) return Opc{0x8B};
  if (w == 2) return sign ? Opc{0x0F, 0xBF} : Opc{0x0F, 0xB7};
  return sign ? Opc{0x0F, 0xBE} : Opc{0x0F, 0xB6};
}

class Asm {
 public:
  explicit Asm(std::vector<std::uint8_t>& out) : b_(out) {}
  void u8(unsigned v) { b_.push_back(static_cast<std::uint8_t>(v)); }
  void u32(std::uint32_t v) {
    for (int k = 0; k < 4; ++k) u8(v >> (8 * k));
  }
  void u64(std::uint64_t v) {
    for (int k = 0; k < 8; ++k) u8(static_cast<unsigned>(v >> (8 * k)));
  }
  std::size_t here() const { return b_.size(); }

  void rex(bool w, unsigned reg, unsigned index, unsigned base, bool bytes) {
    const unsigned v = 0x40u | (w ? 8u : 0u) | ((reg >> 3) & 1u) << 2 | ((index >> 3) & 1u) << 1 | ((base >> 3) & 1u);
    if (v != 0x40u || bytes) u8(v);
  }
  void ops(const Opc& op) {
    for (unsigned k = 0; k < op.n; ++k) u8(op.b[k]);
  }
  // op reg, rm (registers).
  void rr(const Opc& op, unsigned reg, unsigned rm, bool w = false, bool bytes = false) {
    rex(w, reg, 0, rm, bytes);
    ops(op);
    u8(0xC0u | (reg & 7u) << 3 | (rm & 7u));
  }
  // op reg, [base + disp].
  void rm(const Opc& op, unsigned reg, unsigned base, std::int32_t disp, bool w = false,
          bool bytes = false) {
    rex(w, reg, 0, base, bytes);
    ops(op);
    const bool small = disp >= -128 && disp <= 127;
    u8((small ? 0x40u : 0x80u) | (reg & 7u) << 3 | (base & 7u));
    if ((base & 7u) == RSP) u8(0x24);
    if (small) {
      u8(static_cast<unsigned>(disp) & 0xFFu);
    } else {
      u32(static_cast<std::uint32_t>(disp));
    }
  }
  // op reg, [base + index + disp].
  void rsib(const Opc& op, unsigned reg, unsigned base, unsigned index, std::int32_t disp = 0,
            bool bytes = false) {
    rex(false, reg, index, base, bytes);
    ops(op);
    const bool small = disp >= -128 && disp <= 127;
    u8((small ? 0x44u : 0x84u) | (reg & 7u) << 3);
    u8((index & 7u) << 3 | (base & 7u));
    if (small) {
      u8(static_cast<unsigned>(disp) & 0xFFu);
    } else {
      u32(static_cast<std::uint32_t>(disp));
    }
  }

  void load(unsigned reg, unsigned g) { rm({0x8B}, reg, kRegs, static_cast<std::int32_t>(4 * g)); }
  void store(unsigned g, unsigned reg) { rm({0x89}, reg, kRegs, static_cast<std::int32_t>(4 * g)); }
  void mov_imm(unsigned reg, std::uint32_t v) {
    if (v == 0) {
      rr({0x31}, reg, reg);  // xor (changes the host flags, which no caller keeps across it)
      return;
    }
    rex(false, 0, 0, reg, false);
    u8(0xB8u + (reg & 7u));
    u32(v);
  }
  void mov_imm64(unsigned reg, std::uint64_t v) {
    rex(true, 0, 0, reg, false);
    u8(0xB8u + (reg & 7u));
    u64(v);
  }
  void mov(unsigned dst, unsigned src) { rr({0x89}, src, dst); }
  // ALU dst, src: add 0x01, or 0x09, adc 0x11, sbb 0x19, and 0x21, sub 0x29, xor 0x31, cmp 0x39.
  void alu(unsigned op, unsigned dst, unsigned src) { rr({op}, src, dst); }
  // ALU dst, imm by its /digit: add 0, or 1, adc 2, sbb 3, and 4, sub 5, xor 6, cmp 7.
  void alu_imm(unsigned digit, unsigned dst, std::uint32_t v) {
    rr({0x81}, digit, dst);
    u32(v);
  }
  // Shifts by their /digit: rol 0, ror 1, rcl 2, rcr 3, shl 4, shr 5, sar 7.
  void shift(unsigned digit, unsigned reg, unsigned n) {
    rr({0xC1}, digit, reg);
    u8(n);
  }
  void shift_cl(unsigned digit, unsigned reg) { rr({0xD3}, digit, reg); }
  void unary(unsigned digit, unsigned reg) { rr({0xF7}, digit, reg); }  // not 2, neg 3, mul 4, imul 5, div 6, idiv 7
  void setcc(unsigned cc, unsigned reg) { rr({0x0F, 0x90u | cc}, 0, reg, false, true); }
  void movzx8(unsigned dst, unsigned src) { rr({0x0F, 0xB6}, dst, src, false, true); }
  void test(unsigned a, unsigned b) { rr({0x85}, b, a); }
  // lea dst, [base + index * scale].
  void lea(unsigned dst, unsigned base, unsigned index, unsigned scale) {
    rex(false, dst, index, base, false);
    u8(0x8D);
    u8(0x04u | (dst & 7u) << 3);
    const unsigned ss = scale == 8 ? 3u : scale == 4 ? 2u : scale == 2 ? 1u : 0u;
    u8(ss << 6 | (index & 7u) << 3 | (base & 7u));
  }
  // CF = the guest's carry (from r10d, see kF).
  void carry_in() {
    rr({0x0F, 0xBA}, 4, R10);
    u8(8);
  }
  void load_flags(unsigned reg) { rm({0x0F, 0xB7}, reg, kRegs, kFlags); }
  void store_flags(unsigned reg) {
    u8(0x66);
    rm({0x89}, reg, kRegs, kFlags);
  }
  void count_stores(unsigned n) {
    rm({0x83}, 0, kStores, 0, true);
    u8(n);
  }
  // A forward jump, its target set later by bind().
  std::size_t jcc(unsigned cc) {
    u8(0x0F);
    u8(0x80u | cc);
    u32(0);
    return here();
  }
  std::size_t jmp() {
    u8(0xE9);
    u32(0);
    return here();
  }
  void bind(std::size_t after_jump) {
    const auto rel = static_cast<std::uint32_t>(static_cast<std::int64_t>(here()) - static_cast<std::int64_t>(after_jump));
    std::memcpy(&b_[after_jump - 4], &rel, 4);
  }
  // The block's end: PC and ITSTATE as the branch leaves them, then on into the next block.
  void chain(std::uint32_t pc, std::uint8_t it) {
    mov_imm(RAX, pc);
    store(15, RAX);
    leave(it);
  }
  // The same to the address in `reg` less its Thumb bit.
  void chain_to(unsigned reg, std::uint8_t it) {
    alu_imm(4, reg, ~1u);
    store(15, reg);
    leave(it);
  }
  // Back to the interpreter before instruction k: the run ends there (its last instruction
  // done) or stopped early.
  void stop(unsigned k, bool early = true) {
    if (dirty) flags_back();
    mov_imm(RAX, early ? k | 0x80000000u : k);
    u8(0xC3);
  }
  // Whether an instruction before the one being translated may have changed the flags.
  bool dirty = false;

 private:
  void leave(std::uint8_t it) {
    if (dirty) flags_back();
    rm({0xC6}, 0, kRegs, kItState);  // mov byte [it], imm8
    u8(it);
    mov_imm(RAX, 0x40000000u);
    u8(0xC3);
  }
  // The registers' copy of the flags from r10d (see kF). Changes eax, ecx, edx.
  void flags_back() {
    mov(RAX, R10);
    mov(RCX, R10);
    shift(5, RCX, 12);
    alu_imm(4, RCX, 0xCu);  // N, Z
    mov(RDX, R10);
    shift(5, RDX, 7);
    alu_imm(4, RDX, 2u);  // C
    alu_imm(4, RAX, 1u);  // V
    alu(0x09, RCX, RDX);
    alu(0x09, RCX, RAX);
    store_flags(RCX);
  }

 public:

 private:
  std::vector<std::uint8_t>& b_;
};

// The guest's flags, while a run lasts, live in r10d: N in bit 15, Z in bit 14, C in bit 8, V in
// bit 0, bits 1 to 7 clear (the host's LAHF layout in the second byte, its overflow in the first).
// They are read from the registers' copy when the run begins and written back wherever it
// ends once an instruction may have changed them.
constexpr Reg kF = R10;

// r10d from the host flags of an addition (borrow false) or a subtraction (borrow true: the
// guest's carry is the host's inverted) just made. Changes eax.
void arith_flags(Asm& a, bool borrow) {
  a.u8(0x9F);  // lahf
  a.setcc(kO, RAX);
  if (borrow) a.alu_imm(6, RAX, 0x100);
  a.rr({0x0F, 0xB7}, kF, RAX);  // movzx r10d, ax
}

// N and Z of eax; C from the shifter's carry in dl, a constant, or kept; V kept.
enum class CarryFrom { kept, reg, clear, set };
void logical_flags(Asm& a, CarryFrom carry) {
  a.test(RAX, RAX);
  a.u8(0x9F);  // lahf
  a.alu_imm(4, RAX, 0xC000u);
  a.alu_imm(4, kF, carry == CarryFrom::kept ? 0x101u : 0x001u);
  a.alu(0x09, kF, RAX);
  if (carry == CarryFrom::set) a.alu_imm(1, kF, 0x100u);
  if (carry == CarryFrom::reg) {
    a.movzx8(RDX, RDX);
    a.shift(4, RDX, 8);
    a.alu(0x09, kF, RDX);
  }
}

// r10d from the registers' copy of the flags.
void flags_in(Asm& a) {
  a.load_flags(RAX);
  a.mov(kF, RAX);
  a.alu_imm(4, kF, 1u);  // V
  a.mov(RCX, RAX);
  a.alu_imm(4, RCX, 2u);
  a.shift(4, RCX, 7);  // C
  a.alu(0x09, kF, RCX);
  a.alu_imm(4, RAX, 0xCu);
  a.shift(4, RAX, 12);  // N, Z
  a.alu(0x09, kF, RAX);
}

// A jump taken when guest condition `cond` fails on r10d, its target set later. Changes eax.
std::size_t unless(Asm& a, unsigned cond) {
  a.mov(RAX, kF);
  a.u8(0x04);  // add al, 0x7F: the host's overflow from bit 0
  a.u8(0x7F);
  a.u8(0x9E);  // sahf: its sign, zero and carry from the second byte
  if (cond == 8 || cond == 9) a.u8(0xF5);  // HI, LS: cmc, then the host's unsigned conditions
  static constexpr std::array<std::uint8_t, 14> kFails = {kNE, kE, kAE, kB, 9, 8, 1, 0, 6, 7, 0xC, 0xD, 0xE, 0xF};
  return a.jcc(kFails[cond]);
}

// ecx = the shifted register operand of an ALU instruction; with `carry`, dl = the shifter's
// carry out (for a shift that has one).
void shifted_operand(Asm& a, const Insn& i, bool carry) {
  a.load(RCX, i.rm);
  const unsigned n = i.amount;
  switch (i.shift) {
    case LSL:
      if (n == 0) return;
      a.shift(4, RCX, n);
      if (carry) a.setcc(kB, RDX);
      return;
    case LSR:
    case ASR:
      if (n == 32) {
        // The carry is bit 31; the result all zeros (LSR) or all copies of bit 31 (ASR).
        if (carry) {
          a.rr({0x0F, 0xBA}, 4, RCX);  // bt ecx, 31
          a.u8(31);
          a.setcc(kB, RDX);
        }
        if (i.shift == LSR) {
          a.mov_imm(RCX, 0);
        } else {
          a.shift(7, RCX, 31);
        }
        return;
      }
      a.shift(i.shift == LSR ? 5 : 7, RCX, n);
      if (carry) a.setcc(kB, RDX);
      return;
    case ROR:
      a.shift(1, RCX, n);
      if (carry) a.setcc(kB, RDX);
      return;
    default:  // RRX
      a.carry_in();
      a.rr({0xD1}, 3, RCX);  // rcr ecx, 1
      if (carry) a.setcc(kB, RDX);
      return;
  }
}

void alu_op(Asm& a, const Insn& i, bool flags) {
  const bool lg = logical(i.alu);
  CarryFrom carry = CarryFrom::kept;
  if (i.op == Op::alu_imm) {
    a.mov_imm(RCX, i.imm);
    if (i.carry == kCarrySet) carry = CarryFrom::set;
    if (i.carry == kCarryClear) carry = CarryFrom::clear;
  } else {
    const bool shifts = i.shift != LSL || i.amount != 0;
    shifted_operand(a, i, flags && lg && shifts);
    if (shifts) carry = CarryFrom::reg;
  }
  if (i.alu != MOV && i.alu != MVN) a.load(RAX, i.rn);
  switch (i.alu) {
    case AND:
    case TST: a.alu(0x21, RAX, RCX); break;
    case EOR:
    case TEQ: a.alu(0x31, RAX, RCX); break;
    case ORR: a.alu(0x09, RAX, RCX); break;
    case ORN:
      a.unary(2, RCX);
      a.alu(0x09, RAX, RCX);
      break;
    case BIC:
      a.unary(2, RCX);
      a.alu(0x21, RAX, RCX);
      break;
    case MOV: a.mov(RAX, RCX); break;
    case MVN:
      a.unary(2, RCX);
      a.mov(RAX, RCX);
      break;
    case ADD:
    case CMN: a.alu(0x01, RAX, RCX); break;
    case ADC:
      a.carry_in();
      a.alu(0x11, RAX, RCX);
      break;
    case SUB:
    case CMP: a.alu(0x29, RAX, RCX); break;
    case SBC:
      a.carry_in();
      a.u8(0xF5);  // cmc: the host borrows where the guest has no carry
      a.alu(0x19, RAX, RCX);
      break;
    default:  // RSB
      a.alu(0x29, RCX, RAX);
      a.mov(RAX, RCX);
      break;
  }
  if (writes(i.alu)) a.store(i.rd, RAX);
  if (!flags) return;
  if (lg) {
    logical_flags(a, carry);
  } else {
    arith_flags(a, i.alu == SUB || i.alu == CMP || i.alu == SBC || i.alu == RSB);
  }
}

// Whether [a, a + size) lies in one of the plain maps, and where: the host address, or null.
const std::uint8_t* constant_read(const CoreMemory& m, std::uint32_t a, unsigned size) {
  return plain(m, a, size, false);
}

// eax = the address: edx = the value read (width w, signed or not), or back to the interpreter
// before instruction k when it is not in RAM or flash.
void read_plain(Asm& a, const CoreMemory& m, unsigned w, bool sign, unsigned k) {
  const Opc op = load_opcode(w, sign);
  a.mov(RCX, RAX);
  a.alu_imm(5, RCX, m.ram_base);
  a.alu_imm(7, RCX, m.ram_size - w);
  const std::size_t not_ram = a.jcc(kA);
  a.rsib(op, RDX, kRam, RCX);
  const std::size_t done = a.jmp();
  a.bind(not_ram);
  a.mov(RCX, RAX);
  a.alu_imm(5, RCX, m.flash_base);
  a.alu_imm(7, RCX, m.flash_size - w);
  const std::size_t in_flash = a.jcc(kBE);
  a.mov(RCX, RAX);
  a.alu_imm(7, RCX, m.flash_size - w);
  const std::size_t in_alias = a.jcc(kBE);
  a.stop(k);
  a.bind(in_flash);
  a.bind(in_alias);
  a.rsib(op, RDX, kFlash, RCX);
  a.bind(done);
}

// ecx = the offset in RAM of the `size` bytes at the address in `reg`, or back to the
// interpreter before instruction k.
void ram_offset(Asm& a, const CoreMemory& m, unsigned reg, unsigned size, unsigned k) {
  if (reg != RCX) a.mov(RCX, reg);
  a.alu_imm(5, RCX, m.ram_base);
  a.alu_imm(7, RCX, m.ram_size - size);
  const std::size_t ok = a.jcc(kBE);
  a.stop(k);
  a.bind(ok);
}

// edx to RAM at offset ecx (+ disp), width w.
void write_ram(Asm& a, unsigned w, std::int32_t disp = 0) {
  if (w == 2) a.u8(0x66);
  a.rsib({w == 1 ? 0x88u : 0x89u}, RDX, kRam, RCX, disp, w == 1);
}

// eax = the address of a single load or store, r11d = the base written back (when it is).
void single_address(Asm& a, const Insn& i) {
  if (i.op == Op::load_reg || i.op == Op::store_reg) {
    a.load(RCX, i.rm);
    if (i.amount != 0) a.shift(4, RCX, i.amount);
    a.load(RAX, i.rn);
    a.alu(0x01, RAX, RCX);
    return;
  }
  a.load(R11, i.rn);
  if (i.imm != 0) a.alu_imm(i.add ? 0 : 5, R11, i.imm);  // the offset address
  if (i.index) {
    a.mov(RAX, R11);
  } else {
    a.load(RAX, i.rn);
  }
}

// A branch to the address in eax that only goes on to a Thumb address: an EXC_RETURN value in
// handler mode (an exception return) or an address without the Thumb bit is left to the
// interpreter, before instruction k.
void branch_to_register(Asm& a, unsigned k) {
  a.rm({0x83}, 7, kRegs, kIpsr);  // cmp dword [ipsr], 0
  a.u8(0);
  const std::size_t thread_mode = a.jcc(kE);
  a.alu_imm(7, RAX, 0xFF000000u);
  const std::size_t not_return = a.jcc(kB);
  a.stop(k);
  a.bind(thread_mode);
  a.bind(not_return);
  a.rr({0xF6}, 0, RAX, false, true);  // test al, 1
  a.u8(1);
  const std::size_t thumb = a.jcc(kNE);
  a.stop(k);
  a.bind(thumb);
}

bool emit(Asm& a, const CoreMemory& m, const Insn& i, unsigned k, bool flags) {
  switch (i.op) {
    case Op::nop:
    case Op::it: return true;
    case Op::alu_imm:
    case Op::alu_reg: alu_op(a, i, flags); return true;
    case Op::alu_rsr: {
      // Shift_C by the register's low byte: by 0 the value and the carry stay; from 32 on the
      // value is gone (LSL, LSR) or all sign (ASR), the carry the last bit out or none; ROR by
      // the amount's low five bits, its carry bit 31 of the result.
      a.load(RAX, i.rn);
      a.load(RCX, i.rm);
      a.movzx8(RCX, RCX);
      a.carry_in();
      a.setcc(kB, RDX);
      a.movzx8(RDX, RDX);
      std::vector<std::size_t> done;
      a.test(RCX, RCX);
      done.push_back(a.jcc(kE));
      if (i.shift == ROR) {
        a.shift_cl(1, RAX);
        a.mov(RDX, RAX);
        a.shift(5, RDX, 31);
      } else {
        a.alu_imm(7, RCX, 32);
        const std::size_t big = a.jcc(kAE);
        a.shift_cl(i.shift == LSL ? 4 : i.shift == LSR ? 5 : 7, RAX);
        a.setcc(kB, RDX);
        done.push_back(a.jmp());
        a.bind(big);
        if (i.shift == ASR) {
          a.mov(RDX, RAX);
          a.shift(5, RDX, 31);
          a.shift(7, RAX, 31);
        } else {
          const std::size_t beyond = a.jcc(kNE);  // still the flags of the comparison with 32
          a.mov(RDX, RAX);
          if (i.shift == LSL) {
            a.alu_imm(4, RDX, 1);
          } else {
            a.shift(5, RDX, 31);
          }
          a.mov_imm(RAX, 0);
          done.push_back(a.jmp());
          a.bind(beyond);
          a.mov_imm(RAX, 0);
          a.mov_imm(RDX, 0);
        }
      }
      for (const std::size_t j : done) a.bind(j);
      a.store(i.rd, RAX);
      if (flags) logical_flags(a, CarryFrom::reg);
      return true;
    }
    case Op::movw:
    case Op::adr:
      a.mov_imm(RAX, i.imm);
      a.store(i.rd, RAX);
      return true;
    case Op::movt:
      a.load(RAX, i.rd);
      a.rr({0x0F, 0xB7}, RAX, RAX);  // movzx eax, ax
      a.alu_imm(1, RAX, i.imm << 16);
      a.store(i.rd, RAX);
      return true;
    case Op::ubfx:
    case Op::sbfx: {
      const unsigned left = 32u - i.amount - i.width;
      a.load(RAX, i.rn);
      if (left != 0) a.shift(4, RAX, left);
      if (i.width != 32) a.shift(i.op == Op::ubfx ? 5 : 7, RAX, 32u - i.width);
      a.store(i.rd, RAX);
      return true;
    }
    case Op::bfi: {
      const std::uint32_t field = i.width == 32 ? 0xFFFFFFFFu : (1u << i.width) - 1u;
      const std::uint32_t mask = field << i.amount;
      a.load(RAX, i.rd);
      a.alu_imm(4, RAX, ~mask);
      if (i.rn != 15) {
        a.load(RCX, i.rn);
        if (i.amount != 0) a.shift(4, RCX, i.amount);
        a.alu_imm(4, RCX, mask);
        a.alu(0x09, RAX, RCX);
      }
      a.store(i.rd, RAX);
      return true;
    }
    case Op::mul:
      a.load(RAX, i.rn);
      a.load(RCX, i.rm);
      a.rr({0x0F, 0xAF}, RAX, RCX);
      a.store(i.rd, RAX);
      if (flags) logical_flags(a, CarryFrom::kept);
      return true;
    case Op::mla:
    case Op::mls:
      a.load(RAX, i.rn);
      a.load(RCX, i.rm);
      a.rr({0x0F, 0xAF}, RAX, RCX);
      a.load(RCX, i.ra);
      if (i.op == Op::mla) {
        a.alu(0x01, RAX, RCX);
      } else {
        a.alu(0x29, RCX, RAX);
        a.mov(RAX, RCX);
      }
      a.store(i.rd, RAX);
      return true;
    case Op::umull:
    case Op::smull:
    case Op::umlal:
    case Op::smlal: {
      const bool sign = i.op == Op::smull || i.op == Op::smlal;
      const bool acc = i.op == Op::umlal || i.op == Op::smlal;
      a.load(RAX, i.rn);
      a.load(RCX, i.rm);
      a.unary(sign ? 5 : 4, RCX);  // edx:eax = eax * ecx
      if (acc) {
        a.load(RCX, i.ra);
        a.alu(0x01, RAX, RCX);
        a.load(RCX, i.rd);
        a.alu(0x11, RDX, RCX);
      }
      a.store(i.ra, RAX);
      a.store(i.rd, RDX);
      return true;
    }
    case Op::udiv:
    case Op::sdiv: {
      a.load(RCX, i.rm);
      a.mov_imm(RAX, 0);
      a.test(RCX, RCX);
      const std::size_t by_zero = a.jcc(kE);
      a.load(RAX, i.rn);
      std::size_t overflow = 0;
      if (i.op == Op::udiv) {
        a.mov_imm(RDX, 0);
        a.unary(6, RCX);
      } else {
        a.alu_imm(7, RCX, 0xFFFFFFFFu);
        const std::size_t plain_div = a.jcc(kNE);
        a.alu_imm(7, RAX, 0x80000000u);
        overflow = a.jcc(kE);  // INT32_MIN / -1: INT32_MIN, left in eax
        a.bind(plain_div);
        a.u8(0x99);  // cdq
        a.unary(7, RCX);
      }
      a.bind(by_zero);
      if (overflow != 0) a.bind(overflow);
      a.store(i.rd, RAX);
      return true;
    }
    case Op::extend:
      a.load(RAX, i.rm);
      if (i.amount != 0) a.shift(1, RAX, i.amount);
      a.rr({0x0F, i.width == 2 ? (i.sign ? 0xBFu : 0xB7u) : (i.sign ? 0xBEu : 0xB6u)}, RAX, RAX, false, true);
      if (i.rn != 15) {
        a.load(RCX, i.rn);
        a.alu(0x01, RAX, RCX);
      }
      a.store(i.rd, RAX);
      return true;
    case Op::clz: {
      a.load(RCX, i.rm);
      a.mov_imm(RAX, 32);
      a.test(RCX, RCX);
      const std::size_t zero = a.jcc(kE);
      a.rr({0x0F, 0xBD}, RAX, RCX);  // bsr
      a.alu_imm(6, RAX, 31);
      a.bind(zero);
      a.store(i.rd, RAX);
      return true;
    }
    case Op::rev:
      a.load(RAX, i.rm);
      a.u8(0x0F);
      a.u8(0xC8);  // bswap eax
      a.store(i.rd, RAX);
      return true;
    case Op::rev16:
      a.load(RAX, i.rm);
      a.mov(RCX, RAX);
      a.alu_imm(4, RAX, 0x00FF00FFu);
      a.shift(4, RAX, 8);
      a.shift(5, RCX, 8);
      a.alu_imm(4, RCX, 0x00FF00FFu);
      a.alu(0x09, RAX, RCX);
      a.store(i.rd, RAX);
      return true;
    case Op::load:
    case Op::load_reg: {
      single_address(a, i);
      read_plain(a, m, i.width, i.sign && i.width < 4, k);
      if (i.op == Op::load && i.wback) a.store(i.rn, R11);
      a.store(i.rd, RDX);
      return true;
    }
    case Op::load_lit: {
      const std::uint8_t* p = constant_read(m, i.imm, i.width);
      const bool in_ram = p >= m.ram && p < m.ram + m.ram_size;
      const auto offset = static_cast<std::int32_t>(in_ram ? p - m.ram : p - m.flash);
      const unsigned w = i.width;
      const bool sign = i.sign && w < 4;
      a.rm(load_opcode(w, sign), RDX, in_ram ? kRam : kFlash, offset);
      a.store(i.rd, RDX);
      return true;
    }
    case Op::store:
    case Op::store_reg: {
      single_address(a, i);
      a.load(RDX, i.rd);
      ram_offset(a, m, RAX, i.width, k);
      write_ram(a, i.width);
      a.count_stores(1);
      if (i.op == Op::store && i.wback) a.store(i.rn, R11);
      return true;
    }
    case Op::loadd:
    case Op::stored: {
      single_address(a, i);
      // Both words in RAM, or the interpreter makes the accesses.
      a.mov(RDX, RAX);
      a.alu_imm(0, RDX, 4);
      ram_offset(a, m, RDX, 4, k);
      ram_offset(a, m, RAX, 4, k);
      if (i.op == Op::loadd) {
        a.rsib({0x8B}, RDX, kRam, RCX);
        a.rsib({0x8B}, RAX, kRam, RCX, 4);
        a.store(i.rd, RDX);
        a.store(i.ra, RAX);
      } else {
        a.load(RDX, i.rd);
        write_ram(a, 4);
        a.load(RDX, i.ra);
        write_ram(a, 4, 4);
        a.count_stores(2);
      }
      if (i.wback) a.store(i.rn, R11);
      return true;
    }
    case Op::ldm:
    case Op::stm: {
      const unsigned n = i.count;
      a.load(RAX, i.rn);
      if (!i.add) a.alu_imm(5, RAX, 4 * n);
      ram_offset(a, m, RAX, 4 * n, k);
      if ((i.list & 0x8000u) != 0) {  // a pop into PC: where it goes is known before anything changes
        a.rsib({0x8B}, RAX, kRam, RCX, static_cast<std::int32_t>(4 * (n - 1)));
        branch_to_register(a, k);
        a.mov(R11, RAX);
      }
      if (i.op == Op::stm) {
        std::int32_t at = 0;
        for (unsigned list = i.list; list != 0; list &= list - 1, at += 4) {
          a.load(RDX, static_cast<unsigned>(__builtin_ctz(list)));
          write_ram(a, 4, at);
        }
        a.count_stores(n);
      }
      if (i.wback) {
        a.load(RAX, i.rn);
        a.alu_imm(i.add ? 0 : 5, RAX, 4 * n);
        a.store(i.rn, RAX);
      }
      if (i.op == Op::ldm) {
        std::int32_t at = 0;
        for (unsigned list = i.list & 0x7FFFu; list != 0; list &= list - 1, at += 4) {
          a.rsib({0x8B}, RDX, kRam, RCX, at);
          a.store(static_cast<unsigned>(__builtin_ctz(list)), RDX);
        }
        if ((i.list & 0x8000u) != 0) a.chain_to(R11, i.it_after);
      }
      return true;
    }
    case Op::bx:
    case Op::blx:
      a.load(RAX, i.rm);
      branch_to_register(a, k);
      if (i.op == Op::blx) {
        a.mov_imm(RCX, (i.address + 2) | 1u);
        a.store(14, RCX);
      }
      a.chain_to(RAX, i.it_after);
      return true;
    case Op::mov_pc:
    case Op::add_pc:
      a.load(RAX, i.rm);
      if (i.op == Op::add_pc) a.alu_imm(0, RAX, i.address + 4);
      a.chain_to(RAX, i.it_after);
      return true;
    case Op::tbb:
    case Op::tbh: {
      const unsigned w = i.op == Op::tbh ? 2 : 1;
      a.load(RCX, i.rm);
      if (w == 2) a.alu(0x01, RCX, RCX);
      if (i.rn == 15) {
        a.mov_imm(RAX, i.address + 4);
      } else {
        a.load(RAX, i.rn);
      }
      a.alu(0x01, RAX, RCX);
      read_plain(a, m, w, false, k);
      a.lea(RAX, RDX, RDX, 1);  // 2 * entry
      a.alu_imm(0, RAX, i.address + 4);
      a.chain_to(RAX, i.it_after);
      return true;
    }
    case Op::b:
    case Op::bl:
    case Op::bcond:
    case Op::cbz: {
      std::size_t skip = 0;
      if (i.op == Op::cbz) {
        a.load(RAX, i.rn);
        a.test(RAX, RAX);
        skip = a.jcc(i.sign ? kE : kNE);  // CBNZ goes on where zero, CBZ where not
      }
      if (i.op == Op::bl) {
        a.mov_imm(RAX, (i.address + 4) | 1u);
        a.store(14, RAX);
      }
      a.chain(i.imm, i.it_after);
      if (skip != 0) a.bind(skip);
      return true;
    }
    default:
      if (i.exec == x_end) {
        a.chain(i.imm, i.it_after);
        return true;
      }
      return false;
  }
}

}  // namespace

Translator::Translator(const CoreMemory& memory, std::uint64_t* ram_stores, std::size_t capacity)
    : memory_(memory), ram_stores_(ram_stores) {
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  cache_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
}

Translator::~Translator() {
  if (cache_ != nullptr) munmap(cache_, capacity_);
}

void Translator::drop() { used_ = 0; }

NativeRun Translator::translate(const Insn* insns, std::size_t n) {
  // Which flag-setting instructions must write the flags: those whose flags an instruction
  // after them may read before all four are set again, or that a stop or the run's end may
  // hand to the interpreter.
  std::vector<bool> flags(n, false);
  bool live = true;
  for (std::size_t k = n; k-- > 0;) {
    const Insn& i = insns[k];
    flags[k] = i.setflags && live;
    live = reads_flags(i) || may_stop(i) || (live && !sets_all_flags(i));
  }
  code_.clear();
  Asm a(code_);
  a.mov_imm64(kRam, reinterpret_cast<std::uintptr_t>(memory_.ram));
  a.mov_imm64(kFlash, reinterpret_cast<std::uintptr_t>(memory_.flash));
  a.mov_imm64(kStores, reinterpret_cast<std::uintptr_t>(ram_stores_));
  // The flags are read in when an instruction may need them before all four are set: one that
  // reads them, or one that may leave some as they were (a conditional one, a logical one) for
  // the run's end to write back.
  bool needed = false;
  for (std::size_t k = n; k-- > 0;) {
    const Insn& i = insns[k];
    needed = reads_flags(i) || (i.setflags && !sets_all_flags(i)) || (needed && !sets_all_flags(i));
  }
  if (needed) flags_in(a);
  std::size_t block_skip = 0, block_end = 0;  // an IT block tested once (see x_it_skip)
  for (std::size_t k = 0; k < n; ++k) {
    const Insn& i = insns[k];
    std::size_t skip = 0;
    if (i.op == Op::it && i.exec == x_it_skip) {
      block_skip = unless(a, i.cond);
      block_end = k + i.count;
    } else if (i.cond != kAlways && i.op != Op::it && !(block_skip != 0 && k <= block_end)) {
      skip = unless(a, i.cond);
    }
    if (!emit(a, memory_, i, static_cast<unsigned>(k), flags[k])) return nullptr;
    if (flags[k]) a.dirty = true;
    if (skip != 0) a.bind(skip);
    if (block_skip != 0 && k == block_end) {
      a.bind(block_skip);
      block_skip = 0;
    }
  }
  a.stop(static_cast<unsigned>(n), false);
  if (cache_ == nullptr || broken_ || code_.size() > capacity_ - used_) return nullptr;
  // Writable while written, executable again after: never both.
  const auto page = static_cast<std::size_t>(4096);
  std::uint8_t* at = cache_ + used_;
  std::uint8_t* first = cache_ + (used_ / page) * page;
  const std::size_t length = static_cast<std::size_t>(at + code_.size() - first);
  if (mprotect(first, length, PROT_READ | PROT_WRITE) != 0) {
    ++protect_failures_;
    return nullptr;
  }
  std::memcpy(at, code_.data(), code_.size());
  if (mprotect(first, length, PROT_READ | PROT_EXEC) != 0) {
    // The page may hold runs translated before, now no longer executable: no run is taken
    // from the cache again (the core drops them all when it is told there is no room).
    ++protect_failures_;
    broken_ = true;
    return nullptr;
  }
  last_size_ = code_.size();
  used_ += (code_.size() + 15) & ~static_cast<std::size_t>(15);
  used_ = std::min(used_, capacity_);
  return reinterpret_cast<NativeRun>(at);
}

bool Translator::knows(const Insn& i) const {
  if (i.exec == x_slow || i.interpreted) return false;  // watched, reads PC, or reached I/O
  if (i.exec == x_end) return true;
  switch (i.op) {
    case Op::nop:
    case Op::it:
    case Op::movw:
    case Op::movt:
    case Op::adr:
    case Op::bfi:
    case Op::mul:
    case Op::mla:
    case Op::mls:
    case Op::umull:
    case Op::smull:
    case Op::umlal:
    case Op::smlal:
    case Op::udiv:
    case Op::sdiv:
    case Op::extend:
    case Op::clz:
    case Op::rev:
    case Op::rev16: return i.rd != 15;
    case Op::b:
    case Op::bl:
    case Op::bcond:
    case Op::cbz: return true;
    case Op::alu_imm:
    case Op::alu_reg: return !writes(i.alu) || i.rd != 15;
    case Op::alu_rsr: return i.rd != 15 && i.shift <= ROR;
    case Op::ubfx:
    case Op::sbfx: return i.amount + i.width <= 32 && i.width >= 1;
    case Op::load:
    case Op::load_reg: return i.rd != 15;
    case Op::load_lit: return i.rd != 15 && constant_read(memory_, i.imm, i.width) != nullptr;
    case Op::store:
    case Op::store_reg: return true;
    case Op::loadd:
    case Op::stored: return true;
    case Op::ldm: return i.count != 0;
    case Op::stm: return (i.list & 0x8000u) == 0 && i.count != 0;
    case Op::bx:
    case Op::blx:
    case Op::mov_pc:
    case Op::add_pc:
    case Op::tbb:
    case Op::tbh: return true;
    default: return false;
  }
}

bool Translator::ends_block(const Insn& i) {
  switch (i.op) {
    case Op::b:
    case Op::bl:
    case Op::bcond:
    case Op::cbz:
    case Op::bx:
    case Op::blx:
    case Op::mov_pc:
    case Op::add_pc:
    case Op::tbb:
    case Op::tbh: return true;
    case Op::ldm: return (i.list & 0x8000u) != 0;
    default: return i.exec == x_end;
  }
}

#else  // the interpreter alone

Translator::Translator(const CoreMemory& memory, std::uint64_t* ram_stores, std::size_t)
    : memory_(memory), ram_stores_(ram_stores) {}
Translator::~Translator() = default;
void Translator::drop() {}
NativeRun Translator::translate(const Insn*, std::size_t) { return nullptr; }
bool Translator::knows(const Insn&) const { return false; }
bool Translator::ends_block(const Insn&) { return false; }

#endif

}  // namespace thumb_detail

using namespace thumb_detail;

void ThumbCore::set_translation(std::uint32_t hot, std::size_t cache_bytes) {
  jit_.reset();
  hot_ = Translator::kAvailable ? hot : 0;
  if (hot_ != 0) jit_ = std::make_unique<Translator>(memory_, &ram_stores_, cache_bytes);
  if (hot_ != 0 && perf_map_ == nullptr && std::getenv("VELMORA_PERF_MAP") != nullptr) {
    perf_map_ = std::fopen(("/tmp/perf-" + std::to_string(getpid()) + ".map").c_str(), "a");
  }
  native_base_ = jit_ ? reinterpret_cast<std::uintptr_t>(jit_->cache()) : 0;
  drop_translations();  // every block interpreted again, counted anew when translation is on
}

bool ThumbCore::translation_available() { return Translator::kAvailable; }

void ThumbCore::drop_translations() {
  for (const std::uint32_t k : patched_) insns_[k].handler = labels_[insns_[k].exec];
  patched_.clear();
  if (jit_) jit_->drop();
  for (Block& b : blocks_) {
    b.runs = 0;
    if (b.threaded) insns_[b.first].handler = hot_ != 0 ? heat_label_ : labels_[insns_[b.first].exec];
  }
}

void ThumbCore::stopped_at(Block& b, std::uint32_t insn) {
  insns_[insn].interpreted = true;
  const std::uint32_t first = b.first, last = b.first + b.count;
  const auto inside = [&](std::uint32_t k) { return k >= first && k < last; };
  for (const std::uint32_t k : patched_) {
    if (inside(k)) insns_[k].handler = labels_[insns_[k].exec];
  }
  patched_.erase(std::remove_if(patched_.begin(), patched_.end(), inside), patched_.end());
  translate_block(b);
}

bool ThumbCore::translated_at(std::uint32_t address) const {
  return std::any_of(patched_.begin(), patched_.end(), [&](std::uint32_t k) { return insns_[k].address == address; });
}

const std::uint8_t* ThumbCore::translation_cache(std::size_t& size) const {
  size = jit_ ? jit_->capacity() : 0;
  return jit_ ? jit_->cache() : nullptr;
}

// The runs of the block's instructions the translator knows, of at least kMinRun, each whole IT
// blocks (a run ends before an IT block it cannot take whole, and starts after it).
void ThumbCore::translate_block(Block& b) {
  constexpr std::uint32_t kMinRun = 3;
  insns_[b.first].handler = labels_[insns_[b.first].exec];  // hot: no longer counted
  const Insn* const in = insns_.data() + b.first;
  const std::uint32_t n = b.count;
  std::uint32_t k = 0;
  while (k < n) {
    const std::uint32_t start = k;
    std::uint32_t after_it = 0;  // where to go on when an IT block stops the run
    // A run may take the block's end (its branch, or the end after its last instruction).
    while (k <= n && jit_->knows(in[k])) {
      if (k == n || (Translator::ends_block(in[k]) && in[k].cond == kAlways && in[k].op != Op::bcond && in[k].op != Op::cbz)) {
        ++k;
        break;
      }
      if (in[k].op == Op::it) {
        const std::uint32_t length = it_length(in[k]);
        bool whole = k + length < n;
        for (std::uint32_t j = 1; whole && j <= length; ++j) whole = jit_->knows(in[k + j]);
        if (!whole) {
          after_it = k + length + 1;
          break;
        }
        k += length + 1;
        continue;
      }
      ++k;
    }
    if (k - start >= kMinRun) {
      NativeRun code = jit_->translate(in + start, k - start);
      if (code == nullptr && jit_->used() != 0) {  // the cache is full: dropped whole
        ++flushes_;
        drop_translations();
        code = jit_->translate(in + start, k - start);
      }
      if (code != nullptr) {
        const std::uint32_t at = b.first + start;
        if (perf_map_ != nullptr) {  // for perf: the run's code named by the guest address it starts at
          std::fprintf(perf_map_, "%lx %zx thumb_%08x_%u\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(code)),
                       jit_->last_size(), static_cast<unsigned>(in[start].address), static_cast<unsigned>(k - start));
          std::fflush(perf_map_);
        }
        insns_[at].native = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code) - native_base_);
        insns_[at].handler = native_label_;
        patched_.push_back(at);
      }
    }
    if (after_it != 0) {
      k = after_it;
    } else if (k == start) {
      ++k;
    }
  }
  if (insns_[b.first].handler == heat_label_) insns_[b.first].handler = labels_[insns_[b.first].exec];  // after a drop
}

}  // namespace sim
