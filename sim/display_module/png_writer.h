// PNG files of screen pictures: 8-bit RGB, no alpha.
#ifndef VELMORA_SIM_PNG_WRITER_H
#define VELMORA_SIM_PNG_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/display_module/display_framebuffer.h"

namespace sim {

// Writes the picture to `path`. Returns false (and leaves no promise about the file) when the
// file cannot be written or the picture is empty.
bool write_png(const Framebuffer& picture, const std::string& path);

// The PNG file of the picture as bytes; nothing when the picture is empty.
std::optional<std::vector<std::uint8_t>> encode_png(const Framebuffer& picture);

// Reads any PNG that libpng understands, converted to 8-bit RGB (alpha composed on black).
// Returns nothing when the file is missing or is no readable PNG.
std::optional<Framebuffer> read_png(const std::string& path);

}  // namespace sim

#endif
