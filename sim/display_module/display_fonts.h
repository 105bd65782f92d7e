// The display module's fonts: DejaVu faces rendered through FreeType with anti-aliasing,
// one size per font number, glyphs rendered once and kept.
#ifndef VELMORA_SIM_DISPLAY_FONTS_H
#define VELMORA_SIM_DISPLAY_FONTS_H

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// One rendered character: coverage 0..255 per pixel, placed relative to the pen position
// on the baseline (left: pixels to the right, top: pixels above the baseline).
struct Glyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int advance = 0;
  std::vector<std::uint8_t> coverage;  // width * height, rows from the top
  // Per row, the first and last column with coverage above 0 (first > last: none), so that
  // drawing passes over the empty parts of a row without looking at them.
  struct Span {
    int first = 0;
    int last = -1;
  };
  std::vector<Span> spans;  // height entries
};

// Vertical layout of a font's text box: the baseline lies `ascent` pixels below the box's top.
struct FontMetrics {
  int ascent = 0;
  int height = 0;
};

class DisplayFonts {
 public:
  // Font 0 is the terminal's cell font (one character per 8 x 8 cell); 1 to kLastFont are the
  // fonts that the font command selects.
  static constexpr int kTerminalFont = 0;
  static constexpr int kLastFont = 8;

  DisplayFonts();
  ~DisplayFonts();
  DisplayFonts(const DisplayFonts&) = delete;
  DisplayFonts& operator=(const DisplayFonts&) = delete;

  static bool is_font(int number) { return number >= 0 && number <= kLastFont; }

  // False when the font's face could not be opened (its text is then not drawn).
  bool available(int number);
  FontMetrics metrics(int number);
  // The glyph of one character (the byte read as Latin-1); nullptr when the font is not
  // available. The pointer stays valid for the lifetime of this object.
  const Glyph* glyph(int number, std::uint8_t character);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif
