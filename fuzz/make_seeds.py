#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

    fuzz/make_seeds.py [--i2c-log FILE]

The firmware seeds follow the input format of fuzz/firmware_input.h; the display module's
seeds are the command payloads of an I2C log written by velmora-sim (--i2c-log), cut into
the target's length-prefixed form; without one only hand-made payloads are written.
Files are named after what they hold, so a re-run replaces them.
"""
import argparse
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

KNOWN_IDS = [0x000, 0x010, 0x011, 0x020, 0x021, 0x030, 0x031, 0x032, 0x040, 0x041, 0x042,
             0x050, 0x060, 0x070, 0x080, 0x081, 0x082, 0x090, 0x091, 0x092, 0x100, 0x110,
             0x120, 0x130, 0x135, 0x140, 0x145, 0x150, 0x160, 0x170]


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


# --- firmware: CAN frames and key levels ---------------------------------------------------

def frame(can_id, data=b"", dlc=None, extended=False, remote=False, gap=0):
    """A frame record; gap in units of 100 us."""
    data = bytes(data)
    if dlc is None:
        dlc = len(data)
    flags = (0x40 if extended else 0) | (0x20 if remote else 0) | (dlc & 0x0F)
    payload = (data + bytes(8))[:8]
    return bytes([flags]) + struct.pack("<I", can_id) + payload + bytes([gap])


def key(high, gap_ms):
    return bytes([0x80 | (1 if high else 0), gap_ms])


def press(hold_ms, gap_ms=5):
    return key(False, gap_ms) + key(True, hold_ms)


def pause(ms):
    """Time for the firmware to finish a page drawing: the key stays high."""
    out = b""
    while ms > 0:
        out += key(True, min(ms, 255))
        ms -= 255
    return out


def words(*values):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)


def firmware_seeds():
    write("firmware", "empty", b"")
    # Every known message once, 5 ms apart, with plausible words.
    every = b""
    for i, can_id in enumerate(KNOWN_IDS):
        every += frame(can_id, words(3500 + i, 3600 + i, 3700 + i, 3800 + i), gap=250)
    write("firmware", "every-known-message", every)
    write("firmware", "motor-speed-42", frame(0x160, b"\x2a\x00", gap=10))
    # Cell voltages, currents and speed changing on the drive page.
    drive = b""
    for step in range(8):
        drive += frame(0x030, words(3300 + 40 * step, 3400, 3500, 3600), gap=250)
        drive += frame(0x050, words(-1500 + 400 * step, 7), gap=250)
        drive += frame(0x160, words(10 * step), gap=250)
        drive += frame(0x000, words(step & 1), gap=250)
    write("firmware", "drive-page-values", drive)
    # Bursts back to back: the FIFO keeps the two oldest and the newest.
    for count in (4, 10, 100):
        burst = b"".join(frame(0x160, words(n), gap=0) for n in range(count))
        write("firmware", "burst-%d-motor-speed" % count, burst)
    write("firmware", "burst-20-unknown", b"".join(frame(0x7FF - n, words(n), dlc=8, gap=0) for n in range(20)))
    # The cell page: a press, then its values while it is shown, then back.
    cells = press(40) + pause(700)
    for can_id in (0x030, 0x031, 0x040, 0x041, 0x080, 0x081, 0x090, 0x091, 0x110, 0x120):
        cells += frame(can_id, words(3100, 3900, 4100, 2800), gap=250)
    cells += press(40, gap_ms=200) + pause(700) + frame(0x160, words(88), gap=10)
    write("firmware", "cell-page-and-back", cells)
    # Frames while the cell page is drawn.
    during = press(30) + b"".join(frame(0x030 + (n % 3), words(3000 + n), gap=1) for n in range(12))
    write("firmware", "frames-during-cell-page", during)
    # Frame kinds: extended identifiers after a standard one, remote frames, length codes 9..15.
    kinds = frame(0x160, words(77), gap=250)
    kinds += frame(0x1ABCDEF0, words(1, 2, 3, 4), extended=True, gap=250)
    kinds += frame(0x050, words(5), remote=True, dlc=2, gap=250)
    kinds += frame(0x123, b"\x0d\x0a\x0d\x0a\x0d\x0a\x0d\x0a", gap=250)
    for dlc in range(9, 16):
        kinds += frame(0x030, words(3000, 3100, 3200, 3300), dlc=dlc, gap=250)
    kinds += frame(0x000, b"", dlc=0, gap=250)
    kinds += frame(0x1FFFFFFF, b"\xff" * 8, extended=True, remote=True, dlc=15, gap=250)
    write("firmware", "frame-kinds", kinds)
    write("firmware", "extended-before-any-standard", frame(0x1FFFFFFF, words(9, 9, 9, 9), extended=True, gap=5))
    # Key patterns around the two-sample rule: 5 ms, 9 ms, 15 ms, 25 ms presses; bounces.
    bounce = b""
    for hold in (5, 9, 15, 25, 1, 2, 3, 11, 60):
        bounce += key(False, 7) + key(True, hold)
    bounce += key(False, 30) + key(True, 3) + key(False, 3) + key(True, 3) + key(False, 3) + key(True, 40)
    write("firmware", "key-bounces", bounce)
    write("firmware", "key-held", key(False, 10) + key(True, 250))
    write("firmware", "two-presses", press(50) + press(50, gap_ms=120))


# --- candump ---------------------------------------------------------------------------------

def candump_seeds():
    source = os.path.join(HERE, "..", "scenarios", "drive.log")
    with open(source, "rb") as f:
        lines = f.read().split(b"\n")[:40]
    write("candump", "drive-start", b"\n".join(lines) + b"\n")
    write("candump", "forms",
          b"# a comment\n"
          b"\n"
          b"(1700000000.000001) can0 160#2A00\r\n"
          b"(0.5) vcan1 1ABCDEF0#0102030405060708\n"
          b"(1700000000.123456789) can0 050#R\n"
          b"(1700000000.2) can0 050#r8\n"
          b"(1700000000.3) can0 030#11.22.33.44.55.66.77.88_F\n"
          b"(1700000000.4) can0 7FF#R8_9\n"
          b"(1700000000.5) can0 000# R\n"
          b"(1700000000.6) can0 123#DEADBEEF T\n")
    write("candump", "fd-frame", b"(1.000000) can0 123##1112233\n")
    write("candump", "bad-id", b"(1.000000) can0 800#00\n")
    write("candump", "bad-time", b"(1.) can0 123#00\n(1700000000.000001 can0 123#00\n")
    write("candump", "too-long", b"(18000000000.999999999) can0 123#0011223344556677889900\n")
    write("candump", "skipped-kinds",
          b"// exported\n"
          b"(1.000000) can0 123##1112233\n"
          b"(1.100000) can0 20000080#0000000000000000 R\n"
          b"(1.200000) can0 45123#81:00:12345678#11223344\n"
          b"DROPCOUNT: dropped 1 CAN frame(s) on 'can0' socket (total drops 1)\n"
          b"(1.300000) can1 160#2A00\n")
    write("candump", "asc-trace",
          b"date Thu Jan 01 12:00:00.000 AM 1970\n"
          b"base hex  timestamps absolute\n"
          b"internal events logged\n"
          b"// version 9.0.0\n"
          b"Begin Triggerblock Thu Jan 01 12:00:00.000 AM 1970\n"
          b"   0.000000 Start of measurement\n"
          b"   0.000000 1  160             Rx   d 2 2A 00\n"
          b"   0.000607 1  18EBFF00x       Rx   d 8 01 A0 0F A6 60 3B D1 40\n"
          b"End TriggerBlock\n")
    write("candump", "asc-export",
          b"date Tue Nov 14 22:13:20 2023\r\n"
          b"base dec  timestamps relative\r\n"
          b"no internal events logged\r\n"
          b"   0.000284 1  352             Rx   d 2 42 0  Length = 273910 BitCount = 141\r\n"
          b"   0.001000 2  291             Tx   r 4\r\n"
          b"   0.002000 1  ErrorFrame\r\n"
          b"   0.002500 CANFD   1 Rx        123   1 0 d 12 01 02\r\n"
          b"   0.003000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%\r\n")


# --- trace reader ----------------------------------------------------------------------------

def record(can_id, data):
    return bytes([can_id >> 8, can_id & 0xFF, len(data)]) + bytes(data) + b"\r\n"


def trace_seeds():
    records = b"".join(record(KNOWN_IDS[i % 30], bytes(range(i % 9))) for i in range(40))
    write("trace_reader", "records-whole", b"\x00\x00" + records)
    write("trace_reader", "records-chunked", b"\x02\x07" + records)
    write("trace_reader", "inside-a-record", b"\x01\x00" + records[5:])
    damaged = bytearray(records)
    damaged[20] ^= 0xFF
    damaged[61] = 0x09
    del damaged[100]
    write("trace_reader", "damaged", b"\x00\x03" + bytes(damaged))
    write("trace_reader", "closing-bytes-in-data", b"\x00\x00" + record(0x123, b"\r\n\r\n\r\n\r\n") * 3)
    write("trace_reader", "noise", b"\x01\x05" + bytes((i * 37 + 11) & 0xFF for i in range(200)))
    # A byte inserted after the identifier of a record of 0x100: the record less its first byte
    # reads as one of identifier 0x081.
    early = record(0x030, b"\x01\x02") + b"\x01\x00\x81" + record(0x100, bytes(range(8)))[2:] + record(0x160, b"\x2a\x00")
    write("trace_reader", "byte-inserted-early-in-a-record", b"\x00\x04" + early)
    # A length byte changed from 1 to 7: the record swallows the next one up to the 0D 0A
    # inside its data.
    swallow = record(0x110, b"\x3f\x00") + b"\x01\x20\x07\x12\r\n" + record(0x091, b"\x6d\r\n\x8c") + record(0x011, b"")
    write("trace_reader", "length-that-swallows-the-next-record", b"\x00\x01" + swallow)


# --- display module --------------------------------------------------------------------------

def length_prefixed(payloads):
    out = b""
    for p in payloads:
        out += bytes([len(p)]) + p
    return out


def display_seeds(i2c_log):
    esc = b"\x1b"
    hand = [
        b"\x0c",
        esc + b"TC0", esc + b"TC1",
        esc + b"TW2" + bytes([44, 7, 9, 8]), esc + b"TP" + bytes([38, 29]), b"C1_1",
        esc + b"FZ" + bytes([3, 0]), esc + b"ZL" + bytes([10, 0, 10, 0]) + b"TACHO\x00",
        esc + b"GR" + bytes([0, 0, 0, 0, 0xDE, 1, 0x0E, 1]),
        esc + b"BR" + bytes([1, 0x83, 0, 0x3F, 0, 0xE7, 0, 0x4E, 0, 0, 100, 1]),
        esc + b"BA" + bytes([1, 50]),
        esc + b"FP" + bytes([17, 255, 51, 51]), esc + b"YH" + bytes([50]),
        esc + b"QQ", esc + b"GD" + bytes([1, 2]),
    ]
    write("display_commands", "hand-made", length_prefixed(hand))
    if not i2c_log:
        return
    payloads = []
    with open(i2c_log) as f:
        for line in f:
            fields = line.split()
            if "->" not in fields or fields[-1] != "06":
                continue
            frame_bytes = bytes(int(b, 16) for b in fields[1:fields.index("->")])
            payloads.append(frame_bytes[2:-1])
    # The start-up drawing, a page switch, and refreshes, in pieces of a few dozen commands.
    for n, first in enumerate(range(0, len(payloads), 60)):
        write("display_commands", "from-i2c-log-%02d" % n, length_prefixed(payloads[first:first + 60]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--i2c-log", help="an I2C log of velmora-sim for the display module's seeds")
    args = parser.parse_args()
    firmware_seeds()
    candump_seeds()
    trace_seeds()
    display_seeds(args.i2c_log)


if __name__ == "__main__":
    main()
