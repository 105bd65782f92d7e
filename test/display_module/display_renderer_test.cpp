// The display module model against small hand-made command streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/display_module/display_renderer.h"
#include "sim/display_module/png_writer.h"
#include "test/support/display_commands.h"

namespace {

using sim::DisplayRenderer;
using sim::Framebuffer;
using sim::Rgb;
using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::pair<int, int>>;  // (x, y), row by row

// These match the module's palette entries 1, 2, 3, 4, 8 and 7 in this order, so a command that
// selects entry 3 is checked against kRed. ModuleColoursAreTheDocumentedOnes ties the two
// together.
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kYellow{255, 255, 0};

using support::bar_define;
using support::corners;
using support::esc;
using support::text;
using support::text_at;

// Cuts a command short for the fault cases. The count must not exceed the size, or the range would
// run past the end.
Bytes first_bytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Each payload is one call of execute. Colours, font, windows and bars set by one payload stay in
// the renderer for the next, so the order of the list matters.
void run(DisplayRenderer& renderer, const std::vector<Bytes>& payloads) {
  for (const Bytes& payload : payloads) {
    renderer.execute(payload);
  }
}

// Scans y outside and x inside, so the result is in the same row by row order as rectangle() and
// can be compared with it directly.
Pixels pixels_where(const Framebuffer& picture, Rgb colour) {
  Pixels found;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.at(x, y) == colour) {
        found.emplace_back(x, y);
      }
    }
  }
  return found;
}

// The counterpart of pixels_where, in the same order. Asked for everything not black, it also
// finds stray pixels in colours a test did not expect.
Pixels pixels_not(const Framebuffer& picture, Rgb colour) {
  Pixels found;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.at(x, y) != colour) {
        found.emplace_back(x, y);
      }
    }
  }
  return found;
}

// Both corners belong to the rectangle: rectangle(10, 20, 30, 20) is one row of 21 pixels. The
// corners must be given as top left and bottom right; the other way round the result is empty.
Pixels rectangle(int x1, int y1, int x2, int y2) {
  Pixels pixels;
  for (int y = y1; y <= y2; ++y) {
    for (int x = x1; x <= x2; ++x) {
      pixels.emplace_back(x, y);
    }
  }
  return pixels;
}

// Brings hand-made pixel lists into the order of pixels_where: by y, then by x. Duplicates go as
// well, since overlapping shapes list a pixel twice while a scan finds it once.
Pixels sorted(Pixels pixels) {
  std::sort(pixels.begin(), pixels.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  // std::unique only drops equal neighbours, so the sort has to come first.
  pixels.erase(std::unique(pixels.begin(), pixels.end()), pixels.end());
  return pixels;
}

// Limits are inclusive. An empty list passes, so a test that also needs ink to be there has to
// check that separately.
bool all_inside(const Pixels& pixels, int x1, int y1, int x2, int y2) {
  return std::all_of(pixels.begin(), pixels.end(), [&](const auto& p) {
    return p.first >= x1 && p.first <= x2 && p.second >= y1 && p.second <= y2;
  });
}

// ---------------------------------------------------------------------------------------------
// Lines, outlines, fills and clears

struct LineCase {
  const char* name;
  // The point reaches right and down from each position on the line: a point 3 wide on a line from
  // x 300 to 320 covers x 300 to 322.
  int point_width;
  int point_height;
  int x1, y1, x2, y2;
  Pixels expected;
};

// GoogleTest finds this overload through the argument's type and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineLandsOnItsPixels : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineLandsOnItsPixels, AndOnNoOthers) {
  const LineCase& c = GetParam();
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {3, 1}), esc("GZ", {c.point_width, c.point_height}),
                 corners("GD", c.x1, c.y1, c.x2, c.y2)});
  // The two checks work together: the first demands full red on exactly the expected pixels, the
  // second rules out any other colour elsewhere, such as blended edges.
  EXPECT_EQ(pixels_where(renderer.canvas(), kRed), sorted(c.expected));
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), sorted(c.expected));
}

// A step_y of -1 makes the line rise: diagonal(0, 9, 10, -1) runs from (0, 9) to (9, 0). Its
// pixels then come bottom row first, which is why the test sorts the expected list.
Pixels diagonal(int x, int y, int length, int step_y) {
  Pixels pixels;
  for (int i = 0; i < length; ++i) {
    pixels.emplace_back(x + i, y + i * step_y);
  }
  return pixels;
}

Pixels shallow_line() {
  // From (0, 0) to (6, 2): the pixels nearest to y = x / 3.
  return {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}};
}

// A two by two block at each of the four points from (10, 10) to (13, 13). Neighbouring blocks
// share one pixel, so the 16 entries are 13 different pixels once sorted() has removed the
// repeats.
Pixels thick_diagonal() {
  Pixels pixels;
  for (int i = 0; i <= 3; ++i) {
    for (const auto& p : rectangle(10 + i, 10 + i, 11 + i, 11 + i)) {
      pixels.push_back(p);
    }
  }
  return pixels;
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores. The clipped line must end at x 479, the last column, and the line off the screen
// must leave nothing, not a remainder at the edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineLandsOnItsPixels,
    ::testing::Values(
        LineCase{"Horizontal", 1, 1, 10, 20, 30, 20, rectangle(10, 20, 30, 20)},
        LineCase{"HorizontalDrawnBackwards", 1, 1, 30, 20, 10, 20, rectangle(10, 20, 30, 20)},
        LineCase{"VerticalWithPointTwoByTwo", 2, 2, 300, 86, 300, 90, rectangle(300, 86, 301, 91)},
        LineCase{"HorizontalWithWidePoint", 3, 1, 300, 86, 320, 86, rectangle(300, 86, 322, 86)},
        LineCase{"Diagonal", 1, 1, 5, 5, 9, 9, diagonal(5, 5, 5, 1)},
        LineCase{"RisingDiagonal", 1, 1, 0, 9, 9, 0, diagonal(0, 9, 10, -1)},
        LineCase{"Shallow", 1, 1, 0, 0, 6, 2, shallow_line()},
        LineCase{"DiagonalWithPointTwoByTwo", 2, 2, 10, 10, 13, 13, thick_diagonal()},
        LineCase{"ClippedAtTheScreensCorner", 1, 1, 470, 265, 600, 265, rectangle(470, 265, 479, 265)},
        LineCase{"EntirelyOffTheScreen", 1, 1, 500, 300, 700, 400, Pixels{}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DisplayRenderer, RectangleOutlineWithPointTwoCoversTheScreensEdgeFrom0To478By270) {
  DisplayRenderer renderer;
  // With a two by two point, the far sides at x 478 and y 270 also cover 479 and 271, the last
  // column and row. The outline thus touches all four edges of the screen without being clipped.
  run(renderer, {esc("GZ", {2, 2}), esc("FG", {3, 1}), corners("GR", 0, 0, 478, 270)});
  Pixels edge;
  for (const auto& p : rectangle(0, 0, 479, 271)) {
    if (p.first <= 1 || p.first >= 478 || p.second <= 1 || p.second >= 270) {
      edge.push_back(p);
    }
  }
  EXPECT_EQ(pixels_where(renderer.canvas(), kRed), edge);
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), edge);
}

TEST(DisplayRenderer, RectangleOutlineLeavesItsInsideAlone) {
  // No point size is set here, so this also checks that a new renderer draws with a point of one
  // by one.
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {4, 1}), corners("GR", 20, 15, 10, 10)});  // corners in any order
  Pixels outline;
  for (const auto& p : rectangle(10, 10, 20, 15)) {
    if (p.first == 10 || p.first == 20 || p.second == 10 || p.second == 15) {
      outline.push_back(p);
    }
  }
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), outline);
  EXPECT_EQ(pixels_where(renderer.canvas(), kGreen), outline);
}

TEST(DisplayRenderer, FillUsesTheGraphicsColourAndClearGoesBackToBlack) {
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {7, 1}), corners("RS", 40, 30, 10, 20)});
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), rectangle(10, 20, 40, 30));
  EXPECT_EQ(pixels_where(renderer.canvas(), kYellow), rectangle(10, 20, 40, 30));

  // The cleared area includes its corners and lies one pixel inside the filled one, so exactly a
  // ring of one pixel has to remain.
  renderer.execute(corners("RL", 11, 21, 39, 29));
  Pixels ring;
  for (const auto& p : rectangle(10, 20, 40, 30)) {
    if (p.first == 10 || p.first == 40 || p.second == 20 || p.second == 30) {
      ring.push_back(p);
    }
  }
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), ring);

  // The single byte 0x0C clears the whole screen, without an escape sequence.
  renderer.execute(Bytes{0x0C});
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), Pixels{});
}

TEST(DisplayRenderer, FillReachingBeyondTheScreenIsClipped) {
  // 0xFFFF is the largest coordinate two bytes can carry. Read as a signed number it would be -1,
  // and the fill would run left and up from (470, 260) instead of to the bottom right corner.
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {8, 1}), corners("RS", 470, 260, 0xFFFF, 0xFFFF)});
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), rectangle(470, 260, 479, 271));
}

TEST(DisplayRenderer, DrawingInColourZeroLeavesThePictureAlone) {
  // Entry 0 is transparent, not black. The white square is drawn first so that painting black
  // would show as well: over an empty screen it would go unnoticed.
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {8, 1}), corners("RS", 0, 0, 9, 9), esc("FG", {0, 1}),
                 corners("RS", 0, 0, 479, 271), corners("GD", 0, 5, 479, 5)});
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), rectangle(0, 0, 9, 9));
}

// ---------------------------------------------------------------------------------------------
// Terminal text

TEST(DisplayRenderer, TerminalTextLandsInItsCellInsideTheWindow) {
  DisplayRenderer renderer;
  // Window 2 at column 44, row 7; cursor at its column 1, row 3: the screen cell of
  // column 44, row 9, whose top left pixel is (344, 64).
  run(renderer, {esc("TW2", {44, 7, 9, 8}), esc("TC0"), esc("TP", {1, 3}), text("A")});
  // picture() includes the cursor, canvas() does not. The cursor is switched off above so that its
  // underline is not taken for part of the letter.
  const Pixels lit = pixels_not(renderer.picture(), kBlack);
  EXPECT_FALSE(lit.empty());
  // Columns and rows count from 1, in the window as on the screen, and a cell is 8 by 8 pixels:
  // column 44 + 1 - 1 = 44 starts at x 43 * 8 = 344, row 7 + 3 - 1 = 9 at y 8 * 8 = 64.
  EXPECT_TRUE(all_inside(lit, 344, 64, 351, 71));
  // White on black, anti-aliased: only greys, the brightest of them close to white.
  int brightest = 0;
  for (const auto& [x, y] : lit) {
    const Rgb pixel = renderer.picture().at(x, y);
    EXPECT_TRUE(pixel.r == pixel.g && pixel.g == pixel.b) << x << "," << y;
    brightest = std::max<int>(brightest, pixel.r);
  }
  EXPECT_GT(brightest, 200);
}

TEST(DisplayRenderer, TerminalTextAdvancesAndWrapsAtTheWindowsWidth) {
  DisplayRenderer renderer;
  run(renderer, {esc("TW1", {3, 2, 3, 4}), esc("TC0"), text("ABCD")});
  // A, B, C in cells at columns 3 to 5 of row 2 (pixels x 16..39, y 8..15); D wraps to
  // column 3 of row 3 (x 16..23, y 16..23).
  for (int cell = 0; cell < 3; ++cell) {
    // Column 3 starts at x (3 - 1) * 8 = 16, so the three cells start at 16, 24 and 32.
    const int x = 16 + cell * 8;
    const Pixels lit = pixels_not(renderer.canvas(), kBlack);
    EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [&](const auto& p) {
      return p.first >= x && p.first < x + 8 && p.second >= 8 && p.second < 16;
    })) << "cell " << cell;
  }
  const Pixels lit = pixels_not(renderer.canvas(), kBlack);
  EXPECT_TRUE(all_inside(lit, 16, 8, 39, 23));
  EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [](const auto& p) {
    return p.first < 24 && p.second >= 16;
  }));
  // Catches a wrap that comes too early: if C had already moved to the next row, D would stand at
  // x 24 to 31 there.
  EXPECT_FALSE(std::any_of(lit.begin(), lit.end(), [](const auto& p) {
    return p.first >= 24 && p.second >= 16;
  }));
}

TEST(DisplayRenderer, TerminalCharacterReplacesWhatWasInItsCell) {
  // The red fill covers exactly the first two cells. A space has no ink, so the red can only
  // vanish if a character paints the background of its whole cell.
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {3, 1}), corners("RS", 0, 0, 15, 7), esc("TC0"), text("  ")});
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), Pixels{});
}

TEST(DisplayRenderer, TerminalTextBeyondTheWindowsLastRowScrollsTheWindowUp) {
  DisplayRenderer renderer;
  run(renderer, {esc("TW1", {1, 1, 2, 2}), esc("TC0"), text("AB"), text("CD"), text("EF")});
  // Rows now hold "CD" and "EF"; the first cell shows C, not A.
  DisplayRenderer expected;
  run(expected, {esc("TW1", {1, 1, 2, 2}), esc("TC0"), text("CDEF")});
  // The other renderer has no scrolling to do for its four characters. Comparing whole canvases
  // also shows that nothing of the old rows is left behind.
  EXPECT_EQ(renderer.canvas(), expected.canvas());
}

TEST(DisplayRenderer, CursorIsAnUnderlineInItsCellUntilItIsSwitchedOff) {
  DisplayRenderer renderer;
  // Nothing switches the cursor on first: a new renderer already shows it. Column 3, row 2 is the
  // cell x 16 to 23, y 8 to 15, and the underline is its lowest row.
  renderer.execute(esc("TP", {3, 2}));
  EXPECT_EQ(pixels_not(renderer.picture(), kBlack), rectangle(16, 15, 23, 15));
  EXPECT_EQ(pixels_not(renderer.canvas(), kBlack), Pixels{});
  renderer.execute(esc("TC0"));
  EXPECT_EQ(pixels_not(renderer.picture(), kBlack), Pixels{});
  // Switching the cursor on again brings it back at the position it had, with no new TP command.
  renderer.execute(esc("TC1"));
  EXPECT_EQ(pixels_not(renderer.picture(), kBlack), rectangle(16, 15, 23, 15));
}

// ---------------------------------------------------------------------------------------------
// Bar graphs: a 102 x 102 rectangle at (100, 100) whose inside, x and y 101 to 200, is 100
// pixels long either way. Frame white (8), filled part green (4), rest blue (2).

struct BarCase {
  // The letter gives the way the bar grows: R from the left edge to the right, L from the right
  // edge to the left, O from the bottom up, U from the top down.
  char direction;
  int value;
  Pixels filled;
};

void PrintTo(const BarCase& c, std::ostream* out) { *out << c.direction << " at " << c.value; }

class BarAtValue : public ::testing::TestWithParam<BarCase> {};

// Divides the bar's rectangle into frame, filled part and rest, and demands that each has exactly
// its colour. With the range 0 to 100 over 100 inner pixels, one unit of value is one pixel of
// length.
TEST_P(BarAtValue, FillsItsShareOfTheInsideFromItsStartSide) {
  const BarCase& c = GetParam();
  DisplayRenderer renderer;
  run(renderer, {esc("BM", {0}), esc("FB", {4, 2, 8}), bar_define(c.direction, 1, 100, 100, 201, 201, 0, 100),
                 esc("BA", {1, c.value})});
  const Framebuffer& picture = renderer.canvas();
  const Pixels all = rectangle(100, 100, 201, 201);
  Pixels frame;
  Pixels empty;
  // The binary search below relies on this order, so its comparison has to stay the same as the
  // one in sorted().
  const Pixels filled = sorted(c.filled);
  for (const auto& p : all) {
    if (p.first == 100 || p.first == 201 || p.second == 100 || p.second == 201) {
      frame.push_back(p);
    } else if (!std::binary_search(filled.begin(), filled.end(), p, [](const auto& a, const auto& b) {
                 return a.second != b.second ? a.second < b.second : a.first < b.first;
               })) {
      empty.push_back(p);
    }
  }
  EXPECT_EQ(pixels_where(picture, kWhite), frame);
  EXPECT_EQ(pixels_where(picture, kGreen), filled);
  EXPECT_EQ(pixels_where(picture, kBlue), empty);
  // Closes the remaining gap: nothing is drawn outside the bar's rectangle.
  EXPECT_EQ(pixels_not(picture, kBlack), all);
}

// The inside runs from 101 to 200. O at 50 therefore fills the rows 200 - 50 + 1 = 151 to 200, and
// L at 25 the columns 176 to 200. The value 230 lies beyond the range and fills no more than 100
// does.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarAtValue,
    ::testing::Values(BarCase{'R', 0, {}}, BarCase{'R', 50, rectangle(101, 101, 150, 200)},
                      BarCase{'R', 100, rectangle(101, 101, 200, 200)},
                      BarCase{'R', 230, rectangle(101, 101, 200, 200)},  // clamped to the end
                      BarCase{'O', 0, {}}, BarCase{'O', 50, rectangle(101, 151, 200, 200)},
                      BarCase{'O', 100, rectangle(101, 101, 200, 200)},
                      BarCase{'L', 25, rectangle(176, 101, 200, 200)},
                      BarCase{'U', 25, rectangle(101, 101, 200, 125)}),
    [](const auto& test) {
      // The letter is made a string first: adding a char to a literal would move a pointer instead
      // of joining text.
      return std::string(1, test.param.direction) + "At" + std::to_string(test.param.value);
    });

TEST(DisplayRenderer, BarValueBelowTheRangeIsClampedToItsStart) {
  DisplayRenderer renderer;
  run(renderer, {esc("FB", {4, 2, 8}), bar_define('R', 3, 100, 100, 201, 120, 20, 120),
                 esc("BA", {3, 5})});
  EXPECT_EQ(pixels_where(renderer.canvas(), kGreen), Pixels{});
  renderer.execute(esc("BA", {3, 70}));  // half way from 20 to 120
  // (70 - 20) / (120 - 20) is one half, and half of the 100 inner pixels are the columns 101 to
  // 150.
  EXPECT_EQ(pixels_where(renderer.canvas(), kGreen), rectangle(101, 101, 150, 119));
}

TEST(DisplayRenderer, BarKeepsTheColoursOfItsDefinitionWhenLaterColoursChange) {
  DisplayRenderer renderer;
  // Both the colours and the fill pattern are changed between the definition and the value. The
  // bar must take neither: red would show the new colours, and gaps in the green would show the
  // new pattern.
  run(renderer, {esc("FB", {4, 2, 8}), bar_define('R', 5, 100, 100, 201, 120, 0, 100),
                 esc("FB", {3, 7, 5}), esc("BM", {12}), esc("BA", {5, 100})});
  EXPECT_EQ(pixels_where(renderer.canvas(), kGreen), rectangle(101, 101, 200, 119));
  EXPECT_EQ(pixels_where(renderer.canvas(), kRed), Pixels{});
}

TEST(DisplayRenderer, PatternedBarFillsWithItsForegroundCrossedByItsBackground) {
  DisplayRenderer renderer;
  run(renderer, {esc("BM", {12}), esc("FB", {4, 2, 8}), bar_define('O', 14, 290, 90, 330, 225, 0, 100),
                 esc("BA", {14, 100})});
  // The inside is 39 by 134 pixels, 5226 in all.
  const Pixels inside = rectangle(291, 91, 329, 224);
  const Pixels green = pixels_where(renderer.canvas(), kGreen);
  const Pixels blue = pixels_where(renderer.canvas(), kBlue);
  // Every inner pixel is either green or blue. The exact pattern is left open; the test only asks
  // that green covers more than twice as much as blue and that there is some blue.
  EXPECT_EQ(green.size() + blue.size(), inside.size());
  EXPECT_TRUE(all_inside(green, 291, 91, 329, 224));
  EXPECT_TRUE(all_inside(blue, 291, 91, 329, 224));
  EXPECT_GT(green.size(), 2 * blue.size());
  EXPECT_FALSE(blue.empty());
}

TEST(DisplayRenderer, BarIsDrawnEmptyWhenItIsDefined) {
  DisplayRenderer renderer;
  run(renderer, {esc("FB", {4, 1, 8}), bar_define('R', 13, 17, 210, 250, 225, 0, 100)});
  const Pixels white = pixels_where(renderer.canvas(), kWhite);
  // The frame spans x 17 to 250 and y 210 to 225, that is 234 by 16 pixels: two full rows and two
  // columns of the 14 rows between them, 496 pixels. No value has been sent, so the definition
  // alone must draw it.
  EXPECT_EQ(white.size(), 2U * 234U + 2U * 14U);
  EXPECT_EQ(pixels_where(renderer.canvas(), kGreen), Pixels{});
}

// ---------------------------------------------------------------------------------------------
// Palette

TEST(DisplayRenderer, PaletteRedefinitionChangesWhatIsDrawnAfterIt) {
  DisplayRenderer renderer;
  // The colour is looked up when something is drawn. Entry 3 changes without a new FG command, yet
  // the second row already has the new colour, while the first row keeps the red it was drawn in.
  run(renderer, {esc("FG", {3, 1}), corners("RS", 0, 0, 9, 0), esc("FP", {3, 10, 20, 200}),
                 corners("RS", 0, 1, 9, 1), esc("FP", {17, 255, 51, 51}), esc("FG", {17, 1}),
                 corners("RS", 0, 2, 9, 2)});
  EXPECT_EQ(pixels_where(renderer.canvas(), kRed), rectangle(0, 0, 9, 0));
  EXPECT_EQ(pixels_where(renderer.canvas(), (Rgb{10, 20, 200})), rectangle(0, 1, 9, 1));
  EXPECT_EQ(pixels_where(renderer.canvas(), (Rgb{255, 51, 51})), rectangle(0, 2, 9, 2));
}

TEST(DisplayRenderer, ModuleColoursAreTheDocumentedOnes) {
  // Read from a new renderer, before any FP command could have changed an entry.
  DisplayRenderer renderer;
  const std::vector<std::pair<int, Rgb>> colours{{1, kBlack}, {2, kBlue}, {3, kRed}, {4, kGreen},
                                                 {7, kYellow}, {8, kWhite}};
  for (const auto& [entry, rgb] : colours) {
    EXPECT_EQ(renderer.palette(static_cast<std::uint8_t>(entry)), rgb) << "entry " << entry;
  }
}

// ---------------------------------------------------------------------------------------------
// Positioned text

TEST(DisplayRenderer, TextInFont6StaysInsideItsBoxOfEightBySixteenCells) {
  DisplayRenderer renderer;
  // The second FZ parameter is the background, here 0 for transparent, so whatever is lit is ink.
  run(renderer, {esc("FZ", {3, 0}), esc("ZF", {6}), text_at(10, 10, "TACHO")});
  const Pixels lit = pixels_not(renderer.canvas(), kBlack);
  ASSERT_FALSE(lit.empty());
  // Five cells of 8 pixels from x 10 take up x 10 to 49, and 16 rows from y 10 end at 25. The
  // limit of 50 leaves the ink one column of room on the right.
  EXPECT_TRUE(all_inside(lit, 10, 10, 10 + 5 * 8, 25));
  // The five letters spread over the box: ink near its left and its right end.
  EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [](const auto& p) { return p.first < 14; }));
  EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [](const auto& p) { return p.first >= 44; }));
  // At least one pixel must have the full text colour, not just a blend with the ground.
  EXPECT_FALSE(pixels_where(renderer.canvas(), kRed).empty());
}

TEST(DisplayRenderer, TextBackgroundFillsTheBoxUnlessItIsTransparent) {
  // The ground is green so that three outcomes can be told apart: blue for an opaque box, green
  // for untouched ground, anything else for ink.
  DisplayRenderer renderer;
  run(renderer, {esc("FG", {4, 1}), corners("RS", 0, 0, 479, 271), esc("ZF", {6}),
                 esc("FZ", {8, 2}), text_at(100, 100, "AB"), esc("FZ", {8, 0}),
                 text_at(200, 100, "AB")});
  // The opaque text's box is blue wherever its glyphs leave it; the transparent one's
  // surroundings stay green.
  EXPECT_EQ(renderer.canvas().at(100, 100), kBlue);
  EXPECT_EQ(renderer.canvas().at(115, 115), kBlue);
  // Two cells of 8 pixels end at x 115, so x 116 is the first column beside the opaque box.
  EXPECT_EQ(renderer.canvas().at(116, 100), kGreen);
  EXPECT_EQ(renderer.canvas().at(200, 100), kGreen);
  const Pixels changed = pixels_not(renderer.canvas(), kGreen);
  EXPECT_TRUE(all_inside(changed, 100, 100, 216, 115));
  // Makes sure that the transparent text drew something; otherwise its green corner would prove
  // nothing.
  EXPECT_TRUE(std::any_of(changed.begin(), changed.end(), [](const auto& p) { return p.first >= 200; }));
}

// A value redrawn every 100 ms must not smear: text on a transparent background drawn again at
// the same place gives exactly the pixels of drawing it once, however often, on any ground.
TEST(DisplayRenderer, TextDrawnAgainAtTheSamePlaceOnATransparentBackgroundGivesThePixelsOfDrawingItOnce) {
  struct Case {
    const char* what;
    // The grounds differ because an edge pixel is a blend of text colour and ground; the third has
    // its text on an area that was filled and then cleared.
    std::vector<Bytes> ground;  // drawn first
    int font, colour, x, y;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"large red digits on black", {}, 8, 3, 17, 90, "57"},
      {"white label on green", {esc("FG", {4, 1}), corners("RS", 0, 0, 479, 271)}, 6, 8, 422, 180, "M"},
      {"red unit half on a cleared area", {esc("FG", {7, 1}), corners("RS", 150, 150, 300, 200),
                                           corners("RL", 185, 85, 265, 195)}, 6, 3, 177, 165, " km/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Bytes> setup = {esc("ZF", {c.font}), esc("FZ", {c.colour, 0})};
    DisplayRenderer once;
    run(once, c.ground);
    run(once, setup);
    run(once, {text_at(c.x, c.y, c.text)});
    DisplayRenderer often;
    run(often, c.ground);
    run(often, setup);
    // Blending an edge pixel onto its own result brings it nearer to the text colour each time: a
    // half covered white pixel on black goes from about 128 to 191 to 223. Five rounds would make
    // such a thickening plain.
    for (int i = 0; i < 5; ++i) run(often, {text_at(c.x, c.y, c.text)});
    // The corner pixel lies outside the text and stands for the ground. A canvas wholly in that
    // colour would mean that nothing was drawn, and two equal empty canvases prove nothing.
    ASSERT_FALSE(pixels_not(once.canvas(), often.canvas().at(0, 0)).empty());
    EXPECT_TRUE(once.canvas() == often.canvas());
    // A different text or colour over it still draws over what is there.
    run(often, {esc("FZ", {2, 0}), text_at(c.x, c.y, c.text)});
    // Place and text are the same here and only the colour differs, so a renderer that left out a
    // repeated text by place and string alone would fail.
    EXPECT_FALSE(once.canvas() == often.canvas());
  }
}

// A value redrawn after something else was drawn over part of it must show on what is there
// now: drawn, covered in part, drawn again, it looks as if it had been drawn once onto the
// covered ground.
TEST(DisplayRenderer, TextDrawnAgainAfterItWasPartlyDrawnOverShowsOnWhatIsThereNow) {
  struct Case {
    const char* what;
    std::vector<Bytes> over;  // drawn between the two
  };
  const std::vector<Case> cases = {
      {"a cleared strip through the digits", {corners("RL", 20, 100, 60, 104)}},
      {"a filled corner of the last digit", {esc("FG", {4, 1}), corners("RS", 70, 120, 120, 200)}},
      {"a single cleared pixel", {corners("RL", 40, 110, 40, 110)}},
      {"a bar over the first digit", {esc("FB", {2, 1, 8}), bar_define('R', 1, 10, 95, 40, 130, 0, 100), esc("BA", {1, 60})}},
      {"the whole screen cleared", {Bytes{0x0C}}},
  };
  // The value brings its own font and colours, so it can be sent again after any of the covering
  // commands and still be drawn alike.
  const std::vector<Bytes> value = {esc("ZF", {8}), esc("FZ", {3, 0}), text_at(17, 90, "88")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayRenderer again;
    run(again, value);
    // A copy, since the covering commands change the renderer's own canvas.
    const Framebuffer first = again.canvas();
    run(again, c.over);
    ASSERT_FALSE(again.canvas() == first) << "the case draws nothing over the value";
    // The redraw meets two kinds of pixel. Where the first digits still stand it must not blend a
    // second time, or their edges would thicken; where something was drawn over them it must blend
    // onto the new ground. Comparing with a single drawing on the covered ground catches a mistake
    // in either.
    run(again, value);
    DisplayRenderer once;
    run(once, c.over);
    run(once, value);
    EXPECT_TRUE(once.canvas() == again.canvas());
  }
}

TEST(DisplayRenderer, LargeDigitsFillTheDigitAreasAndTheOnesDigitSitsAlikeForOneAndTwoDigits) {
  DisplayRenderer two_digits;
  run(two_digits, {esc("FZ", {3, 0}), esc("ZF", {8}), text_at(17, 90, "55")});
  DisplayRenderer one_digit;
  // The two starts are 80 pixels apart, so the ones digits can only coincide if a digit advances
  // 80 pixels further than a space does.
  run(one_digit, {esc("FZ", {3, 0}), esc("ZF", {8}), text_at(97, 90, " 5")});

  const Pixels two = pixels_not(two_digits.canvas(), kBlack);
  const Pixels one = pixels_not(one_digit.canvas(), kBlack);
  // All ink inside the two areas: tens x 17..95, ones x 95..185, y 85..195.
  EXPECT_TRUE(all_inside(two, 17, 85, 185, 195));
  EXPECT_TRUE(all_inside(one, 95, 85, 185, 195));
  // The tens digit stays in the tens area and the ones digit in the ones area.
  Pixels two_ones;
  std::copy_if(two.begin(), two.end(), std::back_inserter(two_ones),
               [](const auto& p) { return p.first >= 95; });
  // copy_if keeps the row by row order, so both lists can be compared as they are. They must agree
  // pixel for pixel.
  EXPECT_EQ(two_ones, one);
  EXPECT_TRUE(std::any_of(two.begin(), two.end(), [](const auto& p) { return p.first < 95; }));
  // About 100 pixels high.
  const auto [low, high] = std::minmax_element(one.begin(), one.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  // A difference of 90 means that the ink spans at least 91 rows.
  EXPECT_GE(high->second - low->second, 90);
}

// ---------------------------------------------------------------------------------------------
// Brightness

TEST(DisplayRenderer, BrightnessScalesThePictureAndALaterChangeAppliesToEverything) {
  DisplayRenderer renderer;
  // Half of 255 is 127.5, which has to come out as 128. Only picture() is dimmed; canvas() keeps
  // the full colour.
  run(renderer, {esc("TC0"), esc("FG", {8, 1}), corners("RS", 0, 0, 9, 9), esc("YH", {50})});
  EXPECT_EQ(renderer.picture().at(5, 5), (Rgb{128, 128, 128}));
  EXPECT_EQ(renderer.canvas().at(5, 5), kWhite);
  run(renderer, {esc("FG", {3, 1}), corners("RS", 20, 0, 29, 9)});
  EXPECT_EQ(renderer.picture().at(25, 5), (Rgb{128, 0, 0}));
  // Even at zero the canvas is kept, so full brightness brings everything back with nothing drawn
  // again. The final comparison with canvas() also needs the cursor switched off, as it is at the
  // start.
  renderer.execute(esc("YH", {0}));
  EXPECT_EQ(pixels_not(renderer.picture(), kBlack), Pixels{});
  renderer.execute(esc("YH", {100}));
  EXPECT_EQ(renderer.picture(), renderer.canvas());
}

// ---------------------------------------------------------------------------------------------
// Faulty input

struct FaultCase {
  const char* name;
  Bytes payload;
  // Counts commands whose letters, window number, direction or state the renderer does not know.
  std::uint64_t unknown;
  // Counts commands that are known but cut short, or whose values are out of range or refer to
  // something not defined.
  std::uint64_t malformed;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultyCommand : public ::testing::TestWithParam<FaultCase> {};

// The setup consists of good commands only, so both counters belong to the payload under test. The
// cursor is off, which leaves only drawing to change the picture.
TEST_P(FaultyCommand, IsCountedAndLeavesThePictureAndTheGraphicsColoursAlone) {
  const FaultCase& c = GetParam();
  DisplayRenderer renderer;
  run(renderer, {esc("TC0"), esc("FG", {4, 1}), corners("RS", 50, 50, 60, 60),
                 esc("FB", {4, 1, 8}), bar_define('R', 1, 100, 100, 201, 120, 0, 100)});
  const Framebuffer before = renderer.picture();

  renderer.execute(c.payload);
  EXPECT_EQ(renderer.unknown_commands(), c.unknown);
  EXPECT_EQ(renderer.malformed_commands(), c.malformed);
  EXPECT_EQ(renderer.picture(), before);

  // The module still works, with the colours it had.
  renderer.execute(corners("RS", 70, 70, 71, 71));
  // Green is entry 4 from the setup: the faulty command must not have replaced the graphics colour
  // on its way.
  EXPECT_EQ(renderer.canvas().at(70, 70), kGreen);
}

// The values sit close to the limits: a bar number may be 1 to 32, so 0 and 33 are refused. Bar 2
// is undefined because the test defines only bar 1. The cut RL command keeps 9 of its 11 bytes,
// losing the last coordinate, and must clear nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultyCommand,
    ::testing::Values(
        FaultCase{"UnknownLetters", esc("QQ", {1, 2, 3}), 1, 0},
        FaultCase{"UnknownWindowNumber", esc("TW3", {1, 1, 5, 5}), 1, 0},
        FaultCase{"UnknownBarDirection", corners("BX", 0, 0, 479, 271), 1, 0},
        FaultCase{"UnknownCursorState", esc("TC2"), 1, 0},
        FaultCase{"LoneEsc", esc(""), 0, 1},
        FaultCase{"CutInsideTheLetters", esc("G"), 0, 1},
        FaultCase{"CutInsideTheCoordinates", first_bytes(corners("RL", 0, 0, 479, 271), 9), 0, 1},
        FaultCase{"CutBarDefinition", Bytes{0x1B, 'B', 'R', 1, 0}, 0, 1},
        FaultCase{"TextWithoutItsNul", Bytes{0x1B, 'Z', 'L', 10, 0, 10, 0, 'A', 'B'}, 0, 1},
        FaultCase{"TextWithoutCoordinates", Bytes{0x1B, 'Z', 'L', 10, 0}, 0, 1},
        FaultCase{"ValueForAnUndefinedBar", esc("BA", {2, 50}), 0, 1},
        FaultCase{"BarNumberAbove32", bar_define('R', 33, 0, 0, 479, 271, 0, 100), 0, 1},
        FaultCase{"BarNumberZero", esc("BA", {0, 50}), 0, 1},
        FaultCase{"FontWithoutAFace", esc("ZF", {99}), 0, 1},
        FaultCase{"PointSizeZero", esc("GZ", {0, 2}), 0, 1},
        FaultCase{"EmptyWindow", esc("TW1", {1, 1, 0, 5}), 0, 1},
        FaultCase{"TransparentEntryRedefined", esc("FP", {0, 255, 255, 255}), 0, 1},
        FaultCase{"UnknownAfterGoodSettings", [] {
                    // The bytes behind the unknown letters would clear the screen and print an A
                    // if they were run as commands. The length of an unknown command cannot be
                    // known, so they have to be dropped with it. The settings before it draw
                    // nothing, so the picture must stay as it was.
                    Bytes b = esc("FZ", {3, 0});
                    const Bytes unknown = esc("XY", {0x0C, 'A'});
                    b.insert(b.end(), unknown.begin(), unknown.end());
                    return b;
                  }(),
                  1, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DisplayRenderer, SeveralCommandsInOnePayloadRunInOrder) {
  DisplayRenderer one_by_one;
  const std::vector<Bytes> commands{esc("FG", {7, 1}), corners("RS", 0, 0, 20, 20),
                                    corners("RL", 5, 5, 10, 10), esc("TP", {4, 1}), text("x")};
  run(one_by_one, commands);
  DisplayRenderer together;
  // Nothing separates the commands in the joined payload: the renderer has to find the end of each
  // from its own parameters.
  Bytes joined;
  for (const Bytes& c : commands) {
    joined.insert(joined.end(), c.begin(), c.end());
  }
  together.execute(joined);
  // picture() is compared, not canvas(), so the cursor's final position has to agree too.
  EXPECT_EQ(together.picture(), one_by_one.picture());
  EXPECT_EQ(together.executed_commands(), 5U);
}

// Random payloads built from command letters, parameter-like bytes and noise: every payload
// is accounted for, and nothing reads outside it (checked by the sanitizer build).
TEST(DisplayRenderer, RandomPayloadsAreAllAccountedForWithoutHarm) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // can be repeated.
  std::mt19937 random(20240611U);
  // A hex escape takes in every hex digit that follows it. The 0x1B must therefore not be followed
  // directly by a digit or a letter from A to F.
  const std::string alphabet = "TCPWZFGBRSLDMAOYHQ0123\x1B\x0C";
  // One renderer serves all the rounds, so windows, bars and colours left by one payload are the
  // state the next one meets.
  DisplayRenderer renderer;
  for (int round = 0; round < 20000; ++round) {
    // 1 to 40 bytes, never none: the first byte can be overwritten below, and there is always
    // something to count.
    Bytes payload(1 + random() % 40);
    for (std::uint8_t& byte : payload) {
      // About a third of the bytes are arbitrary; the others come from the alphabet, so that real
      // commands turn up often enough.
      byte = random() % 3 == 0 ? static_cast<std::uint8_t>(random())
                               : static_cast<std::uint8_t>(alphabet[random() % alphabet.size()]);
    }
    // Half of the payloads are made to start with an escape, so that they go into command handling
    // at once.
    if (random() % 2 == 0) {
      payload[0] = 0x1B;
    }
    const auto before = renderer.executed_commands() + renderer.unknown_commands() +
                        renderer.malformed_commands();
    renderer.execute(payload);
    const auto after = renderer.executed_commands() + renderer.unknown_commands() +
                       renderer.malformed_commands();
    // At least one of the three counters has to rise; a payload that raised none would have been
    // dropped silently.
    ASSERT_GT(after, before) << "round " << round;
  }
  EXPECT_EQ(renderer.picture().width(), 480);
  EXPECT_EQ(renderer.picture().height(), 272);
}

// ---------------------------------------------------------------------------------------------
// PNG

TEST(PngWriter, PictureIsWrittenAndReadBackAs480By272) {
  DisplayRenderer renderer;
  // Anti-aliased text and a brightness of 70 give many shades between the full colours, so a loss
  // in any channel would show in the comparison.
  run(renderer, {esc("FG", {3, 1}), corners("GD", 0, 0, 479, 271), esc("FZ", {8, 0}), esc("ZF", {6}),
                 text_at(10, 10, "CELLS"), esc("YH", {70})});
  const std::string path = std::string(VELMORA_BINARY_DIR) + "/display_renderer_test_picture.png";
  ASSERT_TRUE(sim::write_png(renderer.picture(), path));
  const auto back = sim::read_png(path);
  // The lines below dereference the result, so the test must stop here if there is none.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width(), 480);
  EXPECT_EQ(back->height(), 272);
  EXPECT_EQ(*back, renderer.picture());
  std::remove(path.c_str());
}

TEST(PngWriter, MissingOrForeignFileReadsAsNothing) {
  const std::string path = std::string(VELMORA_BINARY_DIR) + "/display_renderer_test_not_a.png";
  EXPECT_FALSE(sim::read_png(path + ".missing").has_value());
  {
    // The block closes the stream, and so writes out its buffer, before read_png opens the file.
    std::ofstream file(path, std::ios::binary);
    file << "not a picture at all";
  }
  EXPECT_FALSE(sim::read_png(path).has_value());
  std::remove(path.c_str());
  // PNG does not allow a width or height of zero, so an empty picture has to be refused.
  EXPECT_FALSE(sim::write_png(sim::Framebuffer(0, 0), path));
}

}  // namespace
