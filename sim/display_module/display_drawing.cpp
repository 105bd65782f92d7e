// The display module model's drawing primitives: clearing, filled areas, lines of points,
// anti-aliased glyphs and positioned text, patterns and bar graphs, all clipped to the screen.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "sim/display_module/display_renderer.h"

namespace sim {

void DisplayRenderer::changed(int x1, int y1, int x2, int y2) {
  const PixelArea area = clip_to_picture(x1, y1, x2, y2, kWidth, kHeight);
  if (area.empty()) {
    return;
  }
  ++changes_;
  for (int row = area.top >> kTileShift; row <= area.bottom >> kTileShift; ++row) {
    std::uint64_t* tile = tile_changes_.data() + static_cast<std::size_t>(row) * kTileColumns;
    std::fill(tile + (area.left >> kTileShift), tile + (area.right >> kTileShift) + 1, changes_);
  }
}

bool DisplayRenderer::unchanged_since(std::uint64_t stamp, int x1, int y1, int x2, int y2) const {
  for (int row = y1 >> kTileShift; row <= y2 >> kTileShift; ++row) {
    const std::uint64_t* tile = tile_changes_.data() + static_cast<std::size_t>(row) * kTileColumns;
    for (int column = x1 >> kTileShift; column <= x2 >> kTileShift; ++column) {
      if (tile[column] > stamp) {
        return false;
      }
    }
  }
  return true;
}

void DisplayRenderer::clear_screen() {
  fill(0, 0, kWidth - 1, kHeight - 1, kBlack);
  for (int y = 0; y < kHeight; ++y) {
    if (traced_rows_[static_cast<std::size_t>(y)]) {
      GlyphTrace* row = glyph_traces_.get() + static_cast<std::size_t>(y) * kWidth;
      std::fill(row, row + kWidth, GlyphTrace{});
      traced_rows_[static_cast<std::size_t>(y)] = false;
    }
  }
  cursor_column_ = 1;
  cursor_row_ = 1;
}

void DisplayRenderer::fill_colour(int x1, int y1, int x2, int y2, std::uint8_t colour) {
  if (colour != 0) {
    fill(x1, y1, x2, y2, palette_[colour]);
  }
}

// A line of points, each point a rectangle of the point size whose top left corner sits on
// the line, so that a 2 x 2 outline from (0, 0) to (478, 270) covers the whole screen's edge.
void DisplayRenderer::pen_line(int x1, int y1, int x2, int y2, std::uint8_t colour) {
  if (colour == 0) {
    return;
  }
  const Rgb rgb = palette_[colour];
  const int w = point_width_ - 1;
  const int h = point_height_ - 1;
  if (x1 == x2 || y1 == y2) {
    fill(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + w, std::max(y1, y2) + h, rgb);
    return;
  }
  const int dx = std::abs(x2 - x1);
  const int dy = -std::abs(y2 - y1);
  const int sx = x1 < x2 ? 1 : -1;
  const int sy = y1 < y2 ? 1 : -1;
  int error = dx + dy;
  int x = x1;
  int y = y1;
  for (;;) {
    if (x + w >= 0 && y + h >= 0 && x < kWidth && y < kHeight) {
      fill(x, y, x + w, y + h, rgb);
    }
    if (x == x2 && y == y2) {
      break;
    }
    const int twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x += sx;
    }
    if (twice <= dx) {
      error += dx;
      y += sy;
    }
  }
}

namespace {

constexpr std::uint32_t word_of(Rgb c) { return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16; }

// The colour a glyph of `colour` gives over `under` at each coverage, worked out once per
// coverage for as long as the colour beneath stays the same (text is mostly drawn onto one
// background colour).
class GlyphBlend {
 public:
  explicit GlyphBlend(Rgb colour) : colour_(colour) {}

  std::uint32_t over(std::uint32_t under, int coverage) {
    if (under != under_) {
      under_ = under;
      ++generation_;
    }
    const auto c = static_cast<std::size_t>(coverage);
    if (done_[c] != generation_) {
      done_[c] = generation_;
      const auto blend = [coverage](int over, std::uint32_t base_channel) {
        const int base = static_cast<int>(base_channel & 0xFFu);
        return static_cast<std::uint8_t>(base + ((over - base) * coverage + (over >= base ? 127 : -127)) / 255);
      };
      result_[c] = word_of(Rgb{blend(colour_.r, under), blend(colour_.g, under >> 8), blend(colour_.b, under >> 16)});
    }
    return result_[c];
  }

 private:
  Rgb colour_;
  std::uint32_t under_ = 0;
  std::uint32_t generation_ = 1;
  std::array<std::uint32_t, 256> done_{};  // generation_ for the coverages worked out
  std::array<std::uint32_t, 256> result_{};
};

}  // namespace

void DisplayRenderer::draw_glyph(const Glyph& glyph, int pen_x, int baseline, Rgb colour,
                                 int clip_x1, int clip_y1, int clip_x2, int clip_y2) {
  const int left = pen_x + glyph.left;
  const int top = baseline - glyph.top;
  // The part of the glyph inside the clip and the screen, found once for all its pixels.
  const int y_first = std::max({top, clip_y1, 0});
  const int y_last = std::min({top + glyph.height - 1, clip_y2, kHeight - 1});
  const int x_low = std::max({left, clip_x1, 0});
  const int x_high = std::min({left + glyph.width - 1, clip_x2, kWidth - 1});
  if (y_first > y_last || x_low > x_high) {
    return;
  }
  const std::uint32_t colour_word = word_of(colour);
  const std::size_t place = (reinterpret_cast<std::uintptr_t>(&glyph) / alignof(Glyph) * 31u +
                             static_cast<std::size_t>(left) * 7u + static_cast<std::size_t>(top) * 1031u) &
                            (kGlyphDraws - 1);
  GlyphDraw& last = glyph_draws_[place];
  if (last.glyph == &glyph && last.left == left && last.top == top && last.colour == colour_word &&
      last.x1 == x_low && last.y1 == y_first && last.x2 == x_high && last.y2 == y_last &&
      unchanged_since(last.done_at, x_low, y_first, x_high, y_last)) {
    return;  // drawn again onto its own traces: no pixel changes
  }
  // The part of the glyph where pixels or traces changed.
  int changed_x1 = kWidth, changed_y1 = kHeight, changed_x2 = -1, changed_y2 = -1;
  GlyphBlend blend(colour);
  std::uint8_t* const pixels = canvas_.bytes().data();
  for (int y = y_first; y <= y_last; ++y) {
    const int row = y - top;
    // Only the columns between the row's first and last covered one.
    const Glyph::Span& span = glyph.spans[static_cast<std::size_t>(row)];
    const int x_first = std::max(x_low, left + span.first);
    const int x_last = std::min(x_high, left + span.last);
    if (x_first > x_last) {
      continue;
    }
    const std::size_t first = static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x_first);
    const std::uint8_t* a_at = glyph.coverage.data() +
                               static_cast<std::size_t>(row) * static_cast<std::size_t>(glyph.width) +
                               static_cast<std::size_t>(x_first - left);
    std::uint8_t* pixel = pixels + 3 * first;
    GlyphTrace* trace = glyph_traces_.get() + first;
    for (int x = x_first; x <= x_last; ++x, ++a_at, pixel += 3, ++trace) {
      const int a = *a_at;
      if (a == 0) {
        continue;
      }
      // A pixel that still shows what a glyph of the same colour left there is drawn again
      // onto the colour that was beneath that glyph, with the larger of the two coverages: the
      // same text drawn twice gives the pixels of drawing it once, and overlapping glyphs of one
      // colour give their union. Any other pixel is blended onto what it shows.
      const std::uint32_t shown = std::uint32_t{pixel[0]} | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16;
      int coverage = a;
      std::uint32_t under = shown;
      if (trace->coverage != 0 && trace->left == shown && trace->colour == colour_word) {
        // Drawn again with no more coverage than before (the same text redrawn): the blend gives
        // what the pixel shows, and the trace stays as it is.
        if (a <= trace->coverage) {
          continue;
        }
        coverage = a;
        under = trace->under;
      }
      const std::uint32_t result = blend.over(under, coverage);
      pixel[0] = static_cast<std::uint8_t>(result);
      pixel[1] = static_cast<std::uint8_t>(result >> 8);
      pixel[2] = static_cast<std::uint8_t>(result >> 16);
      trace->under = under;
      trace->colour = colour_word;
      trace->left = result;
      trace->coverage = static_cast<std::uint8_t>(coverage);
      changed_x1 = std::min(changed_x1, x);
      changed_x2 = std::max(changed_x2, x);
      changed_y1 = std::min(changed_y1, y);
      changed_y2 = y;
    }
  }
  if (changed_x2 >= 0) {
    changed(changed_x1, changed_y1, changed_x2, changed_y2);
    std::fill(traced_rows_.begin() + changed_y1, traced_rows_.begin() + changed_y2 + 1, true);
  }
  last = GlyphDraw{&glyph, left, top, colour_word, x_low, y_first, x_high, y_last, changes_};
}

void DisplayRenderer::text_at(int x, int y, const std::uint8_t* text, std::size_t size) {
  if (!fonts_.available(font_)) {
    return;
  }
  const FontMetrics metrics = fonts_.metrics(font_);
  if (text_hf_ != 0) {
    int width = 0;
    for (std::size_t i = 0; i < size; ++i) {
      width += fonts_.glyph(font_, text[i])->advance;
    }
    if (width > 0) {
      fill(x, y, x + width - 1, y + metrics.height - 1, palette_[text_hf_]);
    }
  }
  if (text_vf_ == 0) {
    return;
  }
  const Rgb colour = palette_[text_vf_];
  int pen = x;
  for (std::size_t i = 0; i < size && pen < kWidth; ++i) {
    const Glyph& glyph = *fonts_.glyph(font_, text[i]);
    draw_glyph(glyph, pen, y + metrics.ascent, colour, 0, 0, kWidth - 1, kHeight - 1);
    pen += glyph.advance;
  }
}

void DisplayRenderer::fill_pattern(int x1, int y1, int x2, int y2, int pattern, std::uint8_t vf,
                                   std::uint8_t hf) {
  if (x1 > x2 || y1 > y2) {
    return;
  }
  if (pattern == 0) {
    fill_colour(x1, y1, x2, y2, vf);
    return;
  }
  // Every other pattern: the foreground colour crossed by thin diagonal lines of the
  // background colour, one in four pixels.
  const int left = std::max(x1, 0), right = std::min(x2, kWidth - 1);
  const int top = std::max(y1, 0), bottom = std::min(y2, kHeight - 1);
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const std::uint8_t colour = ((x + y) % 4 == 0) ? hf : vf;
      if (colour != 0) {
        canvas_.set(x, y, palette_[colour]);
      }
    }
  }
  changed(left, top, right, bottom);
}

void DisplayRenderer::draw_bar(const Bar& bar) {
  const int x1 = std::min(bar.x1, bar.x2), x2 = std::max(bar.x1, bar.x2);
  const int y1 = std::min(bar.y1, bar.y2), y2 = std::max(bar.y1, bar.y2);
  // Frame, one pixel wide, around the inside where the bar grows.
  if (bar.rf != 0) {
    const Rgb frame = palette_[bar.rf];
    fill(x1, y1, x2, y1, frame);
    fill(x1, y2, x2, y2, frame);
    fill(x1, y1, x1, y2, frame);
    fill(x2, y1, x2, y2, frame);
  }
  const int ix1 = x1 + 1, ix2 = x2 - 1, iy1 = y1 + 1, iy2 = y2 - 1;
  if (ix1 > ix2 || iy1 > iy2) {
    return;
  }
  const bool horizontal = bar.direction == 'R' || bar.direction == 'L';
  const int length = horizontal ? ix2 - ix1 + 1 : iy2 - iy1 + 1;
  const int span = bar.end - bar.start;
  int filled = 0;
  if (span == 0) {
    filled = length;
  } else {
    // Rounded share of the length; the value already lies within the range.
    const long long part = static_cast<long long>(bar.value - bar.start) * length;
    filled = static_cast<int>((2 * part + span) / (2LL * span));
    filled = std::clamp(filled, 0, length);
  }
  // The empty part in the background colour (0: left as it is), then the filled part.
  fill_pattern(ix1, iy1, ix2, iy2, 0, bar.hf, 0);
  switch (bar.direction) {
    case 'R':
      fill_pattern(ix1, iy1, ix1 + filled - 1, iy2, bar.pattern, bar.vf, bar.hf);
      break;
    case 'L':
      fill_pattern(ix2 - filled + 1, iy1, ix2, iy2, bar.pattern, bar.vf, bar.hf);
      break;
    case 'O':
      fill_pattern(ix1, iy2 - filled + 1, ix2, iy2, bar.pattern, bar.vf, bar.hf);
      break;
    default:  // 'U'
      fill_pattern(ix1, iy1, ix2, iy1 + filled - 1, bar.pattern, bar.vf, bar.hf);
      break;
  }
}

}  // namespace sim
