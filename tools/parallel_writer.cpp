/*
 * Packs records into blocks on the caller's thread, has worker threads format them, and passes the
 * text to the sink in the order the records were added. A submitted block is in two queues at
 * once: in_order_ owns it, while to_format_ lends a worker a raw pointer. The worker sets done
 * under mutex_; the adding thread then writes the block out and recycles it through spare_. Call
 * drain() before destruction, since the destructor writes nothing to the sink.
 */
#include "tools/parallel_writer.h"

#include <utility>

namespace tools {

ParallelWriter::ParallelWriter(const FrameWriter& prototype, unsigned workers,
                               std::optional<std::uint64_t> wire_start_us, Sink sink)
    : sink_(std::move(sink)), wire_start_us_(wire_start_us), most_in_flight_((workers == 0 ? 1 : workers) + 4) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    // The clone is made on the constructing thread, so no worker touches the prototype; mutable
    // lets the lambda move its writer out.
    workers_.emplace_back([this, writer = prototype.clone()]() mutable { work(std::move(writer)); });
  }
}

ParallelWriter::~ParallelWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
    closing_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ParallelWriter::take_block() {
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    filling_ = std::make_unique<Block>();
    if (wire_start_us_) {
      // A block holds at most 65535 bytes before an add, and a run is about 32768, so this reserve
      // avoids reallocation.
      filling_->bytes.reserve(kBlockBytes + 2 * TraceReader::kRunMax);
    } else {
      filling_->records.reserve(kBlockRecords);
    }
  }
}

void ParallelWriter::add_bytes(const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
  if (!filling_) take_block();
  std::vector<std::uint8_t>& to = filling_->bytes;
  std::vector<Stretch>& stretches = filling_->stretches;
  const std::size_t begin = to.size();
  to.insert(to.end(), bytes, bytes + size);
  // A stretch that goes on where the last one ended in the stream extends it.
  if (!stretches.empty() && stretches.back().end == begin &&
      stretches.back().offset + (begin - stretches.back().begin) == offset) {
    // For example, {0, 20, 100} followed by 13 bytes from offset 120 becomes {0, 33, 100}, as 100
    // + (20 - 0) = 120.
    stretches.back().end = to.size();
  } else {
    stretches.push_back({begin, to.size(), offset});
  }
  // Tested after the whole insert, so no record is split between blocks.
  if (to.size() >= kBlockBytes) submit();
}

void ParallelWriter::add(const TraceRecord& record) {
  std::uint8_t bytes[kTraceRecordMax];
  // At most 8 for a record the reader checked; capped so that no other frame overruns bytes.
  const std::size_t length = record.frame.length < kTraceDataMax ? record.frame.length : kTraceDataMax;
  bytes[0] = static_cast<std::uint8_t>(record.frame.id >> 8);
  bytes[1] = static_cast<std::uint8_t>(record.frame.id & 0xFF);
  bytes[2] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) bytes[3 + i] = record.frame.data[i];
  bytes[3 + length] = sim::kTraceClose0;
  bytes[4 + length] = sim::kTraceClose1;
  add_bytes(bytes, sim::trace_record_size(length), record.offset);
}

void ParallelWriter::add(const TraceRun& run) { add_bytes(run.bytes, run.size, run.offset); }

void ParallelWriter::submit() {
  if (!filling_ || (filling_->records.empty() && filling_->stretches.empty())) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer stays valid after the move below, which transfers ownership but leaves the block
    // in place.
    to_format_.push_back(filling_.get());
    in_order_.push_back(std::move(filling_));
  }
  work_ready_.notify_one();
  write_done_blocks(false);
}

void ParallelWriter::drain() {
  submit();
  write_done_blocks(true);
}

// Writes the blocks at the front that are formatted; waits for the front one while too many
// are in flight, or for all of them.
void ParallelWriter::write_done_blocks(bool wait_for_all) {
  for (;;) {
    std::unique_ptr<Block> front;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (in_order_.empty()) return;
      if (wait_for_all || in_order_.size() > most_in_flight_) {
        // Waiting releases the mutex, so workers can finish. With 4 workers the limit is 8, and
        // the ninth block waits here.
        block_done_.wait(lock, [this] { return in_order_.front()->done; });
      } else if (!in_order_.front()->done) {
        return;
      }
      front = std::move(in_order_.front());
      in_order_.pop_front();
    }
    // Called without the lock, so slow output does not stall workers. After a failure blocks are
    // still recycled, so adding and draining go on.
    if (!failed_ && !sink_(front->text.view())) failed_ = true;
    front->records.clear();
    front->bytes.clear();
    front->stretches.clear();
    front->text.clear();
    // Left set, a reused block would count as formatted before a worker reached it.
    front->done = false;
    spare_.push_back(std::move(front));
  }
}

void ParallelWriter::format(const Block& block, FrameWriter& writer, TextBuffer& text) const {
  for (const Stamped& s : block.records) writer.frame(s.record, s.time_us, text);
  if (!wire_start_us_) return;
  const std::uint64_t start_us = *wire_start_us_;
  for (const Stretch& s : block.stretches) {
    // The record count can stay 0 because for_each_record goes by size alone.
    const TraceRun run{block.bytes.data() + s.begin, s.end - s.begin, s.offset, 0};
    for_each_record(run, [&](const TraceRecord& record) {
      writer.frame(record, trace_wire_time_us(start_us, record.offset), text);
    });
  }
}

void ParallelWriter::work(std::unique_ptr<FrameWriter> writer) {
  for (;;) {
    Block* block = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return closing_ || !to_format_.empty(); });
      // Closing ends a worker only once the queue is empty.
      if (to_format_.empty()) return;
      block = to_format_.front();
      to_format_.pop_front();
    }
    format(*block, *writer, block->text);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block->done = true;
    }
    block_done_.notify_all();
  }
}

}  // namespace tools
