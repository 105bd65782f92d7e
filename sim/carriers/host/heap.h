// The firmware's heap on the host: a model of the chip's 2 KB heap.
//
// The host build links the firmware with -Wl,--wrap=malloc -Wl,--wrap=free, so every malloc and
// free that the firmware (or anything statically linked with it) calls reaches __wrap_malloc and
// __wrap_free here. While a Heap is active they are served by it, otherwise they go on to the C
// library.
//
// The model places each block first-fit in a 2048-byte arena; a block takes an 8-byte header and
// its size rounded up to 8 bytes (a request of 0 bytes takes one 8-byte unit), and freed blocks
// merge with their free neighbours. A request that fits nowhere fails (returns nullptr), as the
// firmware's malloc would on the chip. The memory handed out is a separate host allocation of
// exactly the requested size, so AddressSanitizer still catches overruns.
#ifndef VELMORA_SIM_HEAP_H
#define VELMORA_SIM_HEAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

namespace sim {

class Heap {
 public:
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kHeader = 8;
  static constexpr std::size_t kAlign = 8;

  Heap();
  ~Heap();  // releases what is still allocated; the firmware that held it is gone with the board
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  void* allocate(std::size_t size);
  // Frees `p` if it came from this heap; returns false otherwise.
  bool release(void* p);
  bool owns(const void* p) const { return blocks_.count(p) != 0; }

  // Bytes requested by the blocks still allocated, and the most ever at once.
  std::size_t bytes_in_use() const { return bytes_in_use_; }
  std::size_t peak_bytes_in_use() const { return peak_bytes_in_use_; }
  // Arena bytes taken by those blocks, headers and rounding included.
  std::size_t arena_in_use() const { return arena_in_use_; }
  std::size_t peak_arena_in_use() const { return peak_arena_in_use_; }
  std::size_t live_blocks() const { return blocks_.size(); }
  std::uint64_t requests() const { return requests_; }        // calls of malloc
  std::uint64_t allocations() const { return allocations_; }  // calls that got memory
  std::uint64_t failures() const { return failures_; }        // calls that got nullptr
  std::uint64_t frees() const { return frees_; }

  // Fault injection: the `n`-th call of malloc on this heap (counting from 1) fails.
  void fail_request(std::uint64_t n) { failing_requests_.insert(n); }
  // Fault injection: every call fails while set.
  void fail_all(bool on) { fail_all_ = on; }

  // Makes a heap the one that serves malloc and free for the lifetime of the scope.
  class Scope {
   public:
    explicit Scope(Heap& heap);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Heap* previous_;
  };
  static Heap* active();
  // The heap that handed out `p`, active or not, or nullptr.
  static Heap* owner(const void* p);

 private:
  struct Block {
    std::size_t offset;
    std::size_t span;
    std::size_t size;
  };
  static std::size_t span_of(std::size_t size);

  std::map<std::size_t, const void*> by_offset_;      // arena placement, in address order
  std::unordered_map<const void*, Block> blocks_;     // host memory -> its block
  std::size_t bytes_in_use_ = 0, peak_bytes_in_use_ = 0, arena_in_use_ = 0, peak_arena_in_use_ = 0;
  std::uint64_t requests_ = 0, allocations_ = 0, failures_ = 0, frees_ = 0;
  std::set<std::uint64_t> failing_requests_;
  bool fail_all_ = false;
};

}  // namespace sim

#endif
