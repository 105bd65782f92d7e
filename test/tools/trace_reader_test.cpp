// The trace record reader: records found from their length byte, in chunks of any size,
// and resynchronisation after damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/core/message_table.h"
#include "tools/trace_reader.h"

namespace {

using tools::TraceFrame;
using tools::TraceReader;
using tools::TraceRecord;
using tools::TraceStats;
using Bytes = std::vector<std::uint8_t>;

TraceFrame make_frame(std::uint16_t id, const Bytes& data) {
  TraceFrame f;
  f.id = id;
  f.length = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
  return f;
}

Bytes encode(const std::vector<TraceFrame>& frames) {
  Bytes out;
  for (const TraceFrame& f : frames) tools::append_trace_record(out, f);
  return out;
}

struct Result {
  std::vector<TraceRecord> records;
  TraceStats stats;

  std::vector<TraceFrame> frames() const {
    std::vector<TraceFrame> out;
    for (const TraceRecord& r : records) out.push_back(r.frame);
    return out;
  }
};

Result read_stream(const Bytes& bytes, std::size_t chunk = 4096,
                   TraceReader::Start start = TraceReader::Start::AtRecord) {
  TraceReader reader(start);
  Result result;
  auto sink = [&](const TraceRecord& r) { result.records.push_back(r); };
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - pos);
    reader.feed(bytes.data() + pos, n, sink);
  }
  reader.finish(sink);
  result.stats = reader.stats();
  return result;
}

// Every byte of the stream is either part of a record handed on or counted as skipped.
void expect_every_byte_accounted_for(const Result& r, std::size_t stream_size) {
  std::uint64_t in_records = 0;
  for (const TraceRecord& rec : r.records) in_records += tools::kTraceRecordMin + rec.frame.length;
  EXPECT_EQ(r.stats.bytes, stream_size);
  EXPECT_EQ(r.stats.records, r.records.size());
  EXPECT_EQ(in_records + r.stats.skipped_bytes, stream_size);
}

// Frames with random identifiers, lengths and data; a quarter of them carry 0D 0A inside.
std::vector<TraceFrame> random_frames(std::mt19937& rng, std::size_t count) {
  std::uniform_int_distribution<int> id(0, 0x7FF);
  std::uniform_int_distribution<int> length(0, 8);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<TraceFrame> frames;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes data(static_cast<std::size_t>(length(rng)));
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    if (data.size() >= 2 && rng() % 4 == 0) {
      const std::size_t at = rng() % (data.size() - 1);
      data[at] = 0x0D;
      data[at + 1] = 0x0A;
    }
    frames.push_back(make_frame(static_cast<std::uint16_t>(id(rng)), data));
  }
  return frames;
}

TEST(TraceReader, RecordsOfLengthZeroTwoAndEightAreReadAtTheirOffsets) {
  const std::vector<TraceFrame> frames = {
      make_frame(0x160, {0x2A, 0x00}),
      make_frame(0x7FF, {}),
      make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}),
      make_frame(0x000, {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A}),
      make_frame(0x050, {0x0D, 0x0A}),
      make_frame(0x123, {0x11, 0x22, 0x33, 0x0D, 0x0A, 0x66, 0x0D, 0x0A}),
  };
  const Bytes stream = encode(frames);
  ASSERT_EQ(Bytes({0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A}), Bytes(stream.begin(), stream.begin() + 7));

  const Result r = read_stream(stream);
  EXPECT_EQ(frames, r.frames());
  std::vector<std::uint64_t> offsets;
  for (const TraceRecord& rec : r.records) offsets.push_back(rec.offset);
  EXPECT_EQ(std::vector<std::uint64_t>({0, 7, 12, 25, 38, 45}), offsets);
  EXPECT_EQ(0u, r.stats.skipped_bytes);
  EXPECT_EQ(0u, r.stats.damaged_records);
  expect_every_byte_accounted_for(r, stream.size());
}

TEST(TraceReader, ChunkSizesDoNotChangeWhatIsRead) {
  std::mt19937 rng(7);
  const std::vector<TraceFrame> frames = random_frames(rng, 300);
  const Bytes stream = encode(frames);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{13},
                            std::size_t{14}, std::size_t{100}, stream.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Result r = read_stream(stream, chunk);
    EXPECT_EQ(frames, r.frames());
    EXPECT_EQ(0u, r.stats.damaged_records);
    expect_every_byte_accounted_for(r, stream.size());
  }
}

TEST(TraceReader, StreamCutInsideTheLastRecordKeepsEveryRecordBeforeIt) {
  const std::vector<TraceFrame> whole = {make_frame(0x160, {0x2A, 0x00}), make_frame(0x110, {0x3F, 0x00}),
                                         make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A})};
  const Bytes stream = encode(whole);
  const std::size_t last = stream.size() - 13;
  // Cut after 1 byte, after the length, inside the data, before and inside the closing bytes.
  for (std::size_t kept : {1, 2, 3, 7, 11, 12}) {
    SCOPED_TRACE("kept " + std::to_string(kept) + " bytes of the last record");
    const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(last + kept));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      const Result r = read_stream(cut, chunk);
      EXPECT_EQ(std::vector<TraceFrame>(whole.begin(), whole.begin() + 2), r.frames());
      EXPECT_EQ(kept, r.stats.skipped_bytes);
      EXPECT_EQ(1u, r.stats.damaged_records);
      expect_every_byte_accounted_for(r, cut.size());
    }
  }
}

// Damage made by hand to record 2 of five; the reader must drop exactly that record.
TEST(TraceReader, DamagedRecordIsSkippedAndTheStreamPicksUpAtTheNextRecord) {
  const std::vector<TraceFrame> frames = {
      make_frame(0x160, {0x2A, 0x01}), make_frame(0x7FF, {}),
      make_frame(0x050, {0x10, 0x0D, 0x0A, 0x00}),  // record 2: 9 bytes from offset 12
      make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}), make_frame(0x000, {0x01})};
  const std::size_t at = 12;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::uint64_t skipped;
    std::vector<std::size_t> kept;
  };
  const std::vector<Case> cases = {
      {"identifier high byte above 7", [&](Bytes& b) { b[at] = 0x08; }, 9, {0, 1, 3, 4}},
      {"closing 0A changed", [&](Bytes& b) { b[at + 8] = 0x0B; }, 9, {0, 1, 3, 4}},
      {"closing 0D changed", [&](Bytes& b) { b[at + 7] = 0x00; }, 9, {0, 1, 3, 4}},
      {"length one too long", [&](Bytes& b) { b[at + 2] = 5; }, 9, {0, 1, 3, 4}},
      {"length one too short", [&](Bytes& b) { b[at + 2] = 3; }, 9, {0, 1, 3, 4}},
      {"data byte dropped", [&](Bytes& b) { b.erase(b.begin() + at + 4); }, 8, {0, 1, 3, 4}},
      {"closing 0A dropped", [&](Bytes& b) { b.erase(b.begin() + at + 8); }, 8, {0, 1, 3, 4}},
      {"identifier low byte dropped", [&](Bytes& b) { b.erase(b.begin() + at + 1); }, 8, {0, 1, 3, 4}},
      {"two bytes of noise between records",
       [&](Bytes& b) { b.insert(b.begin() + at, {0xFF, 0x0D}); }, 2, {0, 1, 2, 3, 4}},
      {"noise that looks like a record start",
       [&](Bytes& b) { b.insert(b.begin() + at, {0x01, 0x60, 0x08}); }, 3, {0, 1, 2, 3, 4}},
      {"forty bytes of noise between records",
       [&](Bytes& b) { b.insert(b.begin() + at, 40, std::uint8_t{0xEE}); }, 40, {0, 1, 2, 3, 4}},
      {"first record's identifier high byte above 7", [&](Bytes& b) { b[0] = 0x41; }, 7, {1, 2, 3, 4}},
      {"last record's closing 0D changed", [&](Bytes& b) { b[b.size() - 2] = 0x0A; }, 6, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = encode(frames);
    c.damage(stream);
    std::vector<TraceFrame> expected;
    for (std::size_t k : c.kept) expected.push_back(frames[k]);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      const Result r = read_stream(stream, chunk);
      EXPECT_EQ(expected, r.frames());
      EXPECT_EQ(c.skipped, r.stats.skipped_bytes);
      EXPECT_EQ(1u, r.stats.damaged_records);
      expect_every_byte_accounted_for(r, stream.size());
    }
  }
}

// Places near the damage where a record checks although none begins there: the reader
// must still pick up at the intact record.
TEST(TraceReader, MisleadingPlacesNearTheDamageDoNotHideTheNextIntactRecord) {
  const TraceFrame lead = make_frame(0x160, {0x2A, 0x01});  // 7 bytes; the damaged record follows
  struct Case {
    const char* name;
    std::vector<TraceFrame> frames;  // after lead; the first one is damaged
    std::function<void(Bytes&)> damage;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      // 05 0A (the changed closing bytes) and the next record's header read as one record.
      {"closing 0D changed into an identifier byte",
       {make_frame(0x08B, {0x77, 0x94, 0x17, 0xDA}), make_frame(0x5BF, {0x76, 0x9B, 0xC8}),
        make_frame(0x12C, {0x96, 0xB8, 0x09, 0xDD})},
       [](Bytes& b) { b[7 + 7] = 0x05; }, 9},
      // The length byte is lost, so the data byte 08 points one record too far.
      {"length byte lost",
       {make_frame(0x1F5, {0x08, 0x93, 0xBA}), make_frame(0x345, {}), make_frame(0x5A7, {0x83, 0x3B, 0xD8, 0xBC}),
        make_frame(0x000, {0x01})},
       [](Bytes& b) { b.erase(b.begin() + 7 + 2); }, 7},
      // The length byte grows from 1 to 3 and points into the next record, where
      // 05 BA 03 2C 0C CD 0D 0A checks as a record too.
      {"length byte changed",
       {make_frame(0x00A, {0x61}), make_frame(0x5A0, {0xBA, 0x03, 0x2C, 0x0C, 0xCD}), make_frame(0x287, {0xC1})},
       [](Bytes& b) { b[7 + 2] = 0x03; }, 6},
      // The length byte grows from 1 to 7: the record checks, swallowing the next one up to
      // the 0D 0A in its data, but the record after it does not.
      {"length byte grows over the next record",
       {make_frame(0x120, {0x12}), make_frame(0x091, {0x6D, 0x0D, 0x0A, 0x8C}), make_frame(0x011, {})},
       [](Bytes& b) { b[7 + 2] = 0x07; }, 6},
      // A byte 02 inserted after the identifier's high byte: the record less its first byte
      // reads as identifier 0x270, which this stream does not carry, while the record without
      // the inserted byte is the instrument's 0x070.
      {"byte inserted after the identifier's high byte",
       {make_frame(0x070, {0xC2}), make_frame(0x160, {0x2A, 0x00}), make_frame(0x000, {0x01})},
       [](Bytes& b) { b.insert(b.begin() + 7 + 1, 0x02); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TraceFrame> all = {lead};
    all.insert(all.end(), c.frames.begin(), c.frames.end());
    Bytes stream = encode(all);
    c.damage(stream);
    std::vector<TraceFrame> expected = {lead};
    expected.insert(expected.end(), c.frames.begin() + 1, c.frames.end());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      const Result r = read_stream(stream, chunk);
      EXPECT_EQ(expected, r.frames());
      EXPECT_EQ(c.skipped, r.stats.skipped_bytes);
      EXPECT_EQ(1u, r.stats.damaged_records);
    }
  }
}

TEST(TraceReader, RecordWithLengthByteAboveEightIsSkippedAsDamaged) {
  const TraceFrame before = make_frame(0x160, {0x2A, 0x00});
  const TraceFrame after = make_frame(0x000, {0x01});
  // The instrument traces a length code of 9..15 with length byte 8, so a record with
  // length byte 0x0C and eight data bytes is damage: skipped up to the next record.
  Bytes stream = encode({before});
  const Bytes long_code = {0x01, 0x23, 0x0C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x0D, 0x0A};
  stream.insert(stream.end(), long_code.begin(), long_code.end());
  const Bytes tail = encode({after});
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    const Result r = read_stream(stream, chunk);
    EXPECT_EQ(std::vector<TraceFrame>({before, after}), r.frames());
    EXPECT_EQ(13u, r.stats.skipped_bytes);
    EXPECT_EQ(1u, r.stats.damaged_records);
    expect_every_byte_accounted_for(r, stream.size());
  }
  // A length byte of 0xFF that closes nowhere: one stretch skipped up to the next record.
  stream = encode({before});
  stream.insert(stream.end(), {0x02, 0x00, 0xFF, 0x55, 0x0D, 0x0A});
  stream.insert(stream.end(), tail.begin(), tail.end());
  const Result r = read_stream(stream);
  EXPECT_EQ(std::vector<TraceFrame>({before, after}), r.frames());
  EXPECT_EQ(6u, r.stats.skipped_bytes);
  EXPECT_EQ(1u, r.stats.damaged_records);
}

// Intact records must come out in order; at most one other record (the damaged one read
// with its damage, if the damage happens to check) may appear between them.
void expect_intact_records_recovered(const std::vector<TraceFrame>& original, std::size_t damaged,
                                     const Result& r) {
  std::vector<TraceFrame> intact = original;
  intact.erase(intact.begin() + static_cast<std::ptrdiff_t>(damaged));
  std::size_t matched = 0;
  std::size_t others = 0;
  for (const TraceFrame& f : r.frames()) {
    if (matched < intact.size() && f == intact[matched]) {
      ++matched;
    } else if (f != original[damaged]) {
      ++others;
    }
  }
  EXPECT_EQ(intact.size(), matched) << "intact records lost";
  EXPECT_LE(others, 1u);
}

// Seeds of the random damage tests: each gives its own frames, damage position and chunking.
constexpr unsigned kDamageSeeds[] = {1u,   2u,   3u,   4u,   5u,   6u,   7u,   8u,   9u,   10u,
                                     11u,  12u,  13u,  14u,  15u,  16u,  17u,  18u,  19u,  20u,
                                     101u, 202u, 303u, 404u, 505u, 606u, 707u, 808u, 909u, 1234u};

// The index of the record that byte `pos` of the encoded `frames` belongs to.
std::size_t record_at(const std::vector<TraceFrame>& frames, std::size_t pos) {
  std::size_t hit = 0;
  for (std::size_t start = 0, k = 0; k < frames.size(); start += 5 + frames[k].length, ++k) {
    if (pos >= start) hit = k;
  }
  return hit;
}

TEST(TraceReader, DroppedByteAtRandomPositionLosesOnlyTheRecordItHit) {
  for (unsigned seed : kDamageSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<TraceFrame> frames = random_frames(rng, 40);
    Bytes stream = encode(frames);
    const std::size_t pos = rng() % stream.size();
    const std::size_t hit = record_at(frames, pos);
    stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(pos));
    const Result r = read_stream(stream, 1 + rng() % 64);
    expect_intact_records_recovered(frames, hit, r);
    EXPECT_GE(r.stats.damaged_records, 1u);
    EXPECT_GE(r.stats.skipped_bytes, 1u);
    expect_every_byte_accounted_for(r, stream.size());
  }
}

TEST(TraceReader, FlippedByteAtRandomPositionLosesAtMostTheRecordItHit) {
  for (unsigned seed : kDamageSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<TraceFrame> frames = random_frames(rng, 40);
    Bytes stream = encode(frames);
    const std::size_t pos = rng() % stream.size();
    const std::size_t hit = record_at(frames, pos);
    stream[pos] = static_cast<std::uint8_t>(stream[pos] ^ (1u << (rng() % 8)));
    const Result r = read_stream(stream, 1 + rng() % 64);
    expect_intact_records_recovered(frames, hit, r);
    // A flip inside the data or the identifier low byte still checks and cannot be seen;
    // every other flip is counted.
    const bool all_read = r.records.size() == frames.size();
    EXPECT_TRUE(all_read || r.stats.damaged_records >= 1u);
    if (all_read) {
      EXPECT_EQ(0u, r.stats.skipped_bytes);
    }
    expect_every_byte_accounted_for(r, stream.size());
  }
}

TEST(TraceReader, DeviceOpenedInsideARecordPicksUpAtTheFirstWholeRecord) {
  std::mt19937 rng(99);
  const std::vector<TraceFrame> frames = random_frames(rng, 20);
  const Bytes stream = encode(frames);
  const std::size_t first = 5u + frames[0].length;
  for (std::size_t late : {std::size_t{0}, std::size_t{1}, std::size_t{2}, first - 1}) {
    SCOPED_TRACE("opened " + std::to_string(late) + " bytes late");
    const Bytes seen(stream.begin() + static_cast<std::ptrdiff_t>(late), stream.end());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      const Result r = read_stream(seen, chunk, TraceReader::Start::Unsynchronised);
      const std::vector<TraceFrame> expected(frames.begin() + (late == 0 ? 0 : 1), frames.end());
      EXPECT_EQ(expected, r.frames());
      EXPECT_EQ(late == 0 ? 0u : first - late, r.stats.skipped_bytes);
      expect_every_byte_accounted_for(r, seen.size());
    }
  }
  // A lone record is taken when the stream ends, although no record follows to confirm it.
  const Result lone = read_stream(encode({frames[3]}), 1, TraceReader::Start::Unsynchronised);
  EXPECT_EQ(std::vector<TraceFrame>({frames[3]}), lone.frames());
}

TEST(TraceReader, AnyInputEndsWithEveryByteAccountedFor) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"zeros", Bytes(1000, 0x00)},
      {"closing bytes only", {}},
      {"identifier bytes with length 8 only", {}},
      {"record starts that never close", {}},
      {"random bytes", {}},
  };
  for (int i = 0; i < 500; ++i) cases[2].bytes.insert(cases[2].bytes.end(), {0x0D, 0x0A});
  for (int i = 0; i < 500; ++i) cases[3].bytes.insert(cases[3].bytes.end(), {0x07, 0xFF, 0x08});
  for (int i = 0; i < 500; ++i) cases[4].bytes.insert(cases[4].bytes.end(), {0x00, 0x00, 0x00, 0x0D});
  std::mt19937 rng(5);
  for (int i = 0; i < 100000; ++i) cases[5].bytes.push_back(static_cast<std::uint8_t>(rng()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      const Result r = read_stream(c.bytes, chunk);
      for (const TraceRecord& rec : r.records) {
        EXPECT_LE(rec.frame.id, 0x7FF);
        EXPECT_LE(rec.frame.length, 8);
      }
      expect_every_byte_accounted_for(r, c.bytes.size());
      EXPECT_EQ(r.stats.skipped_bytes != 0, r.stats.damaged_records != 0);
    }
  }
  // Zeros are records of identifier 0 and length 0 only if they close: none here.
  EXPECT_EQ(1000u, read_stream(cases[1].bytes).stats.skipped_bytes);
}

namespace campaign {

// One single-byte damage of a trace of the instrument's messages, and what the reader made of
// it: good records (every record the damage did not touch, at its place in the damaged
// stream) lost, and phantoms (records handed on at a place where no record began).
struct Outcome {
  std::size_t lost = 0;
  std::size_t phantoms = 0;
  bool damage_seen = false;  // the reader skipped bytes
};

enum class Damage { Insert, Drop, Flip };

Outcome damage_once(Damage kind, std::mt19937& rng) {
  std::vector<TraceFrame> frames;
  std::vector<std::size_t> starts;
  Bytes stream;
  for (int i = 0; i < 12; ++i) {
    Bytes data(rng() % 9);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    if (data.size() >= 2 && rng() % 4 == 0) {  // a quarter carry 0D 0A in their data
      const std::size_t at = rng() % (data.size() - 1);
      data[at] = 0x0D;
      data[at + 1] = 0x0A;
    }
    frames.push_back(make_frame(sim::kMessages[rng() % sim::kMessages.size()].id, data));
    starts.push_back(stream.size());
    tools::append_trace_record(stream, frames.back());
  }
  const std::size_t pos = rng() % stream.size();
  std::size_t hit = record_at(frames, pos);
  std::map<std::uint64_t, TraceFrame> good;  // offset in the damaged stream -> frame
  switch (kind) {
    case Damage::Insert:
      // A byte inserted in front of a record's first byte touches no record.
      if (pos == starts[hit]) hit = frames.size();
      stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng()));
      for (std::size_t k = 0; k < frames.size(); ++k) {
        if (k != hit) good[starts[k] + (starts[k] >= pos ? 1 : 0)] = frames[k];
      }
      break;
    case Damage::Drop:
      stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(pos));
      for (std::size_t k = 0; k < frames.size(); ++k) {
        if (k != hit) good[starts[k] - (starts[k] > pos ? 1 : 0)] = frames[k];
      }
      break;
    case Damage::Flip:
      stream[pos] = static_cast<std::uint8_t>(stream[pos] ^ (1 + rng() % 255));
      for (std::size_t k = 0; k < frames.size(); ++k) {
        if (k != hit) good[starts[k]] = frames[k];
      }
      break;
  }
  const Result r = read_stream(stream, 1 + rng() % 20);
  Outcome out;
  out.damage_seen = r.stats.skipped_bytes != 0;
  std::size_t found = 0;
  for (const TraceRecord& rec : r.records) {
    const auto it = good.find(rec.offset);
    if (it != good.end() && it->second == rec.frame) {
      ++found;
    } else if (hit == frames.size() || rec.offset != starts[hit]) {
      ++out.phantoms;  // not the damaged record read with its damage, at its own place
    }
  }
  out.lost = good.size() - found;
  return out;
}

}  // namespace campaign

// A seeded campaign of random single-byte damages (a byte inserted, dropped or changed) in
// traces of the instrument's messages. A damage the reader sees must not cost a good
// record; phantom records are allowed in at most 1 % of the damages of each kind. (A damage
// can leave a stream that reads as undamaged, a record whose data hold 0D 0A and a whole
// record taken for one longer record: no reader can tell, and those are counted apart.)
TEST(TraceReader, SingleByteDamageCampaignLosesNoGoodRecordAndRarelyMakesAPhantom) {
  constexpr int kTrials = 3000;
  const std::pair<campaign::Damage, const char*> kinds[] = {
      {campaign::Damage::Insert, "inserted"}, {campaign::Damage::Drop, "dropped"}, {campaign::Damage::Flip, "changed"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    std::mt19937 rng(20240 + static_cast<unsigned>(kind));
    int lost_seen = 0;
    int lost_unseen = 0;
    int with_phantom = 0;
    for (int t = 0; t < kTrials; ++t) {
      const campaign::Outcome o = campaign::damage_once(kind, rng);
      if (o.lost != 0) ++(o.damage_seen ? lost_seen : lost_unseen);
      if (o.phantoms != 0) ++with_phantom;
    }
    std::printf("byte %s: %d trials, phantom records in %d (%.2f %%), good records lost in %d with the damage "
                "seen, in %d with a stream that reads as undamaged\n",
                name, kTrials, with_phantom, 100.0 * with_phantom / kTrials, lost_seen, lost_unseen);
    EXPECT_EQ(0, lost_seen);
    EXPECT_LE(with_phantom, kTrials / 100);
    EXPECT_LE(lost_unseen, kTrials / 500);
  }
}

// A live stream that goes quiet after a record: the record waits for the one after it, and is
// handed on when the caller says the stream is idle; what follows is read as usual.
TEST(TraceReader, RecordWaitingForTheNextIsHandedOnWhenTheStreamGoesQuiet) {
  const std::vector<TraceFrame> frames = {make_frame(0x160, {0x2A, 0x00}), make_frame(0x000, {0x01}),
                                          make_frame(0x030, {0x0D, 0x0A})};
  const Bytes stream = encode(frames);
  TraceReader reader;
  std::vector<TraceFrame> got;
  auto sink = [&](const TraceRecord& r) { got.push_back(r.frame); };
  reader.feed(stream.data(), 7, sink);  // the first record, whole
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(reader.waiting());
  reader.idle(sink);
  EXPECT_EQ(std::vector<TraceFrame>({frames[0]}), got);
  EXPECT_FALSE(reader.waiting());
  reader.feed(stream.data() + 7, 2, sink);  // part of the second: nothing to hand on yet
  EXPECT_FALSE(reader.waiting());
  reader.idle(sink);
  EXPECT_EQ(1u, got.size());
  reader.feed(stream.data() + 9, stream.size() - 9, sink);
  reader.finish(sink);
  EXPECT_EQ(frames, got);
  EXPECT_EQ(0u, reader.stats().skipped_bytes);
}

// Records that checked one after the other may come as runs of their bytes: with runs or
// without, the same records at the same offsets in the same order, the same counts, and each
// run is the stream's own bytes there, whole records, of bounded size.
TEST(TraceReader, RunsOfRecordsInStepAreTheRecordsReadOneByOne) {
  std::mt19937 rng(31);
  // Now and then a record whose length byte was changed so that it takes in the start of the
  // next, up to that record's data 0D 0A; the record after it reads as damage, so it is taken
  // for damage itself while the records before it were in step.
  const Bytes swallowing = {0x01, 0x60, 0x07, 0x2A, 0x00, 0x0D, 0x0A, 0x01, 0x50, 0x04, 0x0D, 0x0A, 0xFF, 0xFF, 0x0D, 0x0A};
  Bytes stream;
  for (const TraceFrame& f : random_frames(rng, 12000)) {
    tools::append_trace_record(stream, f);
    if (rng() % 200 == 0) stream.insert(stream.end(), swallowing.begin(), swallowing.end());
  }
  // Damage of each kind: changed, lost and inserted bytes, and inserted look-alikes of records
  // that fail only by their identifier's high byte or by a length above 8.
  const Bytes high_id = {0x08, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A};
  const Bytes long_length = {0x01, 0x23, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x0D, 0x0A};
  for (int i = 0; i < 300; ++i) {
    const auto at = stream.begin() + static_cast<std::ptrdiff_t>(rng() % stream.size());
    switch (i % 5) {
      case 0: *at = static_cast<std::uint8_t>(*at ^ (1 + rng() % 255)); break;
      case 1: stream.erase(at); break;
      case 2: stream.insert(at, 1 + rng() % 20, std::uint8_t{0x07}); break;
      case 3: stream.insert(at, high_id.begin(), high_id.end()); break;
      default: stream.insert(at, long_length.begin(), long_length.end()); break;
    }
  }
  for (const TraceReader::Start start : {TraceReader::Start::AtRecord, TraceReader::Start::Unsynchronised}) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, stream.size()}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Result one_by_one = read_stream(stream, chunk, start);

      TraceReader reader(start);
      std::vector<TraceRecord> records;
      std::size_t runs = 0;
      std::size_t singles = 0;
      auto sink = [&](const TraceRecord& r) {
        records.push_back(r);
        ++singles;
      };
      auto run_sink = [&](const tools::TraceRun& run) {
        ++runs;
        ASSERT_LE(run.offset + run.size, stream.size());
        EXPECT_TRUE(std::equal(run.bytes, run.bytes + run.size, stream.begin() + static_cast<std::ptrdiff_t>(run.offset)));
        EXPECT_LE(run.size, TraceReader::kRunMax + tools::kTraceRecordMax);
        const std::size_t before = records.size();
        tools::for_each_record(run, [&](const TraceRecord& r) { records.push_back(r); });
        EXPECT_EQ(run.records, records.size() - before);
      };
      for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        reader.feed(stream.data() + pos, std::min(chunk, stream.size() - pos), sink, run_sink);
      }
      reader.finish(sink, run_sink);

      ASSERT_EQ(one_by_one.records.size(), records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(one_by_one.records[i].offset, records[i].offset) << "record " << i;
        ASSERT_EQ(one_by_one.records[i].frame, records[i].frame) << "record " << i;
      }
      EXPECT_EQ(one_by_one.stats.records, reader.stats().records);
      EXPECT_EQ(one_by_one.stats.skipped_bytes, reader.stats().skipped_bytes);
      EXPECT_EQ(one_by_one.stats.damaged_records, reader.stats().damaged_records);
      if (chunk > 1) {
        EXPECT_GT(runs, 0u);
      }
      EXPECT_GT(singles, 0u);  // the records before damage, and those waiting at a chunk's end
    }
  }
}

}  // namespace
