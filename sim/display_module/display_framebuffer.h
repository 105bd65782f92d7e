// A picture of the display module's screen: RGB888 pixels, row by row from the top left.
#ifndef VELMORA_SIM_DISPLAY_FRAMEBUFFER_H
#define VELMORA_SIM_DISPLAY_FRAMEBUFFER_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(Rgb x, Rgb y) { return x.r == y.r && x.g == y.g && x.b == y.b; }
  friend bool operator!=(Rgb x, Rgb y) { return !(x == y); }
};

// A rectangle's pixels that lie on a picture: columns left..right and rows top..bottom, all
// included.
struct PixelArea {
  int left = 0;
  int right = -1;
  int top = 0;
  int bottom = -1;
  bool empty() const { return left > right || top > bottom; }
};

// The rectangle with corners (x1, y1) and (x2, y2), both included, in any order, clipped to a
// picture of `width` x `height` pixels (empty when nothing of it is on the picture).
inline PixelArea clip_to_picture(int x1, int y1, int x2, int y2, int width, int height) {
  PixelArea a;
  a.left = std::max(std::min(x1, x2), 0);
  a.right = std::min(std::max(x1, x2), width - 1);
  a.top = std::max(std::min(y1, y2), 0);
  a.bottom = std::min(std::max(y1, y2), height - 1);
  return a;
}

class Framebuffer {
 public:
  static constexpr int kScreenWidth = 480;
  static constexpr int kScreenHeight = 272;

  // The module's screen, all black.
  Framebuffer();
  // Any size (a PNG read back may have another); sizes below 0 count as 0.
  Framebuffer(int width, int height, Rgb fill = {});

  int width() const { return width_; }
  int height() const { return height_; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  // A pixel outside the picture reads as black; writes outside it are dropped.
  Rgb at(int x, int y) const;
  void set(int x, int y, Rgb colour);
  // Fills the rectangle with corners (x1, y1) and (x2, y2), both included, in any order,
  // clipped to the picture.
  void fill(int x1, int y1, int x2, int y2, Rgb colour);

  // Three bytes (R, G, B) per pixel, rows from top to bottom, no padding.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

  friend bool operator==(const Framebuffer& a, const Framebuffer& b) {
    return a.width_ == b.width_ && a.height_ == b.height_ && a.bytes_ == b.bytes_;
  }
  friend bool operator!=(const Framebuffer& a, const Framebuffer& b) { return !(a == b); }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sim

#endif
