/*
 * Converts pictures to PNG and back through libpng's simplified API, with a file or a byte vector
 * as the target and a file as the source. Both directions treat the picture's bytes as packed RGB
 * rows, three bytes a pixel without padding. Once a png_image is set up, each way out passes
 * through png_image_free.
 */
#include "sim/display_module/png_writer.h"

#include <png.h>

#include <cstring>

namespace sim {

bool write_png(const Framebuffer& picture, const std::string& path) {
  if (picture.width() == 0 || picture.height() == 0) {
    return false;
  }
  png_image image;
  // libpng expects a zeroed structure with its version set; leftover bytes in the opaque pointer
  // would be taken for live state.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width());
  image.height = static_cast<png_uint_32>(picture.height());
  image.format = PNG_FORMAT_RGB;
  const int ok = png_image_write_to_file(&image, path.c_str(), 0, picture.bytes().data(),
                                         picture.width() * 3, nullptr);
  png_image_free(&image);
  return ok != 0;
}

std::optional<std::vector<std::uint8_t>> encode_png(const Framebuffer& picture) {
  if (picture.width() == 0 || picture.height() == 0) {
    return std::nullopt;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width());
  image.height = static_cast<png_uint_32>(picture.height());
  image.format = PNG_FORMAT_RGB;
  // Written once into room for the largest file the picture can give (asking for the size
  // first would compress it twice).
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<std::uint8_t> bytes(size);
  const int ok = png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.bytes().data(),
                                           picture.width() * 3, nullptr);
  png_image_free(&image);
  if (ok == 0) {
    return std::nullopt;
  }
  // The call took size as the room available and set it to the file's real length, so the spare
  // tail goes.
  bytes.resize(size);
  return bytes;
}

std::optional<Framebuffer> read_png(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGB;
  // Pictures far larger than any screen are refused rather than allocated.
  constexpr png_uint_32 kLargest = 1U << 14;
  // At the limit the pixels take 16384 * 16384 * 3 = 805306368 bytes, and the casts to int and the
  // row stride stay in range.
  if (image.width == 0 || image.height == 0 || image.width > kLargest || image.height > kLargest) {
    png_image_free(&image);
    return std::nullopt;
  }
  Framebuffer picture(static_cast<int>(image.width), static_cast<int>(image.height));
  png_color black{0, 0, 0};
  const int ok = png_image_finish_read(&image, &black, picture.bytes().data(),
                                       static_cast<png_int_32>(image.width * 3U), nullptr);
  png_image_free(&image);
  if (ok == 0) {
    return std::nullopt;
  }
  return picture;
}

}  // namespace sim
