#include "sim/frontends/live/live_window.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

// What the display libraries keep to the end of the process is theirs, not a leak of ours:
// the leak checker of the sanitizer builds leaves it alone.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libSDL2\nleak:libX11\nleak:libxcb\nleak:libEGL\nleak:libGLX\nleak:libGL.so\nleak:_dri.so\n"
         "leak:libLLVM\nleak:libgallium\nleak:libdbus\nleak:libglapi\nleak:libXcursor\nleak:libXi\nleak:libXrandr\n";
}

namespace sim {

namespace {

// SDL2 is loaded when the first window opens, not when the program starts: the library and the
// display and sound libraries it brings take longer to load and link than a whole batch run of
// the sample drive spends on anything else before its first instruction, and a batch run never
// opens a window.
struct SdlLibrary {
  decltype(&SDL_SetHint) SetHint = nullptr;
  decltype(&SDL_InitSubSystem) InitSubSystem = nullptr;
  decltype(&SDL_GetError) GetError = nullptr;
  decltype(&SDL_CreateWindow) CreateWindow = nullptr;
  decltype(&SDL_DestroyWindow) DestroyWindow = nullptr;
  decltype(&SDL_PollEvent) PollEvent = nullptr;
  decltype(&SDL_GetWindowSurface) GetWindowSurface = nullptr;
  decltype(&SDL_CreateRGBSurfaceWithFormatFrom) CreateRGBSurfaceWithFormatFrom = nullptr;
  decltype(&SDL_UpperBlit) UpperBlit = nullptr;  // SDL_BlitSurface
  decltype(&SDL_FreeSurface) FreeSurface = nullptr;
  decltype(&SDL_UpdateWindowSurface) UpdateWindowSurface = nullptr;
  decltype(&SDL_SetWindowTitle) SetWindowTitle = nullptr;
};

constexpr const char* kSdlLibraryName = "libSDL2-2.0.so.0";

// The loaded library, or nullptr with the reason in `error`. Loaded once; it stays loaded to the
// end of the process, as the video subsystem does.
const SdlLibrary* sdl_library(std::string& error) {
  static SdlLibrary library;
  static std::string failure;
  static const bool loaded = [] {
    void* handle = dlopen(kSdlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      failure = std::string("cannot load ") + kSdlLibraryName + ": " + (why != nullptr ? why : "unknown error");
      return false;
    }
    bool complete = true;
    const auto take = [&](auto& function, const char* name) {
      void* symbol = dlsym(handle, name);
      if (symbol == nullptr) {
        if (complete) failure = std::string(kSdlLibraryName) + " lacks " + name;
        complete = false;
        return;
      }
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    take(library.SetHint, "SDL_SetHint");
    take(library.InitSubSystem, "SDL_InitSubSystem");
    take(library.GetError, "SDL_GetError");
    take(library.CreateWindow, "SDL_CreateWindow");
    take(library.DestroyWindow, "SDL_DestroyWindow");
    take(library.PollEvent, "SDL_PollEvent");
    take(library.GetWindowSurface, "SDL_GetWindowSurface");
    take(library.CreateRGBSurfaceWithFormatFrom, "SDL_CreateRGBSurfaceWithFormatFrom");
    take(library.UpperBlit, "SDL_UpperBlit");
    take(library.FreeSurface, "SDL_FreeSurface");
    take(library.UpdateWindowSurface, "SDL_UpdateWindowSurface");
    take(library.SetWindowTitle, "SDL_SetWindowTitle");
    return complete;
  }();
  if (!loaded) {
    error = failure;
    return nullptr;
  }
  return &library;
}

}  // namespace

// The video subsystem stays up to the end of the process: shutting it down unloads the
// display libraries, whose own allocations at exit a leak checker could then not name.
struct LiveWindow::Sdl {
  explicit Sdl(const SdlLibrary& library) : sdl(library) {}
  const SdlLibrary& sdl;
  SDL_Window* window = nullptr;
  ~Sdl() {
    if (window != nullptr) sdl.DestroyWindow(window);
  }
};

namespace {

bool has_display() {
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  if (driver != nullptr && *driver != '\0') return true;  // SDL is told which video driver to use
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool is_key(SDL_Keycode k) { return k == SDLK_SPACE || k == SDLK_RETURN || k == SDLK_KP_ENTER; }

}  // namespace

std::unique_ptr<LiveWindow> LiveWindow::open(int scale, std::string& error) {
  if (!has_display()) {
    error = "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset; SDL_VIDEODRIVER=offscreen runs without one)";
    return nullptr;
  }
  std::string why;
  const SdlLibrary* sdl = sdl_library(why);
  if (sdl == nullptr) {
    error = "cannot open the window: " + why;
    return nullptr;
  }
  std::unique_ptr<LiveWindow> w(new LiveWindow);
  w->scale_ = scale;
  // The picture goes straight into the window's own pixels: no GPU renderer behind them,
  // which would only cost its start-up and a copy.
  sdl->SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (sdl->InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = std::string("cannot open the window: ") + sdl->GetError();
    return nullptr;
  }
  w->sdl_ = std::make_unique<Sdl>(*sdl);
  w->sdl_->window = sdl->CreateWindow(kTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                      Framebuffer::kScreenWidth * scale, Framebuffer::kScreenHeight * scale,
                                      SDL_WINDOW_SHOWN);
  if (w->sdl_->window == nullptr) {
    error = std::string("cannot open the window: ") + sdl->GetError();
    return nullptr;
  }
  w->show(Framebuffer());
  return w;
}

LiveWindow::~LiveWindow() = default;

LiveWindow::Input LiveWindow::poll() {
  SDL_Event e;
  while (sdl_->sdl.PollEvent(&e) != 0) {
    switch (e.type) {
      case SDL_QUIT: close_ = true; break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) close_ = true;
        break;
      case SDL_KEYDOWN:
        if (e.key.keysym.sym == SDLK_ESCAPE || e.key.keysym.sym == SDLK_q) close_ = true;
        if (is_key(e.key.keysym.sym) && e.key.repeat == 0) ++keys_held_;
        break;
      case SDL_KEYUP:
        if (is_key(e.key.keysym.sym) && keys_held_ > 0) --keys_held_;
        break;
      case SDL_MOUSEBUTTONDOWN: ++buttons_held_; break;
      case SDL_MOUSEBUTTONUP:
        if (buttons_held_ > 0) --buttons_held_;
        break;
      default: break;
    }
  }
  return Input{close_, keys_held_ > 0 || buttons_held_ > 0};
}

void LiveWindow::show(const Framebuffer& picture) {
  // Scaled here, pixel by pixel, so that each screen pixel is exactly a square of its colour;
  // the blit below only converts the format.
  const int w = picture.width() * scale_;
  const int h = picture.height() * scale_;
  scaled_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  const std::vector<std::uint8_t>& src = picture.bytes();
  for (int y = 0; y < picture.height(); ++y) {
    unsigned char* row = scaled_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(scale_) * static_cast<std::size_t>(w) * 3;
    const std::uint8_t* in = src.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width()) * 3;
    unsigned char* out = row;
    for (int x = 0; x < picture.width(); ++x, in += 3) {
      for (int k = 0; k < scale_; ++k, out += 3) std::memcpy(out, in, 3);
    }
    for (int k = 1; k < scale_; ++k) std::memcpy(row + static_cast<std::size_t>(k) * static_cast<std::size_t>(w) * 3, row, static_cast<std::size_t>(w) * 3);
  }
  const SdlLibrary& sdl = sdl_->sdl;
  SDL_Surface* target = sdl.GetWindowSurface(sdl_->window);
  if (target == nullptr) return;
  SDL_Surface* source = sdl.CreateRGBSurfaceWithFormatFrom(scaled_.data(), w, h, 24, w * 3, SDL_PIXELFORMAT_RGB24);
  if (source == nullptr) return;
  sdl.UpperBlit(source, nullptr, target, nullptr);
  sdl.FreeSurface(source);
  sdl.UpdateWindowSurface(sdl_->window);
}

void LiveWindow::set_status(const std::string& status) {
  const std::string title = std::string(kTitle) + " - " + status;
  sdl_->sdl.SetWindowTitle(sdl_->window, title.c_str());
}

}  // namespace sim
