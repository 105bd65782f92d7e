// Fuzz target: the display module's command interpreter on arbitrary command streams.
//
// Input: payloads one after another, each a length byte and that many bytes (the last one
// takes what is left). A fresh module runs them in order. Whatever they hold, the module
// must stay within its screen and its memory (the sanitizers watch), and account for every
// payload that is not empty: it carries out at least one command, or counts one as unknown,
// cut short or unusable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sim/display_module/display_renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::DisplayRenderer module;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t length = data[pos++];
    if (length > size - pos) length = size - pos;
    const std::uint64_t before = module.executed_commands() + module.unknown_commands() + module.malformed_commands();
    module.execute(data + pos, length);
    const std::uint64_t after = module.executed_commands() + module.unknown_commands() + module.malformed_commands();
    if (length != 0 && after == before) {
      std::fprintf(stderr, "display_commands_fuzz: a payload of %zu bytes at offset %zu left no count\n", length, pos);
      std::abort();
    }
    pos += length;
  }
  const sim::Framebuffer& picture = module.picture();
  if (picture.width() != sim::Framebuffer::kScreenWidth || picture.height() != sim::Framebuffer::kScreenHeight) {
    std::fprintf(stderr, "display_commands_fuzz: the screen changed its size\n");
    std::abort();
  }
  return 0;
}
