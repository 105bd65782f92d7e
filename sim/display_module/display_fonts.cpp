#include "sim/display_module/display_fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#ifndef VELMORA_FONT_DIR
#define VELMORA_FONT_DIR "/usr/share/fonts/truetype/dejavu"
#endif

namespace sim {
namespace {

struct FontSetting {
  const char* file;
  int x_ppem;          // horizontal size in pixels per em
  int y_ppem;          // vertical size in pixels per em
  int ascent;          // baseline below the box top; 0: the face's rounded ascender
  int box_height;      // height of the text box; 0: the face's ascender minus descender
  int fixed_advance;   // every character takes this width, centred in it; 0: the glyph's own
  int space_advance;   // width of the space character; -1: as for any other character
  bool fit_box;        // glyphs reaching below the box are raised into it (cell fonts)
};

// Fonts 1 to 5 and 7 are not used by the pages; they give the other numbers a plausible look.
// Font 8 is a digit font: every character is 80 pixels wide and about 100 high, and the space
// has no width, so the ones digit of " 5" drawn at x 97 sits where the ones digit of "57"
// drawn at x 17 sits.
constexpr std::array<FontSetting, DisplayFonts::kLastFont + 1> kFonts{{
    {"DejaVuSansMono.ttf", 12, 8, 7, 8, 8, -1, true},  // 0: terminal cells
    {"DejaVuSansMono.ttf", 12, 8, 7, 8, 8, -1, true},  // 1: the cell font as positioned text
    {"DejaVuSans.ttf", 10, 10, 0, 0, 0, -1, false},
    {"DejaVuSans.ttf", 12, 12, 0, 0, 0, -1, false},
    {"DejaVuSans-Bold.ttf", 12, 12, 0, 0, 0, -1, false},
    {"DejaVuSans-Bold.ttf", 14, 14, 0, 0, 0, -1, false},
    {"DejaVuSansMono.ttf", 14, 14, 12, 16, 8, -1, false},  // 6: labels, 8 x 16 cells
    {"DejaVuSans-Bold.ttf", 24, 24, 0, 0, 0, -1, false},
    {"DejaVuSans.ttf", 126, 137, 100, 104, 80, 0, false},  // 8: large digits
}};

}  // namespace

struct DisplayFonts::Impl {
  struct Font {
    bool tried = false;
    FT_Face face = nullptr;
    FontMetrics metrics;
    std::array<std::optional<Glyph>, 256> glyphs;
  };

  FT_Library library = nullptr;
  std::array<Font, kLastFont + 1> fonts;

  Impl() {
    if (FT_Init_FreeType(&library) != 0) {
      library = nullptr;
    }
  }
  ~Impl() {
    for (Font& font : fonts) {
      if (font.face != nullptr) {
        FT_Done_Face(font.face);
      }
    }
    if (library != nullptr) {
      FT_Done_FreeType(library);
    }
  }

  Font* open(int number) {
    if (!is_font(number)) {
      return nullptr;
    }
    Font& font = fonts[static_cast<std::size_t>(number)];
    if (!font.tried) {
      font.tried = true;
      const FontSetting& setting = kFonts[static_cast<std::size_t>(number)];
      const std::string path = std::string(VELMORA_FONT_DIR) + "/" + setting.file;
      if (library != nullptr && FT_New_Face(library, path.c_str(), 0, &font.face) == 0) {
        if (FT_Set_Pixel_Sizes(font.face, static_cast<FT_UInt>(setting.x_ppem),
                               static_cast<FT_UInt>(setting.y_ppem)) != 0) {
          FT_Done_Face(font.face);
          font.face = nullptr;
        }
      } else {
        font.face = nullptr;
      }
      if (font.face != nullptr) {
        const FT_Size_Metrics& m = font.face->size->metrics;
        const int ascender = static_cast<int>((m.ascender + 63) / 64);
        const int descender = static_cast<int>((-m.descender + 63) / 64);
        font.metrics.ascent = setting.ascent != 0 ? setting.ascent : ascender;
        font.metrics.height = setting.box_height != 0 ? setting.box_height : ascender + descender;
      }
    }
    return font.face != nullptr ? &font : nullptr;
  }

  const Glyph* glyph(int number, std::uint8_t character) {
    Font* font = open(number);
    if (font == nullptr) {
      return nullptr;
    }
    std::optional<Glyph>& slot = font->glyphs[character];
    if (!slot) {
      slot = render(*font, kFonts[static_cast<std::size_t>(number)], character);
    }
    return &*slot;
  }

  static Glyph render(const Font& font, const FontSetting& setting, std::uint8_t character) {
    Glyph glyph;
    // Latin-1 bytes are Unicode code points 0 to 255.
    if (FT_Load_Char(font.face, character, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0) {
      const FT_GlyphSlot slot = font.face->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      glyph.advance = static_cast<int>((slot->advance.x + 32) / 64);
      // The renderer writes rows downwards (positive pitch); anything else is left empty.
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer != nullptr &&
          bitmap.pitch > 0) {
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.width = static_cast<int>(bitmap.width);
        glyph.height = static_cast<int>(bitmap.rows);
        glyph.coverage.resize(static_cast<std::size_t>(glyph.width) *
                              static_cast<std::size_t>(glyph.height));
        for (int row = 0; row < glyph.height; ++row) {
          std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch,
                      glyph.width,
                      glyph.coverage.begin() + static_cast<std::ptrdiff_t>(row) * glyph.width);
        }
      }
    }
    glyph.spans.resize(static_cast<std::size_t>(glyph.height));
    for (int row = 0; row < glyph.height; ++row) {
      const std::uint8_t* a = glyph.coverage.data() + static_cast<std::ptrdiff_t>(row) * glyph.width;
      Glyph::Span& span = glyph.spans[static_cast<std::size_t>(row)];
      for (int column = 0; column < glyph.width; ++column) {
        if (a[column] == 0) continue;
        if (span.first > span.last) span.first = column;
        span.last = column;
      }
    }
    if (setting.fixed_advance != 0) {
      glyph.left += (setting.fixed_advance - glyph.advance) / 2;
      glyph.advance = setting.fixed_advance;
    }
    if (setting.fit_box) {
      // An 8-pixel cell has no room for full descenders: the underscore, g, j, p, q and y
      // move up until they end on the cell's last row (never above its first).
      const int overflow = font.metrics.ascent - glyph.top + glyph.height - font.metrics.height;
      const int room = font.metrics.ascent - glyph.top;
      glyph.top += std::max(0, std::min(overflow, room));
    }
    if (character == ' ' && setting.space_advance >= 0) {
      glyph.advance = setting.space_advance;
    }
    return glyph;
  }
};

DisplayFonts::DisplayFonts() : impl_(std::make_unique<Impl>()) {}
DisplayFonts::~DisplayFonts() = default;

bool DisplayFonts::available(int number) { return impl_->open(number) != nullptr; }

FontMetrics DisplayFonts::metrics(int number) {
  const Impl::Font* font = impl_->open(number);
  return font != nullptr ? font->metrics : FontMetrics{};
}

const Glyph* DisplayFonts::glyph(int number, std::uint8_t character) {
  return impl_->glyph(number, character);
}

}  // namespace sim
