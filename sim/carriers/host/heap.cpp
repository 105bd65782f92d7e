/*
 * Routes the wrapped malloc and free to a modelled arena or to the C library. Allocation follows
 * the active heap, while freeing follows whichever heap owns the block. Each heap keeps two maps
 * in step, one by arena offset to find gaps and one by host pointer to find the block again;
 * offsets are bookkeeping only, since the memory itself comes from the real malloc.
 */
#include "sim/carriers/host/heap.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" {
void* __real_malloc(std::size_t size);
void __real_free(void* p);
void* __wrap_malloc(std::size_t size);
void __wrap_free(void* p);
}

namespace sim {

namespace {
Heap* g_active = nullptr;
// Every heap alive, so that a block freed after its heap stopped being active still returns to it.
std::vector<Heap*>& all_heaps() {
  static std::vector<Heap*> heaps;
  return heaps;
}
}  // namespace

Heap* Heap::active() { return g_active; }

Heap* Heap::owner(const void* p) {
  if (g_active != nullptr && g_active->owns(p)) return g_active;
  for (Heap* heap : all_heaps()) {
    if (heap->owns(p)) return heap;
  }
  return nullptr;
}

Heap::Heap() { all_heaps().push_back(this); }

// previous_ takes the old heap before the body replaces it, so nested scopes must end in reverse
// order.
Heap::Scope::Scope(Heap& heap) : previous_(g_active) { g_active = &heap; }
Heap::Scope::~Scope() { g_active = previous_; }

Heap::~Heap() {
  if (g_active == this) g_active = nullptr;
  auto& heaps = all_heaps();
  heaps.erase(std::remove(heaps.begin(), heaps.end(), this), heaps.end());
  for (auto& entry : blocks_) __real_free(const_cast<void*>(entry.first));
}

// 20 bytes round up to 3 units, giving 8 + 24 = 32; 0 bytes give 16.
std::size_t Heap::span_of(std::size_t size) {
  const std::size_t units = std::max<std::size_t>(1, (size + kAlign - 1) / kAlign);
  return kHeader + units * kAlign;
}

void* Heap::allocate(std::size_t size) {
  ++requests_;
  // Refusing sizes above kSize here also keeps the rounding in span_of from overflowing.
  if (fail_all_ || failing_requests_.count(requests_) != 0 || size > kSize) {
    ++failures_;
    return nullptr;
  }
  const std::size_t span = span_of(size);
  // First fit: the lowest gap between placed blocks that takes the span.
  std::size_t at = 0;
  bool found = false;
  for (const auto& placed : by_offset_) {
    // With spans of 32 at 0 and 16 at 48, a span of 16 skips the first block and lands at 32.
    if (placed.first - at >= span) {
      found = true;
      break;
    }
    at = placed.first + blocks_.at(placed.second).span;
  }
  // The space after the last block, or the whole arena when it is empty.
  if (!found && kSize - at >= span) found = true;
  if (!found) {
    ++failures_;
    return nullptr;
  }
  void* memory = __real_malloc(std::max<std::size_t>(size, 1));
  if (memory == nullptr) {
    ++failures_;
    return nullptr;
  }
  by_offset_.emplace(at, memory);
  blocks_.emplace(memory, Block{at, span, size});
  ++allocations_;
  bytes_in_use_ += size;
  arena_in_use_ += span;
  peak_bytes_in_use_ = std::max(peak_bytes_in_use_, bytes_in_use_);
  peak_arena_in_use_ = std::max(peak_arena_in_use_, arena_in_use_);
  return memory;
}

bool Heap::release(void* p) {
  auto it = blocks_.find(p);
  if (it == blocks_.end()) return false;
  bytes_in_use_ -= it->second.size;
  arena_in_use_ -= it->second.span;
  // No merge step is needed: gaps are computed from the blocks that remain. The offset is read
  // through the iterator, so blocks_ is erased second.
  by_offset_.erase(it->second.offset);
  blocks_.erase(it);
  ++frees_;
  __real_free(p);
  return true;
}

}  // namespace sim

extern "C" void* __wrap_malloc(std::size_t size) {
  if (sim::Heap* heap = sim::Heap::active()) return heap->allocate(size);
  return __real_malloc(size);
}

extern "C" void __wrap_free(void* p) {
  if (p == nullptr) return;
  if (sim::Heap* heap = sim::Heap::owner(p)) {
    heap->release(p);
    return;
  }
  __real_free(p);
}
