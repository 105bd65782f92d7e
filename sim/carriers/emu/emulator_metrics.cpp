/*
 * Reduces the instruction counts of handler runs to a few statistics, derives stack use from its
 * two low-water marks, and prints a run's metrics in two forms. The two writers only read the
 * metrics, so they can be called in either order once the fields are filled. The summary rounds
 * durations to milliseconds and puts missing moments into words, while the JSON form keeps them as
 * seconds or null. The small helpers above them hold the formatting rules that each form depends
 * on.
 */
#include "sim/carriers/emu/emulator_metrics.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/scenario/scenario.h"

namespace sim {

namespace {

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Time counts nanoseconds, so dividing by 1e6 gives milliseconds: 1500000 prints as "1.500 ms".
std::string milliseconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(t) / 1e6);
  return text;
}

// The null is left unquoted, so a JSON reader can tell a milestone never reached from one reached
// at time 0.
std::string seconds_or_null(const std::optional<Time>& t) { return t ? format_seconds(*t) : std::string("null"); }

// A JSON string: the kinds and the stop report are plain text, but quote what needs it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // A quote or backslash would end or alter the JSON string, so each gets a backslash in front:
    // a"b becomes a\"b.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Takes the counts by value because it sorts them. An empty list returns all zeros before front()
// and size() - 1, which need at least one element.
InstructionStats InstructionStats::of(std::vector<std::uint64_t> counts) {
  InstructionStats s;
  if (counts.empty()) return s;
  std::sort(counts.begin(), counts.end());
  s.runs = counts.size();
  s.min = counts.front();
  s.max = counts.back();
  // For the four counts 10, 20, 30, 40 the index is 3 / 2 = 1, so the median is 20, a count that
  // really occurred and not an average.
  s.median = counts[(counts.size() - 1) / 2];
  for (const std::uint64_t c : counts) s.total += c;
  return s;
}

// Gives the same result as the other overload without expanding the runs: the map's keys are
// already sorted, so its ends are the minimum and maximum.
InstructionStats InstructionStats::of(const std::map<std::uint64_t, std::uint64_t>& runs_by_count) {
  InstructionStats s;
  if (runs_by_count.empty()) return s;
  s.min = runs_by_count.begin()->first;
  s.max = runs_by_count.rbegin()->first;
  for (const auto& [count, runs] : runs_by_count) {
    s.runs += runs;
    s.total += count * runs;
  }
  // The lower median: the run at index (runs - 1) / 2 in sorted order.
  const std::uint64_t median_index = (s.runs - 1) / 2;
  std::uint64_t seen = 0;
  for (const auto& [count, runs] : runs_by_count) {
    seen += runs;
    // With 10 seen twice, 20 once and 50 three times, the median index is 5 / 2 = 2. After 10,
    // seen is 2, which is not above it; after 20 it is 3, so the median is 20.
    if (seen > median_index) {
      s.median = count;
      break;
    }
  }
  return s;
}

// The result stays between 0 and stack_size(), so the unsigned subtraction in stack_free() can't
// wrap. With the top at 0x20005000 and the lower mark at 0x20004f00, 256 bytes are used.
std::uint32_t EmulatorMetrics::stack_used() const {
  const std::uint32_t low = std::min(lowest_sp, painted_low);
  if (low >= stack_top) return 0;
  if (low < stack_bottom) return stack_size();
  return stack_top - low;
}

void write_metrics_summary(std::ostream& out, const EmulatorMetrics& m) {
  out << "  emulator: " << m.instructions << " instructions (" << m.skipped_instructions
      << " of them passes of waits skipped by the clock), " << m.interrupts << " interrupts\n";
  out << "  stack: " << m.stack_used() << " of " << m.stack_size() << " bytes used, " << m.stack_free()
      << " free (lowest SP " << hex(m.lowest_sp);
  if (!m.lowest_sp_function.empty()) out << " in " << m.lowest_sp_function;
  out << ", paint kept down to " << hex(m.painted_low) << ")\n";
  out << "  heap break: peak " << m.heap_peak << " of " << m.heap_size() << " bytes, " << m.sbrk_calls
      << " _sbrk calls, " << m.sbrk_refusals << " refused\n";
  if (!m.handler_runs.empty()) {
    out << "  instructions per handler run (runs: min / median / max):\n";
    for (const auto& [kind, s] : m.handler_runs) {
      out << "    " << kind << ": " << s.runs << " x " << s.min << " / " << s.median << " / " << s.max << "\n";
    }
  }
  out << "  both interrupt channels held off: " << m.held_off_count << " times, " << milliseconds(m.held_off_total)
      << " in all, longest " << milliseconds(m.held_off_longest);
  // The start of the longest interval is 0 by default, which would read as a real moment if no
  // interval had been counted.
  if (m.held_off_count > 0) out << " (from " << format_seconds(m.held_off_longest_at) << " s)";
  out << "\n";
  // The summary is read by people: a moment the run never reached says so in words.
  auto at = [](const std::optional<Time>& t) { return t ? "at " + format_seconds(*t) + " s" : std::string("never"); };
  out << "  start-up: drawing began " << at(m.startup_drawing_at) << ", interrupts enabled "
      << at(m.channels_enabled_at) << ", first interrupt ";
  // Interrupt number 0 counts as a real one; only a negative value, the default of -1, means that
  // none came.
  if (m.first_interrupt >= 0) {
    out << m.first_interrupt << " " << at(m.first_interrupt_at);
  } else {
    out << "none";
  }
  out << "\n";
  if (!m.stop.empty()) out << "  stopped: " << m.stop << "\n";
}

// Addresses are written in decimal because JSON has no hexadecimal numbers. Without an interrupt,
// first_interrupt stays -1 and its time is null.
void write_metrics_json(std::ostream& out, const EmulatorMetrics& m, Time virtual_time) {
  out << "{\n";
  out << "  \"virtual_time_s\": " << format_seconds(virtual_time) << ",\n";
  out << "  \"instructions\": " << m.instructions << ",\n";
  out << "  \"skipped_instructions\": " << m.skipped_instructions << ",\n";
  out << "  \"interpreted_instructions\": " << m.interpreted_instructions << ",\n";
  out << "  \"summarized_instructions\": " << m.summarized_instructions << ",\n";
  out << "  \"blocks\": " << m.blocks << ",\n";
  out << "  \"busy_wait_skips\": " << m.busy_wait_skips << ",\n";
  out << "  \"interrupts\": " << m.interrupts << ",\n";
  out << "  \"stack\": {\"bottom\": " << m.stack_bottom << ", \"top\": " << m.stack_top << ", \"size\": "
      << m.stack_size() << ", \"lowest_sp\": " << m.lowest_sp << ", \"lowest_sp_function\": " << quoted(m.lowest_sp_function)
      << ", \"painted_low\": " << m.painted_low
      << ", \"used\": " << m.stack_used() << ", \"free\": " << m.stack_free() << "},\n";
  out << "  \"heap\": {\"start\": " << m.heap_start << ", \"end\": " << m.heap_end << ", \"size\": " << m.heap_size()
      << ", \"peak\": " << m.heap_peak << ", \"sbrk_calls\": " << m.sbrk_calls
      << ", \"sbrk_refusals\": " << m.sbrk_refusals << "},\n";
  out << "  \"handler_runs\": [";
  bool first = true;
  for (const auto& [kind, s] : m.handler_runs) {
    // The separator goes before each entry, so no comma follows the last one, which JSON forbids.
    // With no entries, first stays true and the array closes on the same line as [].
    out << (first ? "\n" : ",\n") << "    {\"kind\": " << quoted(kind) << ", \"runs\": " << s.runs
        << ", \"min\": " << s.min << ", \"median\": " << s.median << ", \"max\": " << s.max
        << ", \"total\": " << s.total << "}";
    first = false;
  }
  out << (first ? "],\n" : "\n  ],\n");
  out << "  \"held_off\": {\"count\": " << m.held_off_count << ", \"total_s\": " << format_seconds(m.held_off_total)
      << ", \"longest_s\": " << format_seconds(m.held_off_longest)
      << ", \"longest_at_s\": " << format_seconds(m.held_off_longest_at) << "},\n";
  out << "  \"frames_lost\": " << m.frames_lost << ",\n";
  out << "  \"startup\": {\"drawing_s\": " << seconds_or_null(m.startup_drawing_at)
      << ", \"nvic_configuration_s\": " << seconds_or_null(m.nvic_configuration_at)
      << ", \"channels_enabled_s\": " << seconds_or_null(m.channels_enabled_at)
      << ", \"first_interrupt_s\": " << seconds_or_null(m.first_interrupt_at)
      << ", \"first_interrupt\": " << m.first_interrupt << ", \"idle_s\": " << seconds_or_null(m.idle_at) << "},\n";
  out << "  \"stop\": " << (m.stop.empty() ? std::string("null") : quoted(m.stop)) << "\n";
  out << "}\n";
}

}  // namespace sim
