// The display module model's command decoder: reads a payload as a stream of commands and
// carries each out with the drawing primitives (display_drawing.cpp) and the terminal
// (display_terminal.cpp); and the picture as it is read out.
#include "sim/display_module/display_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sim {
namespace {

// Either byte ends a run of terminal text. Among a command's parameters both are plain data,
// because parameters are taken by length.
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kClear = 0x0C;

// The module's own colours 1 to 16; entries 17 to 255 start black until they are defined.
constexpr std::array<Rgb, 17> kDefaultPalette{{
    {0, 0, 0},        // 0: transparent wherever it is used
    {0, 0, 0},        // 1 black
    {0, 0, 255},      // 2 blue
    {255, 0, 0},      // 3 red
    {0, 255, 0},      // 4 green
    {255, 0, 255},    // 5 magenta
    {0, 255, 255},    // 6 cyan
    {255, 255, 0},    // 7 yellow
    {255, 255, 255},  // 8 white
    {64, 64, 64},     // 9 dark grey
    {255, 128, 0},    // 10 orange
    {170, 130, 255},  // 11 lilac
    {255, 140, 200},  // 12 pink
    {130, 170, 255},  // 13 light blue
    {140, 255, 140},  // 14 light green
    {255, 255, 160},  // 15 light yellow
    {192, 192, 192},  // 16 light grey
}};

// Commands that share an operation are told apart later by their letters: TC0 and TC1 by the digit
// at data[3], the bar directions by the letter at data[2].
enum class Op {
  TerminalCursor,  // TC0 / TC1
  TerminalPosition,
  TerminalWindow,  // TW1 / TW2
  TextColours,
  GraphicsColours,
  BarColours,
  DefinePalette,
  Rectangle,
  Line,
  PointSize,
  FillArea,
  ClearArea,
  TextAt,
  Font,
  BarDefine,  // B with a direction letter
  BarDesign,
  BarValue,
  Brightness,
};

// "FZ" with its two colour bytes has length 1 + 2 + 2 = 5. command() checks the size once against
// this length and then reads the parameters unchecked, so the length must cover every byte that
// the operation's case reads.
struct CommandEntry {
  const char* letters;
  std::size_t length;  // whole command with ESC; for the coordinate text the part before the text
  Op op;
};

// Longer letter sequences come before their prefixes ("BM" and "BA" before the bar
// definition's "B" + direction).
constexpr std::array<CommandEntry, 24> kCommands{{
    {"TC0", 4, Op::TerminalCursor},
    {"TC1", 4, Op::TerminalCursor},
    {"TP", 5, Op::TerminalPosition},
    {"TW1", 8, Op::TerminalWindow},
    {"TW2", 8, Op::TerminalWindow},
    {"FZ", 5, Op::TextColours},
    {"FG", 5, Op::GraphicsColours},
    {"FB", 6, Op::BarColours},
    {"FP", 7, Op::DefinePalette},
    {"GR", 11, Op::Rectangle},
    {"GD", 11, Op::Line},
    {"GZ", 5, Op::PointSize},
    {"RS", 11, Op::FillArea},
    {"RL", 11, Op::ClearArea},
    {"ZL", 7, Op::TextAt},
    {"ZF", 4, Op::Font},
    {"BM", 4, Op::BarDesign},
    {"BA", 5, Op::BarValue},
    {"BR", 15, Op::BarDefine},
    {"BL", 15, Op::BarDefine},
    {"BO", 15, Op::BarDefine},
    {"BU", 15, Op::BarDefine},
    {"YH", 4, Op::Brightness},
    {"", 0, Op::Brightness},  // end marker, never matched
}};

// Low byte first: 0xE0 0x01 gives 224 + 256 = 480.
int word(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

// Memory from calloc has to be released with free, which is why the pointer carries its own
// deleter instead of using delete[].
std::unique_ptr<DisplayRenderer::GlyphTrace[], DisplayRenderer::FreeTraces> DisplayRenderer::zeroed_traces() {
  // All of a GlyphTrace's fields are zero when it is {}.
  void* traces = std::calloc(static_cast<std::size_t>(kWidth) * kHeight, sizeof(GlyphTrace));
  if (traces == nullptr) {
    throw std::bad_alloc();
  }
  return std::unique_ptr<GlyphTrace[], FreeTraces>(static_cast<GlyphTrace*>(traces));
}

DisplayRenderer::DisplayRenderer() {
  std::copy(kDefaultPalette.begin(), kDefaultPalette.end(), palette_.begin());
}

DisplayRenderer::~DisplayRenderer() = default;

void DisplayRenderer::execute(const std::vector<std::uint8_t>& payload) {
  execute(payload.data(), payload.size());
}

void DisplayRenderer::execute(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr) {
    return;
  }
  // Set even when the payload draws nothing, since the cursor, the window and the brightness also
  // change what picture() shows.
  shown_stale_ = true;
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t byte = data[pos];
    if (byte == kClear) {
      clear_screen();
      ++executed_;
      ++pos;
    } else if (byte == kEsc) {
      // Takes at least one byte, so the loop always moves on. When the rest cannot be decoded it
      // takes everything left, which ends the payload.
      pos += command(data + pos, size - pos);
    } else {
      // The byte at pos is neither ESC nor clear here, so the run holds at least one byte.
      std::size_t end = pos;
      while (end < size && data[end] != kEsc && data[end] != kClear) {
        ++end;
      }
      terminal_text(data + pos, end - pos);
      ++executed_;
      pos = end;
    }
  }
}

// Finds the letters in the table, checks that the fixed part is complete and only then acts, so a
// truncated command changes no drawing state. `size` includes the ESC and must be at least 1, or
// the subtraction below wraps.
std::size_t DisplayRenderer::command(const std::uint8_t* data, std::size_t size) {
  const std::size_t available = size - 1;  // bytes after ESC
  const CommandEntry* found = nullptr;
  for (const CommandEntry& entry : kCommands) {
    const std::size_t letters = std::strlen(entry.letters);
    if (letters == 0) {
      break;
    }
    // Compares only the letters that arrived. An ESC as the last byte compares none, fits the
    // first entry and so counts as truncated, not unknown; ESC and a lone "B" fit "BM" in the same
    // way.
    const std::size_t compared = std::min(letters, available);
    if (std::memcmp(data + 1, entry.letters, compared) != 0) {
      continue;
    }
    if (compared < letters) {
      // The payload ends inside the letters of a command.
      ++malformed_;
      return size;
    }
    found = &entry;
    break;
  }
  // The letters alone tell a command's length, so after unknown ones there is no telling where the
  // next command starts.
  if (found == nullptr) {
    ++unknown_;
    return size;
  }
  if (size < found->length) {
    ++malformed_;
    return size;
  }
  const std::size_t letters = std::strlen(found->letters);
  const std::uint8_t* p = data + 1 + letters;  // the parameters
  std::size_t length = found->length;

  // A case that clears this leaves the state as it was. The command's length is still returned, so
  // decoding goes on with the next command.
  bool usable = true;
  switch (found->op) {
    case Op::TerminalCursor:
      cursor_on_ = data[3] == '1';
      break;
    case Op::TerminalPosition: {
      // Positions count from 1 inside the current window: in one 60 columns wide, column 0 becomes
      // 1 and 70 becomes 60. Clamping needs a width and height of at least 1, which the window
      // command ensures by refusing zeros.
      const Window& w = windows_[static_cast<std::size_t>(window_)];
      cursor_column_ = std::clamp<int>(p[0], 1, w.width);
      cursor_row_ = std::clamp<int>(p[1], 1, w.height);
      break;
    }
    case Op::TerminalWindow:
      if (p[0] == 0 || p[1] == 0 || p[2] == 0 || p[3] == 0) {
        usable = false;
      } else {
        // The digit in the letters, 1 or 2, is the index into windows_. Defining a window also
        // selects it, and the cursor goes to its first cell because the old position belonged to
        // the previous window.
        window_ = data[3] - '0';
        Window& w = windows_[static_cast<std::size_t>(window_)];
        w.column = p[0];
        w.row = p[1];
        w.width = p[2];
        w.height = p[3];
        cursor_column_ = 1;
        cursor_row_ = 1;
      }
      break;
    case Op::TextColours:
      text_vf_ = p[0];
      text_hf_ = p[1];
      break;
    case Op::GraphicsColours:
      graphics_vf_ = p[0];
      graphics_hf_ = p[1];
      break;
    case Op::BarColours:
      bar_vf_ = p[0];
      bar_hf_ = p[1];
      bar_rf_ = p[2];
      break;
    case Op::DefinePalette:
      if (p[0] == 0) {
        usable = false;
      } else {
        // The canvas holds finished RGB values, so a new definition leaves the pixels already
        // drawn as they are.
        palette_[p[0]] = Rgb{p[1], p[2], p[3]};
      }
      break;
    case Op::Rectangle: {
      // Four lines run from corner to corner and back to the start, so the corners may come in any
      // order.
      const int x1 = word(p), y1 = word(p + 2), x2 = word(p + 4), y2 = word(p + 6);
      pen_line(x1, y1, x2, y1, graphics_vf_);
      pen_line(x2, y1, x2, y2, graphics_vf_);
      pen_line(x2, y2, x1, y2, graphics_vf_);
      pen_line(x1, y2, x1, y1, graphics_vf_);
      break;
    }
    case Op::Line:
      pen_line(word(p), word(p + 2), word(p + 4), word(p + 6), graphics_vf_);
      break;
    case Op::PointSize:
      if (p[0] < 1 || p[0] > kLargestPoint || p[1] < 1 || p[1] > kLargestPoint) {
        usable = false;
      } else {
        point_width_ = p[0];
        point_height_ = p[1];
      }
      break;
    case Op::FillArea:
      fill_colour(word(p), word(p + 2), word(p + 4), word(p + 6), graphics_vf_);
      break;
    case Op::ClearArea:
      // Uses fixed black, whatever palette entry 1 has been redefined to.
      fill(word(p), word(p + 2), word(p + 4), word(p + 6), kBlack);
      break;
    case Op::TextAt: {
      const std::uint8_t* text = p + 4;
      // ESC, two letters and four coordinate bytes come before the text. The search stops at the
      // payload's end; without a NUL there, nothing is drawn and the rest is dropped.
      const std::size_t room = size - 7;
      const void* nul = std::memchr(text, 0, room);
      if (nul == nullptr) {
        ++malformed_;
        return size;
      }
      const std::size_t text_size = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
      text_at(word(p), word(p + 2), text, text_size);
      // The table's 7 covers only the part before the text. "AB" takes 7 + 2 + 1 = 10 bytes with
      // its NUL.
      length = 7 + text_size + 1;
      break;
    }
    case Op::Font:
      if (p[0] < 1 || p[0] > DisplayFonts::kLastFont) {
        usable = false;
      } else {
        font_ = p[0];
      }
      break;
    case Op::BarDefine: {
      const int n = p[0];
      if (n < 1 || n > kBarCount) {
        usable = false;
        break;
      }
      // Bars are numbered from 1, so entry 0 stays unused. The bar copies the design and colours
      // set at this moment; later BM and FB commands affect only bars defined after them. It is
      // drawn at once, with its start value.
      Bar& bar = bars_[static_cast<std::size_t>(n)];
      bar.defined = true;
      bar.direction = data[2];
      bar.x1 = word(p + 1);
      bar.y1 = word(p + 3);
      bar.x2 = word(p + 5);
      bar.y2 = word(p + 7);
      bar.start = p[9];
      bar.end = p[10];
      bar.type = p[11];
      bar.pattern = bar_pattern_;
      bar.vf = bar_vf_;
      bar.hf = bar_hf_;
      bar.rf = bar_rf_;
      bar.value = bar.start;
      draw_bar(bar);
      break;
    }
    case Op::BarDesign:
      bar_pattern_ = p[0];
      break;
    case Op::BarValue: {
      const int n = p[0];
      if (n < 1 || n > kBarCount || !bars_[static_cast<std::size_t>(n)].defined) {
        usable = false;
        break;
      }
      Bar& bar = bars_[static_cast<std::size_t>(n)];
      // The start may lie above the end, so the limits are sorted first: with start 100 and end
      // 20, a value of 5 becomes 20.
      bar.value = std::clamp<int>(p[1], std::min(bar.start, bar.end), std::max(bar.start, bar.end));
      draw_bar(bar);
      break;
    }
    case Op::Brightness:
      brightness_ = std::min<int>(p[0], 100);
      break;
  }
  if (usable) {
    ++executed_;
  } else {
    ++malformed_;
  }
  return length;
}

// Builds the shown picture only when a payload has run since the last call. The returned reference
// is to one shared buffer, which the next rebuild overwrites. Cursor and brightness go onto this
// copy, so the canvas keeps its full intensity.
const Framebuffer& DisplayRenderer::picture() const {
  if (!shown_stale_) {
    return shown_;
  }
  shown_ = canvas_;
  if (cursor_on_) {
    const Window& w = windows_[static_cast<std::size_t>(window_)];
    // Keeps the underline inside the window should the column stand beyond its last one.
    const int column = std::min(cursor_column_, w.width);
    const int x = (w.column - 1 + column - 1) * kCellWidth;
    // The underline is the lowest pixel row of the cell: window row 1 with cursor row 1 gives y =
    // 7. A window reaching past the screen does no harm, as fill() clips.
    const int y = (w.row - 1 + cursor_row_ - 1) * kCellHeight + kCellHeight - 1;
    shown_.fill(x, y, x + kCellWidth - 1, y, kWhite);
  }
  // Comes after the cursor is drawn, so the cursor dims with the rest.
  if (brightness_ < 100) {
    for (std::uint8_t& byte : shown_.bytes()) {
      // Adding 50 rounds to the nearest value: 255 at brightness 50 gives 12800 / 100 = 128.
      byte = static_cast<std::uint8_t>((byte * brightness_ + 50) / 100);
    }
  }
  shown_stale_ = false;
  return shown_;
}

}  // namespace sim
