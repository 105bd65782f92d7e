// The display module's command interpreter and drawing: turns command payloads into a
// 480 x 272 RGB picture.
//
// A payload is read as a stream of commands: ESC (0x1B) with its command letters and
// parameters, the clear byte 0x0C, or terminal text (a run of bytes up to the next ESC or
// 0x0C). The length of every ESC command is fixed by its letters (the coordinate text runs to
// its NUL). An unknown command is counted and ends the payload; a truncated one is counted
// and ends it too; a complete command with parameters the module cannot use is counted and
// skipped. None of them changes the picture.
#ifndef VELMORA_SIM_DISPLAY_RENDERER_H
#define VELMORA_SIM_DISPLAY_RENDERER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sim/display_module/display_fonts.h"
#include "sim/display_module/display_framebuffer.h"

namespace sim {

class DisplayRenderer {
 public:
  static constexpr int kWidth = Framebuffer::kScreenWidth;    // 480
  static constexpr int kHeight = Framebuffer::kScreenHeight;  // 272
  static constexpr int kCellWidth = 8;    // terminal character cell, pixels
  static constexpr int kCellHeight = 8;
  static constexpr int kBarCount = 32;    // bar graphs 1 to 32
  static constexpr int kLargestPoint = 15;  // largest point size of graphics output

  // Power-on state: black screen, default palette, brightness 100, graphics colours 8 on 1
  // with point size 1 x 1, text colours 8 on 0 in font 6, terminal window covering the screen
  // with the cursor shown at its top left, no bar graphs.
  DisplayRenderer();
  ~DisplayRenderer();
  DisplayRenderer(const DisplayRenderer&) = delete;
  DisplayRenderer& operator=(const DisplayRenderer&) = delete;

  void execute(const std::vector<std::uint8_t>& payload);
  void execute(const std::uint8_t* data, std::size_t size);

  // The screen as it looks: the drawn picture scaled by the brightness, with the terminal
  // cursor (an underline in its cell) while it is shown.
  const Framebuffer& picture() const;
  // The drawn picture itself, at full intensity and without the cursor.
  const Framebuffer& canvas() const { return canvas_; }

  // Commands whose letters the module does not know (each ends its payload).
  std::uint64_t unknown_commands() const { return unknown_; }
  // Commands cut short by the payload's end, and complete commands whose parameters the
  // module cannot use (bar number 0 or above 32, value for an undefined bar, font number
  // without a font, point size 0 or above 15, window of width or height 0, palette entry 0).
  std::uint64_t malformed_commands() const { return malformed_; }
  // Commands carried out, each run of terminal text counting as one.
  std::uint64_t executed_commands() const { return executed_; }

  int brightness() const { return brightness_; }
  bool cursor_shown() const { return cursor_on_; }
  Rgb palette(std::uint8_t entry) const { return palette_[entry]; }

 private:
  static constexpr Rgb kBlack{0, 0, 0};
  static constexpr Rgb kWhite{255, 255, 255};

  struct Bar {
    bool defined = false;
    std::uint8_t direction = 'R';
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    int start = 0;
    int end = 0;
    int type = 0;
    int pattern = 0;
    std::uint8_t vf = 0;
    std::uint8_t hf = 0;
    std::uint8_t rf = 0;
    int value = 0;
  };
  // What the last glyph drawn onto a pixel left there: the colour beneath it, its colour,
  // the resulting pixel and its coverage (0: no glyph). A pixel that no longer shows the
  // result has been drawn over since.
  // Colours are kept as words (0x00BBGGRR), which compare and copy in one step.
  struct GlyphTrace {
    std::uint32_t under = 0;
    std::uint32_t colour = 0;
    std::uint32_t left = 0;
    std::uint8_t coverage = 0;
  };
  struct Window {
    int column = 1;  // origin, in cells, 1 = leftmost
    int row = 1;
    int width = kWidth / kCellWidth;
    int height = kHeight / kCellHeight;
  };

  // Runs the ESC command at data[0]; returns the bytes it took.
  std::size_t command(const std::uint8_t* data, std::size_t size);
  void terminal_text(const std::uint8_t* data, std::size_t size);

  void clear_screen();
  void pen_line(int x1, int y1, int x2, int y2, std::uint8_t colour);
  void text_at(int x, int y, const std::uint8_t* text, std::size_t size);
  void draw_glyph(const Glyph& glyph, int pen_x, int baseline, Rgb colour, int clip_x1,
                  int clip_y1, int clip_x2, int clip_y2);
  void terminal_character(std::uint8_t character);
  void terminal_new_line();
  void draw_bar(const Bar& bar);
  void fill_colour(int x1, int y1, int x2, int y2, std::uint8_t colour);
  // Fills the canvas (corners in any order, clipped) and notes the change.
  void fill(int x1, int y1, int x2, int y2, Rgb colour) {
    canvas_.fill(x1, y1, x2, y2, colour);
    changed(x1, y1, x2, y2);
  }
  // The canvas changed within the rectangle (corners in any order, clipped to the screen).
  void changed(int x1, int y1, int x2, int y2);
  // Nothing in the rectangle (x1 <= x2, y1 <= y2, on the screen) changed after change `stamp`.
  bool unchanged_since(std::uint64_t stamp, int x1, int y1, int x2, int y2) const;
  void fill_pattern(int x1, int y1, int x2, int y2, int pattern, std::uint8_t vf,
                    std::uint8_t hf);

  Framebuffer canvas_;
  // One trace per pixel (2 MB), zero until a glyph is drawn there: taken zeroed from the
  // system, so that only the pages where glyphs land are ever touched, and cleared row by row
  // where glyphs were drawn.
  struct FreeTraces {
    void operator()(GlyphTrace* traces) const { std::free(traces); }
  };
  static std::unique_ptr<GlyphTrace[], FreeTraces> zeroed_traces();
  std::unique_ptr<GlyphTrace[], FreeTraces> glyph_traces_ = zeroed_traces();
  std::array<bool, kHeight> traced_rows_{};  // rows where a trace may be other than zero

  // Where the canvas (with its glyph traces) last changed: the changes are counted, and each
  // 8 x 8 tile keeps the count at its last change. A glyph drawn again where nothing changed
  // since it was last drawn there, with the same colour and clip, changes nothing (every one of
  // its pixels still shows its own trace), which the tiles tell without a look at its pixels:
  // the firmware redraws every value without clearing it, most of them unchanged.
  static constexpr int kTileShift = 3;
  static constexpr int kTileColumns = (kWidth + (1 << kTileShift) - 1) >> kTileShift;
  static constexpr int kTileRows = (kHeight + (1 << kTileShift) - 1) >> kTileShift;
  std::uint64_t changes_ = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(kTileColumns) * kTileRows> tile_changes_{};
  // The last glyph drawn at a place (by glyph and position), its colour, the part of it inside
  // the clip and the screen, and the count of changes when it was done.
  struct GlyphDraw {
    const Glyph* glyph = nullptr;
    int left = 0;
    int top = 0;
    std::uint32_t colour = 0;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::uint64_t done_at = 0;
  };
  static constexpr std::size_t kGlyphDraws = 1024;  // a power of two
  std::array<GlyphDraw, kGlyphDraws> glyph_draws_{};
  mutable Framebuffer shown_;
  mutable bool shown_stale_ = true;
  DisplayFonts fonts_;

  std::array<Rgb, 256> palette_{};
  int brightness_ = 100;
  std::uint8_t graphics_vf_ = 8;
  std::uint8_t graphics_hf_ = 1;
  int point_width_ = 1;
  int point_height_ = 1;
  std::uint8_t text_vf_ = 8;
  std::uint8_t text_hf_ = 0;
  int font_ = 6;
  std::uint8_t bar_vf_ = 8;
  std::uint8_t bar_hf_ = 1;
  std::uint8_t bar_rf_ = 8;
  int bar_pattern_ = 0;
  std::array<Bar, kBarCount + 1> bars_{};
  std::array<Window, 3> windows_{};  // windows 1 and 2; entry 0 unused
  int window_ = 1;
  int cursor_column_ = 1;  // inside the current window, 1 = its first column
  int cursor_row_ = 1;
  bool cursor_on_ = true;

  std::uint64_t unknown_ = 0;
  std::uint64_t malformed_ = 0;
  std::uint64_t executed_ = 0;
};

}  // namespace sim

#endif
