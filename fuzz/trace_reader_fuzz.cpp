// Fuzz target: velmora-trace's record reader on arbitrary bytes.
//
// Input: byte 0 chooses the start (bit 0: the stream may begin inside a record) and, with
// byte 1, the sizes of the chunks the stream is fed in; the rest is the stream.
//
// The reader must find the same records at the same offsets whether the stream comes whole
// or in chunks; every record it hands on must be bytes of the stream that read as exactly
// that record (identifier high byte 0-7, length 0-8, data, 0D 0A) and must not overlap the
// one before; and once the stream has ended, every byte is either in a record handed on or
// counted as skipped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/trace_reader.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "trace_reader_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Read {
  std::vector<tools::TraceRecord> records;
  tools::TraceStats stats;
};

Read read_stream(const std::uint8_t* data, std::size_t size, tools::TraceReader::Start start, std::uint32_t chunks) {
  tools::TraceReader reader(start);
  Read out;
  const auto sink = [&out](const tools::TraceRecord& r) { out.records.push_back(r); };
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = size - pos;
    if (chunks != 0) {
      chunks = chunks * 1103515245u + 12345u;  // the chunk sizes follow from the input
      const std::size_t want = 1 + (chunks >> 16) % 29;
      if (want < n) n = want;
    }
    reader.feed(data + pos, n, sink);
    pos += n;
  }
  reader.finish(sink);
  out.stats = reader.stats();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto start = (data[0] & 1u) != 0 ? tools::TraceReader::Start::Unsynchronised : tools::TraceReader::Start::AtRecord;
  const std::uint32_t seed = 1u + data[0] + 256u * data[1];
  const std::uint8_t* stream = data + 2;
  const std::size_t n = size - 2;

  const Read whole = read_stream(stream, n, start, 0);
  const Read chunked = read_stream(stream, n, start, seed);

  if (whole.records.size() != chunked.records.size()) {
    fail("fed whole the stream gives " + std::to_string(whole.records.size()) + " records, in chunks " +
         std::to_string(chunked.records.size()));
  }
  std::uint64_t end_of_previous = 0;
  std::uint64_t in_records = 0;
  for (std::size_t i = 0; i < whole.records.size(); ++i) {
    const tools::TraceRecord& r = whole.records[i];
    if (r.frame != chunked.records[i].frame || r.offset != chunked.records[i].offset) {
      fail("record " + std::to_string(i) + " differs between whole and chunked feeding");
    }
    if (r.frame.id >> 8 > tools::kTraceIdHighMax || r.frame.length > tools::kTraceDataMax) {
      fail("record " + std::to_string(i) + " is not a record the instrument can send");
    }
    const std::vector<std::uint8_t> bytes = tools::trace_record_bytes(r.frame);
    if (r.offset < end_of_previous || r.offset + bytes.size() > n) {
      fail("record " + std::to_string(i) + " overlaps the one before or runs past the stream");
    }
    if (!std::equal(bytes.begin(), bytes.end(), stream + r.offset)) {
      fail("record " + std::to_string(i) + " is not what the stream holds at its offset");
    }
    end_of_previous = r.offset + bytes.size();
    in_records += bytes.size();
  }
  for (const Read* read : {&whole, &chunked}) {
    const tools::TraceStats& s = read->stats;
    if (s.bytes != n || s.records != whole.records.size()) fail("the byte or record count is wrong");
    if (in_records + s.skipped_bytes != n) {
      fail(std::to_string(in_records) + " bytes in records and " + std::to_string(s.skipped_bytes) +
           " skipped do not add up to the stream's " + std::to_string(n));
    }
    if ((s.damaged_records == 0) != (s.skipped_bytes == 0) || s.damaged_records > s.skipped_bytes) {
      fail("damaged records and skipped bytes do not agree");
    }
  }
  return 0;
}
