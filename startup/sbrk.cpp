// The heap of the image: newlib's malloc takes its memory from _sbrk, and _sbrk hands out
// only the 2 KB that the linker script reserves after .bss. A request beyond it fails with
// (void*)-1, so malloc returns a null pointer instead of growing into the stack or
// past the end of RAM.
#include <errno.h>
#include <stddef.h>

extern "C" {
extern char __heap_start[];  // linker script: first byte of the heap
extern char __heap_end[];    // one past its last byte

void* _sbrk(ptrdiff_t increment);
}

namespace {
// The current end of the heap; null until the first request (statics start at zero).
char* heap_break;
}  // namespace

extern "C" void* _sbrk(ptrdiff_t increment) {
  if (heap_break == nullptr) {
    heap_break = __heap_start;
  }
  const ptrdiff_t used = heap_break - __heap_start;
  const ptrdiff_t left = __heap_end - heap_break;
  if (increment > left || -increment > used) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  char* const previous = heap_break;
  heap_break += increment;
  return previous;
}
