/*
 * Keeps pictures as packed RGB bytes and bounds every access made by coordinates. Single pixels
 * are tested one at a time, while a rectangle is clipped once and then written without further
 * tests. All of them find a pixel at byte (y * width + x) * 3, so code that changes the vector
 * through bytes() has to keep its size at width * height * 3.
 */
#include "sim/display_module/display_framebuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace sim {

Framebuffer::Framebuffer() : Framebuffer(kScreenWidth, kScreenHeight) {}

Framebuffer::Framebuffer(int width, int height, Rgb fill)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  // Each factor is widened before the multiplication, so a large picture does not overflow int. A
  // width or height of 0 leaves the vector empty.
  bytes_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3U);
  for (std::size_t i = 0; i < bytes_.size(); i += 3) {
    bytes_[i] = fill.r;
    bytes_[i + 1] = fill.g;
    bytes_[i + 2] = fill.b;
  }
}

Rgb Framebuffer::at(int x, int y) const {
  if (!contains(x, y)) {
    return {};
  }
  // On a picture 480 wide, (2, 1) gives (480 + 2) * 3 = 1446.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                         static_cast<std::size_t>(x)) * 3U;
  return {bytes_[i], bytes_[i + 1], bytes_[i + 2]};
}

void Framebuffer::set(int x, int y, Rgb colour) {
  if (!contains(x, y)) {
    return;
  }
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                         static_cast<std::size_t>(x)) * 3U;
  bytes_[i] = colour.r;
  bytes_[i + 1] = colour.g;
  bytes_[i + 2] = colour.b;
}

void Framebuffer::fill(int x1, int y1, int x2, int y2, Rgb colour) {
  const PixelArea area = clip_to_picture(x1, y1, x2, y2, width_, height_);
  // This has to come before the sizes below: a rectangle wholly off the right edge has right <
  // left, and the negative width would become a huge size_t.
  if (area.empty()) {
    return;
  }
  // The first row pixel by pixel, the others copied from it.
  const std::size_t row_bytes = static_cast<std::size_t>(area.right - area.left + 1) * 3U;
  const std::size_t stride = static_cast<std::size_t>(width_) * 3U;
  std::uint8_t* const first = bytes_.data() + static_cast<std::size_t>(area.top) * stride + static_cast<std::size_t>(area.left) * 3U;
  for (std::size_t i = 0; i < row_bytes; i += 3) {
    first[i] = colour.r;
    first[i + 1] = colour.g;
    first[i + 2] = colour.b;
  }
  for (int y = area.top + 1; y <= area.bottom; ++y) {
    // The rows cannot overlap, as memcpy requires, because row_bytes is at most one stride.
    std::memcpy(first + static_cast<std::size_t>(y - area.top) * stride, first, row_bytes);
  }
}

}  // namespace sim
