// Formatting of a long trace on worker threads: records are gathered in blocks, each block
// is formatted by a worker with its own copy of the writer, and the text of the blocks goes
// out in the order of the records. The reader stays on the caller's thread.
//
// With wire stamps a block holds the records' own bytes, as the reader found them, and the
// worker decodes and stamps them: the caller's share of a record is then a part of one copy
// of bytes. Records stamped otherwise (by their arrival) are kept decoded, with their stamp.
//
// Every copy starts from the prototype's state and writes a block as the prototype would have
// written it; this holds for the writers of frame_writers.h, whose state after their first
// record (header written, first time kept) does not change from one record to the next,
// except for caches.
#ifndef VELMORA_TOOLS_PARALLEL_WRITER_H
#define VELMORA_TOOLS_PARALLEL_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/frame_writers.h"
#include "tools/trace_reader.h"

namespace tools {

class ParallelWriter {
 public:
  // Takes the text of each block in order; returns false when writing failed, which stops
  // the writing of further blocks.
  using Sink = std::function<bool(std::string_view)>;

  // wire_start_us: the records are stamped with trace_wire_time_us(wire_start_us, offset) by
  // the workers and are added without stamps; otherwise each comes with its stamp.
  ParallelWriter(const FrameWriter& prototype, unsigned workers, std::optional<std::uint64_t> wire_start_us,
                 Sink sink);
  ~ParallelWriter();
  ParallelWriter(const ParallelWriter&) = delete;
  ParallelWriter& operator=(const ParallelWriter&) = delete;

  // A record with its stamp (without wire stamps).
  void add(const TraceRecord& record, std::uint64_t time_us) {
    if (!filling_) take_block();
    filling_->records.push_back({record, time_us});
    if (filling_->records.size() >= kBlockRecords) submit();
  }
  // A record or a run of records, stamped by the workers (with wire stamps).
  void add(const TraceRecord& record);
  void add(const TraceRun& run);

  // Formats and writes out everything added so far; the workers stay for more.
  void drain();
  bool failed() const { return failed_; }

  static constexpr std::size_t kBlockRecords = 4096;
  // A block of records' bytes is handed to a worker once it holds this many.
  static constexpr std::size_t kBlockBytes = 64u << 10;

 private:
  struct Stamped {
    TraceRecord record;
    std::uint64_t time_us;
  };
  // Records' bytes from stream offset `offset`, at bytes[begin] up to bytes[end].
  struct Stretch {
    std::size_t begin;
    std::size_t end;
    std::uint64_t offset;
  };
  // Each block on cache lines of its own: a worker updates its text's size at every record,
  // which must not share a line with another block's.
  struct alignas(64) Block {
    std::vector<Stamped> records;
    std::vector<std::uint8_t> bytes;
    std::vector<Stretch> stretches;
    // Room for the text of a block in any format (a table line is about 12 characters per
    // byte of trace), made by the reading thread: workers do not grow it in their own heaps.
    TextBuffer text{1u << 20};
    bool done = false;
  };

  void take_block();
  void add_bytes(const std::uint8_t* bytes, std::size_t size, std::uint64_t offset);
  void submit();
  void write_done_blocks(bool wait_for_all);
  void work(std::unique_ptr<FrameWriter> writer);
  void format(const Block& block, FrameWriter& writer, TextBuffer& text) const;

  Sink sink_;
  std::optional<std::uint64_t> wire_start_us_;
  bool failed_ = false;
  std::unique_ptr<Block> filling_;
  std::deque<std::unique_ptr<Block>> in_order_;  // submitted, in the order of their records
  std::deque<Block*> to_format_;
  std::vector<std::unique_ptr<Block>> spare_;
  std::size_t most_in_flight_;  // blocks submitted and not yet written: one per worker and a few more
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tools

#endif
