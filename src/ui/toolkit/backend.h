// Where windows appear: "sdl" (real X11 windows through SDL) or "headless" (a software renderer into
// a surface per window, no display needed). Chosen by the setting "ui.backend"; both paint through
// the same Painter.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/image.h"

namespace ui::toolkit {

class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual SDL_Renderer* Renderer() = 0;
  // Shows the frame, or only its `changed` part; with `keep_frame` its pixels are kept first for
  // ReadPixels.
  virtual void Present(bool keep_frame, const Rect* changed = nullptr) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  virtual bool IsMinimized() const = 0;
  virtual void Raise() = 0;
  // Client size and screen position; a new size gives a new renderer (the painter is remade).
  virtual void SetSize(int width, int height) = 0;
  // The window manager gave the window another size: the renderer is made again for the surface of
  // that size (the painter is remade). Nothing to do where nobody else sizes the window.
  virtual void TakeResizedSurface() = 0;
  virtual void SetPosition(int x, int y) = 0;
  virtual Rect ScreenRect() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetIcon(SDL_Surface* icon) = 0;
  // The pixels of the last frame kept (ARGB).
  virtual Surface ReadPixels() = 0;
  // SDL's id of the window; 0 headless.
  virtual std::uint32_t Id() const = 0;
  // Tells the window manager the window is a modal box of `owner`'s.
  virtual void SetModalFor(BackendWindow& owner) = 0;
  // The pointer over the window: the hand over a link, else the arrow.
  virtual void SetHandCursor(bool hand) = 0;
  // Cuts the window's corners: row y of the top (and, mirrored, of the bottom) starts `insets[y]`
  // pixels in from either side. Empty: a plain rectangle.
  virtual void SetCornerShape(const std::vector<int>& insets) = 0;
};

// Input as the loop needs it.
struct InputEvent {
  enum class Kind { kMouseMove, kMouseDown, kMouseUp, kClose, kExposed, kResized, kWheel, kKey, kText };
  Kind kind = Kind::kMouseMove;
  std::uint32_t window_id = 0;
  int x = 0, y = 0;
  int wheel = 0;            // steps, up positive
  Key key = Key::kEscape;   // kKey
  std::string text;         // kText, UTF-8
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  // `caption_at` tells whether a client point drags the window (the caption strip outside controls).
  virtual std::unique_ptr<BackendWindow> CreateWindow(const std::string& title, int x, int y, int width, int height,
                                                      std::function<bool(int, int)> caption_at) = 0;
  // The usable screen area, for centring.
  virtual Rect WorkArea() const = 0;
  // Waits at most `timeout_ms` (-1: until woken) for input, handing each event to `sink`. False
  // when the backend has no input of its own (the caller then waits on its queue).
  virtual bool WaitInput(int timeout_ms, const std::function<void(const InputEvent&)>& sink) = 0;
  // Ends a WaitInput early; callable from any thread.
  virtual void Wake() = 0;
};

// The backend of the setting "ui.backend" ("sdl" or "headless"; default "sdl"); null when it cannot
// start (no display), with a log line, and `why` (when given) says why in the same words. The window
// surface is in memory unless `gl_framebuffer` (the setting "ui.gl_framebuffer") asks for a GL one.
// What the window library and the display clients it loads print while it starts (a warning that
// XDG_RUNTIME_DIR is not set, say) goes to the log, not to the program's standard error; so does
// what it logs later.
std::unique_ptr<Backend> MakeBackend(const std::string& name, bool gl_framebuffer = false, std::string* why = nullptr);

}  // namespace ui::toolkit
