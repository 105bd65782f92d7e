// The sample drive: a three-minute drive of the vehicle as the instrument would see it on its
// CAN bus, made from a small model of the vehicle. The result is the same on every call (no
// randomness beyond a fixed pseudo-random sequence); gen-drive-log writes it as the candump
// log scenarios/drive.log.
//
// The drive (times from the first line):
//   0-4 s     standing, relay open; it closes at 1.5 s (identifier 0x000 word 0 = 1)
//   4-20 s    accelerating to 50 km/h          60-100 s  cruising at 90 km/h
//   20-40 s   cruising at 50 km/h              100-115 s braking to 60 km/h (regeneration)
//   40-60 s   accelerating to 90 km/h          115-135 s cruising at 60 km/h
//   135-150 s braking to a stop (regeneration) 150-180 s standing; the relay opens at 172 s
//
// Quantities: motor speed (0x160, km/h), pack current (0x050 word 0, hundredths of an ampere,
// following the throttle and below zero while regenerating; word 1, the current low, is 0),
// the 24 cell voltages (0x030-0x032, 0x040-0x042, millivolts, 3.4 to 4.0 V: each cell has
// its own offset, and all sag under load, rise while regenerating and drift down with the
// charge used), 25 temperatures (0x080-0x082, 0x090-0x092 and 0x100, tenths of a degree,
// warming with the current), the bypass flags of the balancer (0x110, 0x120, bit n set while
// cell n+1 of the group rests above 3.88 V), the accelerator (0x150, percent), fan speeds
// (0x130, rpm), and the error and warning words (0x010, 0x020, all 0).
//
// Rates: the speed every 100 ms, the current every 200 ms, the accelerator every 500 ms and
// every other identifier once a second, spread over the second so that no two frames meet
// on the bus. That keeps the bus light enough for the instrument: the trace costs about
// 1.1 ms per 8-byte frame and every redraw several milliseconds.
#ifndef VELMORA_SIM_DRIVE_GENERATOR_H
#define VELMORA_SIM_DRIVE_GENERATOR_H

#include <vector>

#include "sim/scenario/candump.h"

namespace sim {

// The drive's frames in time order, as candump records on "can0": the first tick's time stamp
// is 1700000000 s; `line` numbers the records from 1.
std::vector<CandumpRecord> generate_sample_drive();

}  // namespace sim

#endif
