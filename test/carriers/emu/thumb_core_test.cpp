// The carrier's own core against the emulator it stands in for: every kind of instruction the
// core runs, from several register and flag states, in one translation block of each, must
// leave the same registers, flags, IT state, RAM and I/O accesses as the emulator leaves.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/carriers/emu/thumb_core.h"

namespace {

// Runs one block of Thumb code in Unicorn and in the core from identical memory and registers,
// then compares what is left. Unicorn goes first, because the length of the block it forms decides
// how many bytes the core is asked to decode. Further tests check which blocks the core declines,
// how a refused memory access ends a run, and how a run goes on through linked blocks while it
// keeps the caller's counters. Both sides use this small map of flash, RAM and I/O, so an address
// outside it faults.
constexpr std::uint32_t kFlash = 0x08000000u, kFlashSize = 0x10000u;
constexpr std::uint32_t kRam = 0x20000000u, kRamSize = 0x5000u;
constexpr std::uint32_t kIo = 0x40000000u, kIoSize = 0x1000u;
// Code starts 0x100 bytes into flash, clear of the flash addresses the start states use as branch
// targets (offsets 0x201 and 0x301) and of those that a pop into PC loads (from offset 0x401 up).
constexpr std::uint32_t kCode = 0x08000100u;
// The starting stack pointer lies 0x800 bytes into RAM, so that pushes below it and pops above it
// both stay inside the map.
constexpr std::uint32_t kStack = 0x20000800u;

struct Case {
  const char* name;
  // Halfwords in memory order: a 32-bit instruction has its first halfword first, so movw is
  // {0xF64B, 0x64EF}.
  std::vector<std::uint16_t> code;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each of these is one instruction (16- or 32-bit) of the kinds a compiler emits for integer code.
const std::vector<Case> kSingle = {
    {"movs r4, #200", {0x24C8}},
    {"cmp r5, #7", {0x2D07}},
    {"adds r6, #255", {0x36FF}},
    {"subs r7, #1", {0x3F01}},
    {"lsls r4, r5, #3", {0x00EC}},
    {"lsrs r4, r6, #31", {0x0FF4}},
    {"asrs r4, r7, #1", {0x107C}},
    {"lsrs r4, r5, #32", {0x082C}},
    {"movs r4, r5", {0x002C}},
    {"adds r4, r5, r6", {0x19AC}},
    {"subs r4, r5, r6", {0x1BAC}},
    {"adds r4, r5, #7", {0x1DEC}},
    {"subs r4, r5, #7", {0x1FEC}},
    {"ands r4, r5", {0x402C}},
    {"eors r4, r6", {0x4074}},
    {"lsls r4, r5", {0x40AC}},
    {"lsrs r4, r5", {0x40EC}},
    {"asrs r4, r5", {0x412C}},
    {"adcs r4, r6", {0x4174}},
    {"sbcs r4, r6", {0x41B4}},
    {"rors r4, r5", {0x41EC}},
    {"tst r4, r5", {0x422C}},
    {"negs r4, r5", {0x426C}},
    {"cmp r4, r5", {0x42AC}},
    {"cmn r4, r5", {0x42EC}},
    {"orrs r4, r5", {0x432C}},
    {"muls r4, r5", {0x436C}},
    {"bics r4, r5", {0x43AC}},
    {"mvns r4, r5", {0x43EC}},
    {"add r8, r5", {0x44A8}},
    {"add r4, sp", {0x446C}},
    {"cmp r8, r4", {0x45A0}},
    {"mov r9, r6", {0x46B1}},
    {"mov r4, pc", {0x467C}},
    {"add r4, pc", {0x447C}},
    {"add r4, pc, #0", {0xA400}},
    {"add r4, sp, #16", {0xAC04}},
    {"add sp, #8", {0xB002}},
    {"sub sp, #8", {0xB082}},
    {"sxth r4, r5", {0xB22C}},
    {"sxtb r4, r5", {0xB26C}},
    {"uxth r4, r5", {0xB2AC}},
    {"uxtb r4, r5", {0xB2EC}},
    {"rev r4, r5", {0xBA2C}},
    {"rev16 r4, r5", {0xBA6C}},
    {"revsh r4, r5", {0xBAEC}},
    {"nop", {0xBF00}},
    {"and.w r4, r5, #4278255360", {0xF005, 0x24FF}},
    {"ands.w r4, r5, #2147483648", {0xF015, 0x4400}},
    {"bic.w r4, r5, #3", {0xF025, 0x0403}},
    {"orr.w r4, r5, #1008", {0xF445, 0x747C}},
    {"orn r4, r5, #255", {0xF065, 0x04FF}},
    {"mov.w r4, #1431655765", {0xF04F, 0x3455}},
    {"movs.w r4, #2147483648", {0xF05F, 0x4400}},
    {"mvn.w r4, #127", {0xF06F, 0x047F}},
    {"eor.w r4, r5, #65536", {0xF485, 0x3480}},
    {"tst.w r5, #256", {0xF415, 0x7F80}},
    {"teq r5, #2147483648", {0xF095, 0x4F00}},
    {"add.w r4, r5, #4096", {0xF505, 0x5480}},
    {"adds.w r4, r5, #2147483648", {0xF115, 0x4400}},
    {"adc.w r4, r5, #1", {0xF145, 0x0401}},
    {"sbc.w r4, r5, #1", {0xF165, 0x0401}},
    {"sub.w r4, r5, #1024", {0xF5A5, 0x6480}},
    {"subs.w r4, r5, #1", {0xF1B5, 0x0401}},
    {"cmp.w r5, #4096", {0xF5B5, 0x5F80}},
    {"cmn.w r5, #1", {0xF115, 0x0F01}},
    {"rsb r4, r5, #0", {0xF1C5, 0x0400}},
    {"rsbs r4, r5, #100", {0xF1D5, 0x0464}},
    {"add.w r4, sp, #8", {0xF10D, 0x0408}},
    {"addw r4, r5, #4095", {0xF605, 0x74FF}},
    {"subw r4, r5, #4095", {0xF6A5, 0x74FF}},
    {"movw r4, #48879", {0xF64B, 0x64EF}},
    {"movt r4, #57005", {0xF6CD, 0x64AD}},
    {"addw r4, pc, #2", {0xF20F, 0x0402}},
    {"sbfx r4, r5, #4, #12", {0xF345, 0x140B}},
    {"ubfx r4, r5, #28, #4", {0xF3C5, 0x7403}},
    {"bfi r4, r5, #8, #8", {0xF365, 0x240F}},
    {"bfc r4, #4, #20", {0xF36F, 0x1417}},
    {"and.w r4, r5, r6, lsl #3", {0xEA05, 0x04C6}},
    {"ands.w r4, r5, r6, lsr #1", {0xEA15, 0x0456}},
    {"orr.w r4, r5, r6, asr #4", {0xEA45, 0x1426}},
    {"orrs.w r4, r5, r6, ror #8", {0xEA55, 0x2436}},
    {"orn r4, r5, r6", {0xEA65, 0x0406}},
    {"eor.w r4, r5, r6, lsl #31", {0xEA85, 0x74C6}},
    {"eors.w r4, r5, r6, rrx", {0xEA95, 0x0436}},
    {"bic.w r4, r5, r6, lsr #32", {0xEA25, 0x0416}},
    {"bics.w r4, r5, r6, asr #32", {0xEA35, 0x0426}},
    {"mov.w r4, r5, lsl #4", {0xEA4F, 0x1405}},
    {"mov.w r4, r5, rrx", {0xEA4F, 0x0435}},
    {"orr.w r4, r5, r6, ror #8", {0xEA45, 0x2436}},
    {"sub.w r4, r5, r6, asr #32", {0xEBA5, 0x0426}},
    {"add.w r4, r5, r6, lsr #32", {0xEB05, 0x0416}},
    {"movs.w r8, r5, lsr #1", {0xEA5F, 0x0855}},
    {"mvn.w r4, r5", {0xEA6F, 0x0405}},
    {"mvns.w r4, r5, asr #3", {0xEA7F, 0x04E5}},
    {"tst.w r5, r6, lsl #1", {0xEA15, 0x0F46}},
    {"teq r5, r6", {0xEA95, 0x0F06}},
    {"add.w r4, r5, r6, lsl #2", {0xEB05, 0x0486}},
    {"adds.w r4, r5, r6", {0xEB15, 0x0406}},
    {"adc.w r4, r5, r6", {0xEB45, 0x0406}},
    {"adcs.w r4, r5, r6, ror #1", {0xEB55, 0x0476}},
    {"sbc.w r4, r5, r6", {0xEB65, 0x0406}},
    {"sbcs.w r4, r5, r6", {0xEB75, 0x0406}},
    {"sub.w r4, r5, r6, lsl #1", {0xEBA5, 0x0446}},
    {"subs.w r4, r5, r6", {0xEBB5, 0x0406}},
    {"rsb r4, r5, r6, lsl #3", {0xEBC5, 0x04C6}},
    {"rsbs r4, r5, r6", {0xEBD5, 0x0406}},
    {"cmp.w r5, r6, lsl #2", {0xEBB5, 0x0F86}},
    {"cmn.w r5, r6", {0xEB15, 0x0F06}},
    {"lsl.w r4, r5, r6", {0xFA05, 0xF406}},
    {"lsls.w r4, r5, lr", {0xFA15, 0xF40E}},
    {"lsr.w r4, r5, r6", {0xFA25, 0xF406}},
    {"lsrs.w r4, r5, r6", {0xFA35, 0xF406}},
    {"asr.w r4, r5, r6", {0xFA45, 0xF406}},
    {"asrs.w r4, r5, r6", {0xFA55, 0xF406}},
    {"ror.w r4, r5, r6", {0xFA65, 0xF406}},
    {"rors.w r4, r5, r6", {0xFA75, 0xF406}},
    {"sxth.w r4, r5, ror #8", {0xFA0F, 0xF495}},
    {"uxth.w r4, r5, ror #16", {0xFA1F, 0xF4A5}},
    {"sxtb.w r4, r5, ror #24", {0xFA4F, 0xF4B5}},
    {"uxtb.w r4, r5", {0xFA5F, 0xF485}},
    {"clz r4, r5", {0xFAB5, 0xF485}},
    {"rev.w r4, r5", {0xFA95, 0xF485}},
    {"rev16.w r4, r5", {0xFA95, 0xF495}},
    {"rbit r4, r5", {0xFA95, 0xF4A5}},
    {"revsh.w r4, r5", {0xFA95, 0xF4B5}},
    {"mul.w r4, r5, r6", {0xFB05, 0xF406}},
    {"mla r4, r5, r6, r7", {0xFB05, 0x7406}},
    {"mls r4, r5, r6, r7", {0xFB05, 0x7416}},
    {"umull r4, r8, r5, r6", {0xFBA5, 0x4806}},
    {"smull r4, r8, r5, r6", {0xFB85, 0x4806}},
    {"umlal r4, r8, r5, r6", {0xFBE5, 0x4806}},
    {"smlal r4, r8, r5, r6", {0xFBC5, 0x4806}},
    {"udiv r4, r5, r6", {0xFBB5, 0xF4F6}},
    {"sdiv r4, r5, r6", {0xFB95, 0xF4F6}},
    {"ldr r4, [r0, #8]", {0x6884}},
    {"str r5, [r0, #12]", {0x60C5}},
    {"ldrb r4, [r0, #3]", {0x78C4}},
    {"strb r5, [r0, #5]", {0x7145}},
    {"ldrh r4, [r0, #6]", {0x88C4}},
    {"strh r5, [r0, #2]", {0x8045}},
    {"ldr r4, [r0, r1]", {0x5844}},
    {"str r5, [r0, r1]", {0x5045}},
    {"ldrh r4, [r0, r1]", {0x5A44}},
    {"strh r5, [r0, r1]", {0x5245}},
    {"ldrb r4, [r0, r1]", {0x5C44}},
    {"strb r5, [r0, r1]", {0x5445}},
    {"ldrsb r4, [r0, r1]", {0x5644}},
    {"ldrsh r4, [r0, r1]", {0x5E44}},
    {"ldr r4, [sp, #4]", {0x9C01}},
    {"str r5, [sp, #8]", {0x9502}},
    {"ldr r4, [pc, #192]", {0x4C30}},
    {"ldr.w r4, [r0, #1000]", {0xF8D0, 0x43E8}},
    {"str.w r5, [r0, #1000]", {0xF8C0, 0x53E8}},
    {"ldrb.w r4, [r0, #17]", {0xF890, 0x4011}},
    {"strb.w r5, [r0, #17]", {0xF880, 0x5011}},
    {"ldrh.w r4, [r0, #18]", {0xF8B0, 0x4012}},
    {"strh.w r5, [r0, #18]", {0xF8A0, 0x5012}},
    {"ldrsb.w r4, [r0, #19]", {0xF990, 0x4013}},
    {"ldrsh.w r4, [r0, #20]", {0xF9B0, 0x4014}},
    {"ldrsb.w r4, [r0, #-3]", {0xF910, 0x4C03}},
    {"ldrsh.w r4, [r0], #4", {0xF930, 0x4B04}},
    {"ldr.w r4, [r0, #-4]", {0xF850, 0x4C04}},
    {"ldr.w r4, [r0, #4]!", {0xF850, 0x4F04}},
    {"ldr.w r4, [r0], #-4", {0xF850, 0x4904}},
    {"str.w r5, [r0, #-8]", {0xF840, 0x5C08}},
    {"str.w r5, [r0, #8]!", {0xF840, 0x5F08}},
    {"str.w r5, [r0], #4", {0xF840, 0x5B04}},
    {"strh.w r5, [r0, #-2]!", {0xF820, 0x5D02}},
    {"strb.w r5, [r0], #1", {0xF800, 0x5B01}},
    {"ldrb.w r4, [r0, #-1]!", {0xF810, 0x4D01}},
    {"ldrh.w r4, [r0], #2", {0xF830, 0x4B02}},
    {"ldr.w r4, [r0, r1, lsl #2]", {0xF850, 0x4021}},
    {"str.w r5, [r0, r1, lsl #1]", {0xF840, 0x5011}},
    {"ldrh.w r4, [r0, r1, lsl #1]", {0xF830, 0x4011}},
    {"ldrsb.w r4, [r0, r1]", {0xF910, 0x4001}},
    {"ldrsh.w r4, [r0, r1, lsl #1]", {0xF930, 0x4011}},
    {"strb.w r5, [r0, r1, lsl #3]", {0xF800, 0x5031}},
    {"ldr.w r4, [pc, #84]", {0xF8DF, 0x4054}},
    {"ldrb.w r4, [pc, #80]", {0xF89F, 0x4050}},
    {"ldrsh.w r4, [pc, #76]", {0xF9BF, 0x404C}},
    {"ldrd r4, r5, [r0, #8]", {0xE9D0, 0x4502}},
    {"strd r5, r6, [r0, #16]", {0xE9C0, 0x5604}},
    {"ldrd r4, r5, [r0], #8", {0xE8F0, 0x4502}},
    {"strd r5, r6, [r0, #-8]!", {0xE960, 0x5602}},
    {"ldrd r4, r5, [pc, #56]", {0xE9DF, 0x450E}},
    {"ldmia r0!, {r4, r5, r6}", {0xC870}},
    {"ldmia r0, {r0, r4}", {0xC811}},
    {"stmia r2!, {r4, r5, r7}", {0xC2B0}},
    {"push {r4, r5, lr}", {0xB530}},
    {"pop {r4, r5}", {0xBC30}},
    {"ldmia.w r0!, {r4, r5, r8}", {0xE8B0, 0x0130}},
    {"ldmdb r0, {r4, r6}", {0xE910, 0x0050}},
    {"stmdb r2!, {r4, r5, r8, lr}", {0xE922, 0x4130}},
    {"stmia.w r2, {r4, r9}", {0xE882, 0x0210}},
    {"stmdb sp!, {r4, r8}", {0xE92D, 0x0110}},
    {"ldmia.w sp!, {r4, r8}", {0xE8BD, 0x0110}},
    {"ldr r4, [r3, #0]", {0x681C}},
    {"str r5, [r3, #4]", {0x605D}},
    {"ldrb r4, [r3, #1]", {0x785C}},
    {"strh r5, [r3, #2]", {0x805D}},
    {"ldmia.w r3, {r4, r5}", {0xE893, 0x0030}},
    {"ldrd r4, r5, [r3]", {0xE9D3, 0x4500}},
    {"strd r5, r6, [r3, #8]", {0xE9C3, 0x5602}},
    {"stmia r3!, {r4, r5}", {0xC330}},
};

// Branches of every kind, IT blocks and what runs inside them.
const std::vector<Case> kSequences = {
    {"b forward", {0xE000, 0xBF00, 0xBF00}},
    {"beq", {0xD000, 0xBF00, 0xBF00}},
    {"bne.w", {0xF040, 0x8001, 0xBF00, 0xBF00}},
    {"bgt", {0xDC00, 0xBF00, 0xBF00}},
    {"bls.w backwards", {0xBF00, 0xF67F, 0xAFFD}},
    {"bl", {0xF000, 0xF801, 0xBF00, 0xBF00}},
    {"bx lr", {0x4770}},
    {"blx r7", {0x47B8}},
    {"cbz", {0xB105, 0xBF00, 0xBF00}},
    {"cbnz", {0xB905, 0xBF00, 0xBF00}},
    {"tbb", {0xE8DF, 0xF001, 0x0201, 0x0403, 0x0605, 0x0807}},
    {"tbh", {0xE8DF, 0xF011, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008}},
    {"mov pc", {0x46BF}},
    {"add pc", {0x448F}},
    {"pop pc", {0xBD10}},
    {"ldr pc", {0xF8DD, 0xF004}},
    {"ldm pc", {0xE8BD, 0x8030}},
    {"ite eq", {0xBF0C, 0x2401, 0x2402, 0xBF00}},
    {"itt mi with flags", {0xBF44, 0x1964, 0x00A4, 0x3401}},
    {"itete ge", {0xBFAB, 0x19AC, 0x1BAC, 0x6005, 0x6844, 0xBF00}},
    {"it hs branch", {0xBF28, 0xE000, 0xBF00, 0xBF00}},
    {"it cc pop", {0xBF38, 0xBD10}},
    {"ittt ne wide", {0xBF1E, 0xF44F, 0x7480, 0xF005, 0x05FF, 0x6886, 0x003F}},
    {"it ls cmp", {0xBF98, 0x42AC, 0xD000, 0xBF00, 0xBF00}},
    // IT blocks whose condition is tested once, and one that must test it again.
    {"ittt cs as in a division", {0xBF22, 0x1AB6, 0x4675, 0xEA40, 0x000C, 0xBF00}},
    {"itt ne flags last", {0xBF1C, 0x2401, 0xEBB5, 0x0406, 0xBF00}},
    {"itt eq flags first", {0xBF04, 0xEBB5, 0x0406, 0x2401, 0xBF00}},
    // A flag-setting instruction and the conditional branch after it run as one.
    {"cmp imm bne", {0x2D07, 0xD100, 0xBF00, 0xBF00}},
    {"cmp reg bgt", {0x42AC, 0xDC00, 0xBF00, 0xBF00}},
    {"subs bne backwards", {0xBF00, 0x3D01, 0xD1FD}},
    {"adds.w bcs", {0xF115, 0x0401, 0xD200, 0xBF00, 0xBF00}},
    {"tst.w carry from the constant bhi", {0xF015, 0x4F00, 0xD800, 0xBF00, 0xBF00}},
    {"movs bmi", {0x2400, 0xD400, 0xBF00, 0xBF00}},
    {"ands reg bne", {0x402C, 0xD100, 0xBF00, 0xBF00}},
    {"movs.w lsr bne as in a division", {0xEA5F, 0x1C1C, 0xD100, 0xBF00, 0xBF00}},
    {"eors.w rrx bcs", {0xEA95, 0x0436, 0xD200, 0xBF00, 0xBF00}},
    // Pairs run as one: a 64-bit subtraction, a 64-bit shift right by one.
    {"subs.w sbcs.w", {0xEBB6, 0x0E02, 0xEB75, 0x0E03, 0xBF00}},
    {"subs sbcs", {0x1BAC, 0x41B4, 0xBF00}},
    {"lsrs mov.w rrx", {0x085B, 0xEA4F, 0x0232, 0xBF00}},
    {"asrs.w mov.w rrx", {0xEA5F, 0x0465, 0xEA4F, 0x0535, 0xBF00}},
    // A step of a restoring division run as one: as software floating point has it (the
    // quotient bit shifted or not), and on other registers, where the divisor's shift reaches
    // zero and shifts a one out.
    {"division step orr lsr",
     {0xEBB6, 0x0E02, 0xEB75, 0x0E03, 0xBF22, 0x1AB6, 0x4675, 0xEA40, 0x005C, 0x085B, 0xEA4F, 0x0232, 0xBF00}},
    {"division step orr", {0xEBB6, 0x0E02, 0xEB75, 0x0E03, 0xBF22, 0x1AB6, 0x4675, 0xEA40, 0x000C, 0x085B, 0xEA4F, 0x0232, 0xBF00}},
    {"division step other registers",
     {0xEBB0, 0x0C08, 0xEB71, 0x0C06, 0xBF22, 0xEBA0, 0x0008, 0x4661, 0xEA44, 0x0495, 0x0876, 0xEA4F, 0x0838, 0xBF00}},
    {"cmp.w reg bvs.w", {0xEBB5, 0x0F06, 0xF180, 0x8001, 0xBF00, 0xBF00}},
    // Shifts by a register, long enough a run to be translated: amounts from the low byte of r5
    // (0, 1, 255, 120 in the states), the carry of the last.
    {"lsls lsrs asrs rors by register", {0x40AC, 0x40EE, 0x412F, 0x41E9}},
    {"lsl.w lsrs.w asr.w rors.w by register", {0xFA06, 0xF405, 0xFA36, 0xF705, 0xFA46, 0xF805, 0xFA76, 0xF105}},
};

// One I/O access as either side saw it. The lists are compared element by element, so a difference
// in order, width, value or direction counts as much as a missing access.
struct Access {
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;
  bool write;
  bool operator==(const Access& o) const {
    return address == o.address && size == o.size && value == o.value && write == o.write;
  }
};

// What a read of an I/O address gives: a pure function of address and width, so the two sides read
// the same without sharing a device. Setting bit 0 makes an even address and the odd one after it
// give the same word. A read at 0x40000010 gives 0xC1AF1549, or 0x1549 as a halfword and 0x49 as a
// byte. Width 4 is taken apart because shifting a 32-bit one by 32 is undefined.
std::uint32_t io_value(std::uint32_t address, unsigned size) {
  const std::uint32_t v = 0x9E3779B9u * (address | 1u);
  return size == 4 ? v : v & ((1u << (8 * size)) - 1u);
}

// Flash and RAM as both sides start: every word different, bytes and halfwords of both signs;
// the words from the stack pointer up are odd flash addresses (popped into PC).
void fill(std::vector<std::uint8_t>& flash, std::vector<std::uint8_t>& ram) {
  // Both buffers are rebuilt from nothing on each call, so nothing stored by an earlier run
  // reaches the next one. The case's code has to be copied in after this call, or the pattern
  // would overwrite it.
  flash.assign(kFlashSize, 0);
  ram.assign(kRamSize, 0);
  for (std::uint32_t a = 0; a < kFlashSize; a += 4) {
    // Multiplying by an odd constant is one-to-one modulo 2^32, so two flash words never hold the
    // same value and a load from the wrong address shows. The word at offset 4 is 0x8F00BF00 ^
    // 0x04040404 = 0x8B04BB04.
    const std::uint32_t v = 0x8F00BF00u ^ (a * 0x01010101u);
    std::memcpy(&flash[a], &v, 4);
  }
  for (std::uint32_t a = 0; a < kRamSize; a += 4) {
    std::uint32_t v = 0xC3A50F81u ^ (a * 0x00810301u);
    // Sixteen words from the stack pointer up hold return addresses 0x40 apart: 0x08000401, then
    // 0x08000441, up to 0x080007C1. They are odd because bit 0 of a value loaded into PC selects
    // Thumb state, and they differ so that taking the wrong stack slot ends at another PC.
    if (a >= kStack - kRam && a < kStack - kRam + 64) v = kFlash + 0x401u + 16 * (a - (kStack - kRam));
    std::memcpy(&ram[a], &v, 4);
  }
}

// Registers and flags before a run. The flags sit in bits 31 to 28, as in the program status
// register: 0x60000000 is Z and C set.
struct Start {
  std::array<std::uint32_t, 16> r;
  std::uint32_t nzcv;
};

// Builds twelve states: six sets of operand values, each with two flag settings. The operands go
// to r5, r6 and r8, which the test instructions use as sources, and include zero, one, all ones,
// both ends of the signed range and shift amounts of 32 and more when read from the low byte.
std::vector<Start> starts() {
  const std::array<std::array<std::uint32_t, 3>, 6> values = {{{0, 0, 0},
                                                               {1, 0xFFFFFFFFu, 2},
                                                               {0x7FFFFFFFu, 1, 0x80000000u},
                                                               {0x80000000u, 0x80000000u, 0xFFFFFFFFu},
                                                               {0x12345678u, 33, 0x89ABCDEFu},
                                                               {0xFFFF8001u, 7, 0x00010000u}}};
  // Neighbours in this list, the last and first included, differ in both Z and C. As each value
  // set takes two neighbours, carry-dependent instructions such as adc, sbc and rrx meet every
  // value set with the carry clear and set.
  const std::array<std::uint32_t, 4> flags = {0x00000000u, 0x60000000u, 0x90000000u, 0xF0000000u};
  std::vector<Start> out;
  for (std::size_t k = 0; k < values.size(); ++k) {
    Start s{};
    // The fixed registers serve as addresses: r0 and r2 point into RAM, r3 into I/O, r7 and lr at
    // odd flash addresses for blx and bx. The index r1 is 3, so ldr r4, [r0, r1] reads from an
    // unaligned address, RAM offset 0x103.
    s.r = {kRam + 0x100u, 3, kRam + 0x200u, kIo + 0x10u, 0x00000055u, values[k][0], values[k][1], kFlash + 0x201u,
           values[k][2], 0x11111111u * static_cast<std::uint32_t>(k), 10, 11, 12, kStack, kFlash + 0x301u, kCode};
    s.nzcv = flags[k % flags.size()];
    out.push_back(s);
    s.nzcv = flags[(k + 1) % flags.size()];
    out.push_back(s);
  }
  return out;
}

// What a run leaves. ok starts false, so a side that gives up early, because the engine did not
// open or the block did not decode, is reported as not having run and its empty state is never
// compared.
struct After {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0;  // flags, Q and IT bits
  std::vector<std::uint8_t> ram;
  std::vector<Access> io;
  std::uint32_t size = 0;  // of the block
  bool ok = false;
};

// Bits 31 to 27 are N, Z, C, V and Q. ITSTATE is split in the register, with its low two bits at
// 26 and 25 and the other six at 15 to 10. The Thumb bit and the exception number fall outside the
// mask and are not compared.
constexpr std::uint32_t kCompared = 0xF800FC00u | 0x06000000u;  // NZCVQ and ITSTATE

// Handed to the Unicorn callbacks as their user pointer. It refers to the After being filled, so
// both must live until the engine is closed.
struct UnicornRun {
  After* after;
  uc_engine* uc;
  int blocks = 0;
};

// Limits the emulator to one translation block. The first call notes the block's size in bytes,
// which in_core() later decodes; the second comes when the next block is entered and stops the
// emulator there, so that the state compared is the one after a single block. Code that runs
// straight on to the end address stops without a second call.
void on_block(uc_engine* uc, std::uint64_t, std::uint32_t size, void* user) {
  auto* run = static_cast<UnicornRun*>(user);
  if (++run->blocks == 1) {
    run->after->size = size;
  } else {
    uc_emu_stop(uc);
  }
}

std::uint64_t on_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* run = static_cast<UnicornRun*>(user);
  // Unicorn passes the offset within the mapped region. Adding the base gives the absolute address
  // that CoreIo records for the same access.
  const auto a = kIo + static_cast<std::uint32_t>(offset);
  run->after->io.push_back({a, size, io_value(a, size), false});
  return io_value(a, size);
}

void on_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* run = static_cast<UnicornRun*>(user);
  run->after->io.push_back({kIo + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), true});
}

// Produces the expected result. Each call opens a fresh engine over fresh memory, so the outcome
// depends on the case and start state alone.
After in_unicorn(const Case& c, const Start& start) {
  After after;
  std::vector<std::uint8_t> flash, ram;
  fill(flash, ram);
  for (std::size_t i = 0; i < c.code.size(); ++i) std::memcpy(&flash[kCode - kFlash + 2 * i], &c.code[i], 2);
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return after;
  // The model is chosen straight after opening, as Unicorn accepts it only before later calls have
  // initialised the engine.
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
  UnicornRun run{&after, uc};
  uc_hook hook{};
  // The engine works directly on these vectors, so a store by the emulated code lands in ram
  // itself, and the vectors must not be resized or destroyed before uc_close(). Flash is mapped
  // without write permission.
  uc_mem_map_ptr(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data());
  uc_mem_map_ptr(uc, kRam, kRamSize, UC_PROT_READ | UC_PROT_WRITE, ram.data());
  uc_mmio_map(uc, kIo, kIoSize, &on_read, &run, &on_write, &run);
  // A begin address above the end address, here 1 and 0, makes Unicorn call the hook for blocks at
  // all addresses.
  uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), &run, 1, 0);
  // PC is left out, since uc_emu_start() sets it. SP and LR need their own ids because Unicorn's
  // register numbers run in sequence from R0 to R12 and not beyond.
  for (int i = 0; i < 15; ++i) {
    const int id = i == 13 ? UC_ARM_REG_SP : i == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + i;
    uc_reg_write(uc, id, &start.r[static_cast<std::size_t>(i)]);
  }
  std::uint32_t nzcv = start.nzcv;
  uc_reg_write(uc, UC_ARM_REG_APSR_NZCV, &nzcv);
  const std::uint32_t end = kCode + 2 * static_cast<std::uint32_t>(c.code.size());
  // Bit 0 of the start address selects Thumb state. The two zeros mean no time limit and no
  // instruction limit, so the run ends at the end address, at the second block or with an error.
  after.ok = uc_emu_start(uc, kCode | 1u, end, 0, 0) == UC_ERR_OK;
  for (int i = 0; i < 16; ++i) {
    const int id = i == 13 ? UC_ARM_REG_SP : i == 14 ? UC_ARM_REG_LR : i == 15 ? UC_ARM_REG_PC : UC_ARM_REG_R0 + i;
    uc_reg_read(uc, id, &after.r[static_cast<std::size_t>(i)]);
  }
  uc_reg_read(uc, UC_ARM_REG_XPSR, &after.xpsr);
  after.xpsr &= kCompared;
  uc_close(uc);
  after.ram = ram;
  return after;
}

// The bus the core is given in place of a carrier. It answers reads with the same io_value() as
// the Unicorn callback and records accesses in the same form, so the two lists can be compared
// directly.
struct CoreIo final : sim::CoreBus {
  std::vector<Access> accesses;
  const std::uint64_t* cycles = nullptr;  // when set: the carrier's cycle count, noted at each access
  std::vector<std::uint64_t> cycles_at;
  std::uint32_t io_read(std::uint32_t address, unsigned width) override {
    accesses.push_back({address, width, io_value(address, width), false});
    // Taken during the access and not after the run, so a test can see how far the core had
    // brought the cycle count up to date by the time the carrier was called.
    if (cycles != nullptr) cycles_at.push_back(*cycles);
    return io_value(address, width);
  }
  void io_write(std::uint32_t address, unsigned width, std::uint32_t value) override {
    accesses.push_back({address, width, value, true});
    if (cycles != nullptr) cycles_at.push_back(*cycles);
  }
  // No instruction address is watched, so nothing here asks the core to treat an instruction
  // specially.
  bool watched_instruction(std::uint32_t) override { return false; }
  sim::CoreAllowance after_io;  // what the carrier allows after an access (by default nothing)
  sim::CoreAllowance allowance_after_io() override { return after_io; }
};

// With `translate`, the core translates the block before its first run (where the translator
// knows its instructions).
After in_core(const Case& c, const Start& start, std::uint32_t size, bool translate) {
  // The counterpart of in_unicorn(): the same fill and the same code at the same place. The size
  // comes from the emulator's run, so both sides execute the same instructions even where the
  // case's halfwords go on past the first branch.
  After after;
  std::vector<std::uint8_t> flash, ram;
  fill(flash, ram);
  for (std::size_t i = 0; i < c.code.size(); ++i) std::memcpy(&flash[kCode - kFlash + 2 * i], &c.code[i], 2);
  sim::ThumbCore core(sim::CoreMemory{ram.data(), kRam, kRamSize, flash.data(), kFlash, kFlashSize, {kIo, 0}, {kIoSize, 0}});
  core.set_translation(translate ? 1 : 0);
  const int block = core.decode(kCode, size, {});
  // A negative index means the core does not take this block. ok is still false, which
  // expect_alike() reports as a failure.
  if (block < 0) return after;
  sim::CoreState s;
  s.r = start.r;
  s.set_nzcv(start.nzcv);
  CoreIo io;
  sim::CoreFault fault;
  // No allowance is passed, so the run covers this one block. Exit next means that it reached the
  // end of the block, with the address to go on from in r[15].
  after.ok = core.run(block, s, io, fault) == sim::CoreExit::next;
  after.r = s.r;
  after.xpsr = s.xpsr() & kCompared;
  after.ram = ram;
  after.io = io.accesses;
  after.size = size;
  return after;
}

// Values are compared as text so that a failed expectation prints them in hexadecimal. The longest
// result is ten characters and a terminator, which fits the buffer.
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Takes a case through the twelve start states. The emulator runs once per state, and its result
// serves as the reference for the interpreted run and for the translated one.
void expect_alike(const Case& c) {
  for (const Start& start : starts()) {
    const After want = in_unicorn(c, start);
    // A failed ASSERT returns from this function, so a reference that did not run is never
    // compared.
    ASSERT_TRUE(want.ok) << "the emulator did not run " << c.name;
    // Interpreted, and translated to host code where the translator knows the instructions.
    for (const bool translate : {false, true}) {
      const char* how = translate ? " (translated)" : "";
      const After got = in_core(c, start, want.size, translate);
      ASSERT_TRUE(got.ok) << "the core does not run " << c.name << how << " (block of " << want.size << " bytes)";
      // Index 15 is included, so where a branch went is checked along with the data registers.
      for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(hex(got.r[i]), hex(want.r[i])) << c.name << how << ": r" << i << " from r5 " << hex(start.r[5])
                                                 << ", r6 " << hex(start.r[6]) << ", flags " << hex(start.nzcv);
      }
      EXPECT_EQ(hex(got.xpsr), hex(want.xpsr)) << c.name << how << ": flags and IT state from flags "
                                               << hex(start.nzcv) << ", r5 " << hex(start.r[5]);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both RAM images
      // on a difference.
      EXPECT_TRUE(got.ram == want.ram) << c.name << how << ": RAM differs";
      EXPECT_TRUE(got.io == want.io) << c.name << how << ": I/O accesses differ (" << got.io.size() << " against "
                                     << want.io.size() << ")";
      // Stops at the first state and mode that differ, so one wrong instruction is reported once
      // and not for up to 24 combinations.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// One test per case, so a failure names the instruction and the remaining cases still run.
class OwnCoreInstruction : public ::testing::TestWithParam<Case> {};

TEST_P(OwnCoreInstruction, LeavesWhatTheEmulatorLeaves) { expect_alike(GetParam()); }

// GoogleTest allows only letters, digits and underscores in these names and wants them unique. The
// name's first word is kept with other characters replaced, and the index in front tells cases
// with the same first word apart: the third sequence, bne.w, becomes 2_bne_w. The cast is needed
// because isalnum() is undefined for a negative char.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char* p = info.param.name; *p != '\0' && *p != ' '; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The two lists have separate prefixes because the indices start again from 0 in each.
INSTANTIATE_TEST_SUITE_P(Single, OwnCoreInstruction, ::testing::ValuesIn(kSingle), case_name);
INSTANTIATE_TEST_SUITE_P(Sequences, OwnCoreInstruction, ::testing::ValuesIn(kSequences), case_name);

// System instructions, exclusive accesses, saturation and the DSP extensions stay with the
// emulator: a block that holds one is not the core's.
TEST(OwnCore, LeavesSystemInstructionsToTheEmulator) {
  // Most entries are a single instruction. The last puts an ordinary movs before the cpsie, to
  // show that one such instruction makes decode() refuse the whole block and not just the part
  // from there on.
  const std::vector<Case> refused = {
      {"cpsid i", {0xB672}},           {"wfi", {0xBF30}},
      {"svc 0", {0xDF00}},             {"bkpt 0", {0xBE00}},
      {"udf 0", {0xDE00}},             {"mrs r0, primask", {0xF3EF, 0x8010}},
      {"msr basepri, r0", {0xF380, 0x8811}}, {"dsb", {0xF3BF, 0x8F4F}},
      {"ldrex r0, [r1]", {0xE851, 0x0F00}},  {"ssat r0, #8, r1", {0xF301, 0x0007}},
      {"uxtab r4, r6, r5", {0xFA56, 0xF485}}, {"movs r0, #1 then cpsie i", {0x2001, 0xB662}},
  };
  std::vector<std::uint8_t> flash(kFlashSize, 0), ram(kRamSize, 0);
  for (const Case& c : refused) {
    // Flash is reused from case to case. Halfwords left by a longer case do no harm, since
    // decode() is given the length of the present one.
    for (std::size_t i = 0; i < c.code.size(); ++i) std::memcpy(&flash[kCode - kFlash + 2 * i], &c.code[i], 2);
    // A new core per case, so no block decoded at the same address for an earlier case can answer
    // for this one.
    sim::ThumbCore core(sim::CoreMemory{ram.data(), kRam, kRamSize, flash.data(), kFlash, kFlashSize, {kIo, 0}, {kIoSize, 0}});
    EXPECT_LT(core.decode(kCode, 2 * static_cast<std::uint32_t>(c.code.size()), {}), 0) << c.name;
  }
}

// A load outside every map, a store into flash: the block ends at that access with the
// instructions before it done, as the emulator refuses it.
TEST(OwnCore, EndsTheBlockAtAnAccessTheMapsRefuse) {
  struct FaultCase {
    const char* name;
    std::vector<std::uint16_t> code;
    sim::CoreFault::Kind kind;
    std::uint32_t address;
  };
  // The addresses follow from the registers set below: r9 + 4 = 0x30000004 is in no map, r7 is
  // kFlash + 0x201 and may be read but not written, and the third case stores through r10 with a
  // decrement of 4 first, which gives the word just under RAM.
  const std::vector<FaultCase> cases = {
      {"adds r4, #1; ldr r5, [r9, #4]", {0x3401, 0xF8D9, 0x5004}, sim::CoreFault::read_unmapped, 0x30000004u},
      {"adds r4, #1; str r5, [r7]", {0x3401, 0x603D}, sim::CoreFault::write_flash, kFlash + 0x201u},
      {"adds r4, #1; push {r4} below RAM", {0x3401, 0xF84A, 0x4D04}, sim::CoreFault::write_unmapped, kRam - 4},
  };
  for (const FaultCase& c : cases) {
    std::vector<std::uint8_t> flash, ram;
    fill(flash, ram);
    for (std::size_t i = 0; i < c.code.size(); ++i) std::memcpy(&flash[kCode - kFlash + 2 * i], &c.code[i], 2);
    sim::ThumbCore core(sim::CoreMemory{ram.data(), kRam, kRamSize, flash.data(), kFlash, kFlashSize, {kIo, 0}, {kIoSize, 0}});
    const int block = core.decode(kCode, 2 * static_cast<std::uint32_t>(c.code.size()), {});
    // Decoding has to succeed here: the addresses come from registers, so the refusal can only
    // appear when the block runs.
    ASSERT_GE(block, 0) << c.name;
    sim::CoreState s;
    s.r[4] = 1;
    s.r[7] = kFlash + 0x201u;
    s.r[9] = 0x30000000u;
    s.r[10] = kRam;
    CoreIo io;
    sim::CoreFault fault;
    EXPECT_EQ(core.run(block, s, io, fault), sim::CoreExit::memory_fault) << c.name;
    EXPECT_EQ(fault.kind, c.kind) << c.name;
    EXPECT_EQ(hex(fault.address), hex(c.address)) << c.name;
    // r4 started at 1. The value 2 shows that the adds was carried out and its result was in the
    // caller's state when the run ended at the access.
    EXPECT_EQ(s.r[4], 2u) << c.name << ": the instruction before the access ran";
  }
}

}  // namespace

// Going on from block to block within one run. Five blocks of two instructions each, one after
// the other, the fourth reading I/O: B0 movs r0, #1; B1, B2 and B4 adds r0, #1; B3 ldr r2, [r3];
// each ends in a branch to the next, B4 back to B0.
struct Chain {
  // Blocks lie 16 bytes apart and are 4 bytes long, so a start address identifies a block and the
  // range from start to end of one never touches the next.
  static constexpr std::uint32_t kAt[5] = {kCode, kCode + 0x10, kCode + 0x20, kCode + 0x30, kCode + 0x40};
  std::vector<std::uint8_t> flash, ram;
  std::unique_ptr<sim::ThumbCore> core;
  std::array<int, 5> block{};
  // blocks and instructions start from figures other than zero, so the tests can tell a counter
  // that is added to from one that is overwritten. The core is given pointers to these members, so
  // a Chain has to stay where it was built.
  std::uint64_t blocks = 100, instructions = 1000, cycles = 0;
  std::uint32_t start = 0, end = 0, lowest_sp = 0;
  std::uint32_t hits = 10, limit = 20;
  sim::CoreState s;

  // The first `decoded` blocks decoded, each told the next.
  explicit Chain(std::size_t decoded = 5) {
    fill(flash, ram);
    // The second halfword of each pair is the branch. 0xE005 at offset 2 of a block goes to 2 + 4
    // + 2 * 5 = 16, the next block. 0xE7DD at 0x42 holds -35, so it goes to 0x42 + 4 - 70 = 0,
    // which is B0.
    const std::array<std::array<std::uint16_t, 2>, 5> code = {
        {{0x2001, 0xE005}, {0x3001, 0xE005}, {0x3001, 0xE005}, {0x681A, 0xE005}, {0x3001, 0xE7DD}}};
    for (std::size_t k = 0; k < code.size(); ++k) std::memcpy(&flash[kAt[k] - kFlash], code[k].data(), 4);
    core = std::make_unique<sim::ThumbCore>(
        sim::CoreMemory{ram.data(), kRam, kRamSize, flash.data(), kFlash, kFlashSize, {kIo, 0}, {kIoSize, 0}});
    core->set_counters(sim::CoreCounters{&blocks, &instructions, &cycles, &start, &end, &lowest_sp});
    // -1 stands for a block that was not decoded. The loop below tests for it before linking.
    block.fill(-1);
    for (std::size_t k = 0; k < decoded; ++k) block[k] = core->decode(kAt[k], 4, {});
    // A second pass, because linking needs the index of the following block, and for B4 that is
    // B0. With two blocks decoded, B0 is linked to B1 and B1 to nothing.
    for (std::size_t k = 0; k < decoded; ++k) {
      sim::CoreBlockMark mark;
      mark.instructions = 2;
      // The same tag as in allowance(). The core goes on into a block only when the tag of its
      // mark is that of the current allowance.
      mark.tag = 7;
      core->mark(block[k], mark);
      if (block[(k + 1) % 5] >= 0) core->link(block[k], kAt[(k + 1) % 5], block[(k + 1) % 5]);
    }
    s.r[3] = kIo + 0x20u;
    s.r[13] = kStack;
    s.r[15] = kAt[0];
    // The stack is taken to have reached 16 bytes below its present place already. A block marked
    // with sp_low -16 therefore sets no new low, while one with -20 does.
    lowest_sp = kStack - 16;
  }
  // Permission to go on while the cycle count stays below the given figure, for blocks marked with
  // tag 7, with entries counted.
  static sim::CoreAllowance allowance(std::uint64_t cycles_below) {
    sim::CoreAllowance a;
    a.cycles_below = cycles_below;
    a.tag = 7;
    a.count_entries = true;
    return a;
  }
};

TEST(OwnCore, GoesOnIntoTheBlocksItMayOnlyCount) {
  struct ChainCase {
    const char* name;
    // A plain function pointer, so the setups are lambdas without captures. They can still use the
    // helper mark below because it is static.
    void (*setup)(Chain& c, sim::CoreAllowance& a, CoreIo& io);
    std::uint32_t stop;  // r[15] at the end of the run
    unsigned counted;    // blocks the core went on into
    std::uint32_t r0;    // 1 plus the blocks after B0 that ran
    bool entry_counted;
    // Last and with a default, so the cases that decode all five blocks can leave it out.
    std::size_t decoded = 5;
  };
  static const auto mark = [](Chain& c, int k, bool moves_sp, std::int32_t sp_low, bool entries) {
    sim::CoreBlockMark m;
    m.instructions = 2;
    m.tag = 7;
    m.moves_sp = moves_sp;
    m.sp_low = sp_low;
    if (entries) {
      m.entries = &c.hits;
      m.entry_limit = &c.limit;
    }
    c.core->mark(c.block[static_cast<std::size_t>(k)], m);
  };
  // In the first case B0 sets r0 to 1, B1 and B2 add one each, and B3 reads I/O, after which
  // nothing more is allowed: three blocks counted, r0 is 3, stop at B4. A block counts two cycles
  // here, so with a limit of 5 the run enters B1 and B2 (2, then 4) and stops before B3, which
  // would make 6. With 9 allowed after the I/O, B4 brings the count to 8 and B0 would make it 10.
  const std::vector<ChainCase> cases = {
      {"to the end of the block that read I/O", [](Chain&, sim::CoreAllowance&, CoreIo&) {}, Chain::kAt[4], 3, 3, false},
      {"without an allowance, one block", [](Chain&, sim::CoreAllowance& a, CoreIo&) { a = {}; }, Chain::kAt[1], 0, 1, false},
      {"up to the cycles allowed", [](Chain&, sim::CoreAllowance& a, CoreIo&) { a.cycles_below = 5; }, Chain::kAt[3], 2, 3, false},
      {"past I/O as far as the carrier then allows",
       [](Chain&, sim::CoreAllowance&, CoreIo& io) { io.after_io = Chain::allowance(9); }, Chain::kAt[0], 4, 4, false},
      {"not into a block marked with another tag",
       [](Chain& c, sim::CoreAllowance&, CoreIo&) {
         sim::CoreBlockMark m;
         m.instructions = 2;
         m.tag = 8;
         c.core->mark(c.block[2], m);
       },
       Chain::kAt[2], 1, 2, false},
      {"into a block found by its address when others followed",
       [](Chain& c, sim::CoreAllowance&, CoreIo&) {
         // Two later successors are told for B0, the first at an address where no block starts, so
         // B1 is no longer among the last two. The run must still find it by its address, and the
         // check of next() at the end expects it to be remembered again.
         c.core->link(c.block[0], Chain::kAt[1] + 2, c.block[1]);
         c.core->link(c.block[0], Chain::kAt[2], c.block[2]);
       },
       Chain::kAt[4], 3, 3, false},
      {"not into code where no block was decoded", [](Chain&, sim::CoreAllowance&, CoreIo&) {}, Chain::kAt[2], 1, 2, false, 2},
      {"into the other of the last two that followed",
       [](Chain& c, sim::CoreAllowance&, CoreIo&) { c.core->link(c.block[0], Chain::kAt[2], c.block[2]); }, Chain::kAt[4], 3,
       3, false},
      {"not into a block that makes a new stack low",
       [](Chain& c, sim::CoreAllowance&, CoreIo&) { mark(c, 1, true, -20, false); }, Chain::kAt[1], 0, 1, false},
      {"into one that reaches the lowest seen", [](Chain& c, sim::CoreAllowance&, CoreIo&) { mark(c, 1, true, -16, false); },
       Chain::kAt[4], 3, 3, false},
      {"not into a block whose next entry reaches its limit",
       [](Chain& c, sim::CoreAllowance&, CoreIo&) {
         // B2 has 10 entries so far. With a limit of 11 the next entry would reach it, so the core
         // leaves the block to the caller; with 12, as in the following case, it enters and makes
         // the count 11.
         mark(c, 2, false, 0, true);
         c.limit = 11;
       },
       Chain::kAt[2], 1, 2, false},
      {"into one below its limit, counting the entry",
       [](Chain& c, sim::CoreAllowance&, CoreIo&) {
         mark(c, 2, false, 0, true);
         c.limit = 12;
       },
       Chain::kAt[4], 3, 3, true},
      {"into one at its limit when entries are not counted",
       [](Chain& c, sim::CoreAllowance& a, CoreIo&) {
         mark(c, 2, false, 0, true);
         c.limit = 11;
         // With entries not counted, the limit of 11 plays no part: B2 is entered and its count
         // stays at 10.
         a.count_entries = false;
       },
       Chain::kAt[4], 3, 3, false},
  };
  for (const ChainCase& test : cases) {
    // A new chain for each case, as the setups change marks, links and limits and the run changes
    // the counters.
    Chain c(test.decoded);
    sim::CoreAllowance a = Chain::allowance(1000);
    CoreIo io;
    io.cycles = &c.cycles;
    test.setup(c, a, io);
    const std::uint32_t hits_before = c.hits;
    sim::CoreFault fault;
    // Declining to go on is an ordinary end and not a failure: the exit is next in every case, and
    // r[15] holds the address of the block that was not entered.
    EXPECT_EQ(c.core->run(c.block[0], c.s, io, fault, a), sim::CoreExit::next) << test.name;
    EXPECT_EQ(hex(c.s.r[15]), hex(test.stop)) << test.name;
    EXPECT_EQ(c.s.r[0], test.r0) << test.name << ": the blocks gone into ran";
    // B0 is the block handed to run(), and the core does not count it. Only the blocks it went on
    // into are added, two instructions and two cycles for each.
    EXPECT_EQ(c.blocks, 100 + test.counted) << test.name;
    EXPECT_EQ(c.instructions, 1000 + 2 * test.counted) << test.name;
    EXPECT_EQ(c.cycles, 2 * test.counted) << test.name;
    EXPECT_EQ(c.core->last_block(), c.block[test.counted % 5]) << test.name;
    // start and end describe the last block the core counted, so they are checked only if it
    // counted one. end is the address just past the block.
    if (test.counted > 0) {
      EXPECT_EQ(hex(c.start), hex(Chain::kAt[test.counted % 5])) << test.name << ": the last block counted";
      EXPECT_EQ(hex(c.end), hex(Chain::kAt[test.counted % 5] + 4)) << test.name;
    }
    EXPECT_EQ(c.hits, hits_before + (test.entry_counted ? 1u : 0u)) << test.name << ": entries counted";
    // B3 is the third block gone into and the only one that touches I/O, so there is one access
    // from three counted blocks up.
    EXPECT_EQ(io.accesses.size(), test.counted >= 3 ? 1u : 0u) << test.name;
    if (test.counted >= 3) {
      // The carrier sees the blocks up to the one that reads counted when the access happens.
      EXPECT_EQ(io.cycles_at, std::vector<std::uint64_t>{6}) << test.name;
    }
    if (test.counted > 0) {
      // The successor can be asked for after the run, including in the case where it first had to
      // be found by address.
      EXPECT_EQ(c.core->next(c.block[0], Chain::kAt[1]), c.block[1]) << test.name << ": the block found is told";
    }
  }
}

// The entries the core counts go to the carrier's record after those already in it, in the
// order the blocks ran, each with its own count and limit; past the record's room they are
// counted without being kept, and none is recorded while entries are not counted.
TEST(OwnCore, RecordsTheEntriesItCountsAfterTheCarriersOwn) {
  Chain c;
  // B1 and B2 get different counters and limits, so the record shows which block an entry came
  // from.
  std::uint32_t hits1 = 0, limit1 = 5;
  const auto mark = [&c](std::size_t k, std::uint32_t* entries, const std::uint32_t* limit) {
    sim::CoreBlockMark m;
    m.instructions = 2;
    m.tag = 7;
    m.entries = entries;
    m.entry_limit = limit;
    c.core->mark(c.block[k], m);
  };
  mark(1, &hits1, &limit1);
  mark(2, &c.hits, &c.limit);
  // Room for three entries. The position is kept in count, which the core advances through the
  // pointer it is given; the last field tells it how many entries fit.
  std::array<sim::CoreEntry, 3> log{};
  std::size_t count = 0;
  c.core->set_counters(
      sim::CoreCounters{&c.blocks, &c.instructions, &c.cycles, &c.start, &c.end, &c.lowest_sp, log.data(), &count, log.size()});
  CoreIo io;
  sim::CoreFault fault;
  const auto run_from_b0 = [&](std::size_t recorded, bool count_entries) {
    // Stands for entries the carrier wrote before the run: the core is to append from this
    // position. The log is cleared first, so a slot that is still null was not written.
    count = recorded;
    log.fill(sim::CoreEntry{});
    sim::CoreAllowance a = Chain::allowance(1000);
    a.count_entries = count_entries;
    // The last run left r[15] at B4, so it is put back before B0 is run again.
    c.s.r[15] = Chain::kAt[0];
    c.core->run(c.block[0], c.s, io, fault, a);
    EXPECT_EQ(hex(c.s.r[15]), hex(Chain::kAt[4]));
  };

  // One slot is already taken, so B1's entry goes to slot 1 and B2's to slot 2, which fills the
  // record exactly.
  run_from_b0(1, true);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(log[0].entries, nullptr) << "the carrier's own entry stays";
  EXPECT_EQ(log[1].entries, &hits1);
  EXPECT_EQ(log[1].limit, &limit1);
  EXPECT_EQ(log[2].entries, &c.hits);
  EXPECT_EQ(log[2].limit, &c.limit);
  EXPECT_EQ(hits1, 1u);
  EXPECT_EQ(c.hits, 11u);

  run_from_b0(2, true);
  // Starting from 2, B1's entry takes the last slot and B2's finds none, yet count rises to 4 and
  // B2's own counter to 12. A reader of the record must therefore limit itself to the smaller of
  // count and the room.
  EXPECT_EQ(count, 4u) << "counted past the record's room";
  EXPECT_EQ(log[2].entries, &hits1);
  EXPECT_EQ(c.hits, 12u);

  run_from_b0(0, false);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(log[0].entries, nullptr);
  // Unchanged from the run before: without counting, the blocks still run but leave the counters
  // and the record alone.
  EXPECT_EQ(hits1, 2u);
}

// A run remembers how to go on at once into a block that only needs counting; marking a block
// anew, or a run with another tag, makes it look at the block in full again.
TEST(OwnCore, LooksAgainAtABlockMarkedAnew) {
  // The cycle counter is not reset between these runs. They add 16 in all, far below the 1000
  // allowed, so the tag and the stack mark are what decide where a run stops.
  Chain c;
  CoreIo io;
  sim::CoreFault fault;
  const sim::CoreAllowance a = Chain::allowance(1000);
  const auto run_from_b0 = [&](const sim::CoreAllowance& allowance) {
    c.s.r[15] = Chain::kAt[0];
    c.core->run(c.block[0], c.s, io, fault, allowance);
    return c.s.r[15];
  };
  EXPECT_EQ(hex(run_from_b0(a)), hex(Chain::kAt[4])) << "the first run, in full";
  EXPECT_EQ(hex(run_from_b0(a)), hex(Chain::kAt[4])) << "the same again, at once";
  sim::CoreAllowance other = a;
  other.tag = 8;
  // B1 carries tag 7, so a run with tag 8 stops before it, although the two runs before went
  // straight through.
  EXPECT_EQ(hex(run_from_b0(other)), hex(Chain::kAt[1])) << "another tag";
  sim::CoreBlockMark m;
  m.instructions = 2;
  m.tag = 8;
  c.core->mark(c.block[2], m);
  // B1 still has tag 7 and is entered; the run stops at B2. What was remembered from the earlier
  // runs must not outlive the new mark.
  EXPECT_EQ(hex(run_from_b0(a)), hex(Chain::kAt[2])) << "B2 marked anew with another tag";
  m.tag = 7;
  m.moves_sp = true;
  // The tag fits again, but 64 bytes below the stack pointer is under the recorded low of 16, so
  // B2 is refused for another reason at the same address.
  m.sp_low = -64;
  c.core->mark(c.block[2], m);
  EXPECT_EQ(hex(run_from_b0(a)), hex(Chain::kAt[2])) << "B2 marked anew as making a new stack low";
}
