// The live instrument's window: the display module's screen scaled by a whole number with
// nearest-neighbour pixels (each screen pixel becomes a square of scale x scale identical
// pixels), a status line in the title, and the menu key, held while Space, Enter or a mouse
// button is held in the window.
#ifndef VELMORA_SIM_LIVE_WINDOW_H
#define VELMORA_SIM_LIVE_WINDOW_H

#include <memory>
#include <string>
#include <vector>

#include "sim/display_module/display_framebuffer.h"

namespace sim {

class LiveWindow {
 public:
  static constexpr const char* kTitle = "velmora";

  // Opens the window (hidden behind nothing: it is shown at once). Without a display
  // (DISPLAY and WAYLAND_DISPLAY unset, and no SDL_VIDEODRIVER asking for another video
  // driver) or when SDL cannot open it, returns nothing and says why in `error`.
  static std::unique_ptr<LiveWindow> open(int scale, std::string& error);
  ~LiveWindow();
  LiveWindow(const LiveWindow&) = delete;
  LiveWindow& operator=(const LiveWindow&) = delete;

  struct Input {
    bool close = false;     // Esc, q or the window closed
    bool key_held = false;  // the menu key, as the window's keys and buttons hold it
  };
  // Takes the window's pending events.
  Input poll();

  // Shows `picture` (480 x 272), scaled.
  void show(const Framebuffer& picture);
  // "velmora - " and the status.
  void set_status(const std::string& status);

 private:
  LiveWindow() = default;

  struct Sdl;
  std::unique_ptr<Sdl> sdl_;
  int scale_ = 2;
  std::vector<unsigned char> scaled_;
  int keys_held_ = 0;
  int buttons_held_ = 0;
  bool close_ = false;
};

}  // namespace sim

#endif
