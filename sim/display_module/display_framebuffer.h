// A picture of the display module's screen: RGB888 pixels, row by row from the top left.
#ifndef VELMORA_SIM_DISPLAY_FRAMEBUFFER_H
#define VELMORA_SIM_DISPLAY_FRAMEBUFFER_H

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
