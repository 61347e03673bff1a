/*
 * Implements the two window backends that MakeBackend can return. The headless one gives each
 * window SDL's software renderer drawing into an in-memory surface, and has no input of its own.
 * The SDL one makes borderless X11 windows whose software renderer draws into the window surface.
 * MakeBackend first sets SDL's hints and log routing, then starts the video subsystem with its
 * early standard-error output captured, and refuses drivers that show nothing unless the
 * environment named one. SdlBackend's WaitInput turns SDL events into InputEvents for the caller's
 * sink, and Wake pushes a reserved event to end a wait. Each window owns its renderer and makes it
 * again whenever its size changes.
 */
#include "ui/toolkit/backend.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/text.h"
#include "platform/standard_error.h"

namespace ui::toolkit {
namespace {

class HeadlessWindow : public BackendWindow {
 public:
  // x_ and y_ are set here and SetSize builds the first surface and renderer, so the window can be
  // painted as soon as it is constructed.
  HeadlessWindow(int x, int y, int w, int h) : x_(x), y_(y) { SetSize(w, h); }
  ~HeadlessWindow() override { Drop(); }
  SDL_Renderer* Renderer() override { return renderer_; }
  // The frame already lives in surface_, which ReadPixels copies at any time, so keep_frame and
  // the changed part make no difference here.
  void Present(bool, const Rect*) override { SDL_RenderPresent(renderer_); }
  void SetVisible(bool) override {}
  void Minimize() override { minimized_ = true; }
  void Restore() override { minimized_ = false; }
  bool IsMinimized() const override { return minimized_; }
  void Raise() override {}
  // The old renderer and surface are freed before new ones are made, so a renderer never outlives
  // the surface it draws into. A size below 1 still gets a 1-pixel surface side, while w_ and h_
  // keep the asked values for ScreenRect: SetSize(0, 50) makes a 1x50 surface and a rect 0 wide.
  void SetSize(int w, int h) override {
    Drop();
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, std::max(w, 1), std::max(h, 1), 32, SDL_PIXELFORMAT_ARGB8888);
    // When the surface cannot be made, renderer_ stays null and Renderer() hands that null on.
    renderer_ = surface_ ? SDL_CreateSoftwareRenderer(surface_) : nullptr;
    w_ = w;
    h_ = h;
  }
  void TakeResizedSurface() override {}
  void SetPosition(int x, int y) override {
    x_ = x;
    y_ = y;
  }
  // Right and bottom are the far edges, one past the last pixel: a window at (10,20) sized 100x50
  // gives {10,20,110,70}.
  Rect ScreenRect() const override { return Rect{x_, y_, x_ + w_, y_ + h_}; }
  void SetTitle(const std::string&) override {}
  void SetIcon(SDL_Surface*) override {}
  // A converted copy is returned, so the caller's Surface does not share the pixels the renderer
  // keeps drawing into; it is null when there is no surface.
  Surface ReadPixels() override {
    return Surface(surface_ ? SDL_ConvertSurfaceFormat(surface_, SDL_PIXELFORMAT_ARGB8888, 0) : nullptr);
  }
  std::uint32_t Id() const override { return 0; }
  void SetModalFor(BackendWindow&) override {}
  void SetHandCursor(bool) override {}
  void SetCornerShape(const std::vector<int>&) override {}

 private:
  // The renderer is destroyed before the surface it targets. Both pointers are reset, so a later
  // Drop, such as the destructor's after a SetSize, frees nothing twice.
  void Drop() {
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
    renderer_ = nullptr;
    surface_ = nullptr;
  }
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  int x_, y_, w_ = 0, h_ = 0;
  bool minimized_ = false;
};

// Backend for runs without a display: a fixed 1920x1040 work area, and windows that ignore the
// title and the caption test.
class HeadlessBackend : public Backend {
 public:
  std::string Name() const override { return "headless"; }
  std::unique_ptr<BackendWindow> CreateWindow(const std::string&, int x, int y, int w, int h,
                                              std::function<bool(int, int)>) override {
    return std::make_unique<HeadlessWindow>(x, y, w, h);
  }
  Rect WorkArea() const override { return Rect{0, 0, 1920, 1040}; }
  // Returning false tells the caller that this backend has no events and it must wait on its own
  // queue; the timeout and the sink go unused.
  bool WaitInput(int, const std::function<void(const InputEvent&)>&) override { return false; }
  void Wake() override {}
};

// Takes ownership of the SDL_Window and destroys it. last_frame_ holds the copy read back by
// KeepFrame, which is the only thing ReadPixels can return.
class SdlWindow : public BackendWindow {
 public:
  SdlWindow(SDL_Window* window, std::function<bool(int, int)> caption_at)
      : window_(window), caption_at_(std::move(caption_at)) {
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    // The hit-test callback gets this object back as its data. The destructor destroys the window,
    // so the callback does not run after this object is gone.
    SDL_SetWindowHitTest(window_, &SdlWindow::HitTest, this);
  }
  ~SdlWindow() override {
    if (renderer_) SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
  }
  SDL_Renderer* Renderer() override { return renderer_; }
  // There are three cases. With keep_frame, the pixels are read back and then the whole frame is
  // presented, even when changed is given. With only changed, the renderer is flushed and just
  // that rectangle is pushed. With neither, everything is presented.
  void Present(bool keep_frame, const Rect* changed) override {
    // Once presented, the frame may be gone from the renderer: it is read before.
    if (keep_frame) KeepFrame();
    if (changed && !keep_frame) {
      // The renderer draws into the window surface: only the changed part goes to the server, and
      // only what lies inside the window as it is now.
      SDL_RenderFlush(renderer_);
      // Rect's far edges become SDL's width and height, and the intersection with the current
      // window size drops anything outside; nothing is sent when they do not overlap. For example,
      // changed {90,0,130,20} on a 100-wide window sends x 90 with width 10.
      const SDL_Rect part{changed->left, changed->top, changed->Width(), changed->Height()};
      const SDL_Rect whole{0, 0, w(), h()};
      SDL_Rect r;
      if (SDL_IntersectRect(&part, &whole, &r)) SDL_UpdateWindowSurfaceRects(window_, &r, 1);
      return;
    }
    SDL_RenderPresent(renderer_);
  }
  // Reads the whole render target at the window's present size. If the read fails, the previous
  // kept frame stays and the new surface is freed.
  void KeepFrame() {
    SDL_Surface* frame = SDL_CreateRGBSurfaceWithFormat(0, w(), h(), 32, SDL_PIXELFORMAT_ARGB8888);
    if (frame && SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, frame->pixels, frame->pitch) == 0) {
      last_frame_.reset(frame);
    } else if (frame) {
      SDL_FreeSurface(frame);
    }
  }
  void SetVisible(bool visible) override { visible ? SDL_ShowWindow(window_) : SDL_HideWindow(window_); }
  void Minimize() override { SDL_MinimizeWindow(window_); }
  void Restore() override { SDL_RestoreWindow(window_); }
  bool IsMinimized() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0; }
  void Raise() override { SDL_RaiseWindow(window_); }
  // SDL_SetWindowSize alone would leave the renderer pointing at the old surface, so the renderer
  // is made again right away.
  void SetSize(int width, int height) override {
    SDL_SetWindowSize(window_, width, height);
    TakeResizedSurface();
  }
  void TakeResizedSurface() override {
    // The software renderer draws into the window surface, which a new size replaces: a frame put
    // from the old one would reach past the new window's pixels.
    if (renderer_) SDL_DestroyRenderer(renderer_);
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  }
  void SetPosition(int x, int y) override { SDL_SetWindowPosition(window_, x, y); }
  Rect ScreenRect() const override {
    int x, y, width, height;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &width, &height);
    return Rect{x, y, x + width, y + height};
  }
  void SetTitle(const std::string& title) override { SDL_SetWindowTitle(window_, title.c_str()); }
  void SetIcon(SDL_Surface* icon) override { SDL_SetWindowIcon(window_, icon); }
  Surface ReadPixels() override {
    return Surface(last_frame_ ? SDL_ConvertSurfaceFormat(last_frame_.get(), SDL_PIXELFORMAT_ARGB8888, 0) : nullptr);
  }
  std::uint32_t Id() const override { return SDL_GetWindowID(window_); }
  void SetModalFor(BackendWindow& owner) override {
    if (SDL_Window* o = SDL_GetWindowFromID(owner.Id())) SDL_SetWindowModalFor(window_, o);
  }
  // This acts only on X11; elsewhere, or when the window info cannot be had, the window stays
  // rectangular. The shape is built from one-pixel rows: top row y spans from insets[y] to width
  // minus insets[y], the same row is mirrored at the bottom, and one rectangle covers the
  // full-width middle. With insets {3,1} on a 100x50 window, rows 0 and 49 span 94 pixels from x
  // 3, rows 1 and 48 span 98 from x 1, and the middle covers rows 2 to 47.
  void SetCornerShape(const std::vector<int>& insets) override {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return;
    const int width = w(), height = h();
    std::vector<XRectangle> rows;
    // At most half the height is cut, so the top and bottom rows never cross. With empty insets,
    // corner is 0 and the single middle rectangle covers the whole window.
    const int corner = std::min<int>(static_cast<int>(insets.size()), height / 2);
    for (int y = 0; y < corner; ++y) {
      const auto inset = static_cast<short>(insets[static_cast<std::size_t>(y)]);
      // An inset above half the width gives a span of 0 rather than a negative one.
      const auto span = static_cast<unsigned short>(std::max(0, width - 2 * inset));
      rows.push_back(XRectangle{inset, static_cast<short>(y), span, 1});
      rows.push_back(XRectangle{inset, static_cast<short>(height - 1 - y), span, 1});
    }
    rows.push_back(XRectangle{0, static_cast<short>(corner), static_cast<unsigned short>(width),
                              static_cast<unsigned short>(std::max(0, height - 2 * corner))});
    // ShapeSet replaces any earlier shape, so a later call with new insets, or after a resize,
    // starts from scratch.
    XShapeCombineRectangles(info.info.x11.display, info.info.x11.window, ShapeBounding, 0, 0, rows.data(),
                            static_cast<int>(rows.size()), ShapeSet, Unsorted);
  }
  void SetHandCursor(bool hand) override {
    // The two cursors are made on the first call and then shared by every window for the rest of
    // the process.
    static SDL_Cursor* const hand_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    static SDL_Cursor* const arrow_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    SDL_SetCursor(hand ? hand_cursor : arrow_cursor);
  }

 private:
  // The size is asked from SDL each time rather than cached, so it follows a resize made by the
  // window manager.
  int w() const {
    int width, height;
    SDL_GetWindowSize(window_, &width, &height);
    return width;
  }
  int h() const {
    int width, height;
    SDL_GetWindowSize(window_, &width, &height);
    return height;
  }
  // A point where caption_at_ is empty or returns false behaves as normal client area. A point
  // where it returns true lets the user drag the window.
  static SDL_HitTestResult HitTest(SDL_Window*, const SDL_Point* p, void* self) {
    auto* me = static_cast<SdlWindow*>(self);
    return me->caption_at_ && me->caption_at_(p->x, p->y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
  }

  SDL_Window* window_;
  SDL_Renderer* renderer_ = nullptr;
  std::function<bool(int, int)> caption_at_;
  Surface last_frame_;
};

// Only the keys the controls handle are mapped. Any other key gives nullopt, and Translate drops
// the key press.
std::optional<Key> KeyOf(SDL_Keycode code) {
  switch (code) {
    case SDLK_ESCAPE: return Key::kEscape;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return Key::kEnter;
    case SDLK_TAB: return Key::kTab;
    case SDLK_UP: return Key::kUp;
    case SDLK_DOWN: return Key::kDown;
    case SDLK_PAGEUP: return Key::kPageUp;
    case SDLK_PAGEDOWN: return Key::kPageDown;
    case SDLK_HOME: return Key::kHome;
    case SDLK_END: return Key::kEnd;
    case SDLK_BACKSPACE: return Key::kBackspace;
    default: return std::nullopt;
  }
}

class SdlBackend : public Backend {
 public:
  // One user event type is reserved for Wake; SDL assigns its number when the backend is
  // constructed.
  SdlBackend() { wake_event_ = SDL_RegisterEvents(1); }
  // Ends the video subsystem that MakeBackend started.
  ~SdlBackend() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
  std::string Name() const override { return "sdl"; }
  std::unique_ptr<BackendWindow> CreateWindow(const std::string& title, int x, int y, int w, int h,
                                              std::function<bool(int, int)> caption_at) override {
    // Windows start borderless and hidden, and the caller shows them with SetVisible. On failure,
    // SDL's error is logged and null is returned.
    SDL_Window* window = SDL_CreateWindow(title.c_str(), x, y, w, h, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
    if (!window) {
      base::Log("SDL_CreateWindow failed: {}", SDL_GetError());
      return nullptr;
    }
    return std::make_unique<SdlWindow>(window, std::move(caption_at));
  }
  Rect WorkArea() const override {
    // The 1024x768 rectangle is only the starting value; display 0's usable bounds replace it when
    // SDL fills them in.
    SDL_Rect r{0, 0, 1024, 768};
    SDL_GetDisplayUsableBounds(0, &r);
    return Rect{r.x, r.y, r.x + r.w, r.y + r.h};
  }
  bool WaitInput(int timeout_ms, const std::function<void(const InputEvent&)>& sink) override {
    SDL_Event e;
    // A negative timeout waits in one-second slices instead of forever, and Wake's event ends any
    // wait early. A timeout with no event still returns true, because this backend is the input
    // source.
    if (!SDL_WaitEventTimeout(&e, timeout_ms < 0 ? 1000 : timeout_ms)) return true;
    do {
      // After the first event, everything already queued is drained in the same call, so one
      // wake-up handles a burst of events.
      Translate(e, sink);
    } while (SDL_PollEvent(&e));
    return true;
  }
  // SDL_PushEvent may be called from any thread, which is what makes Wake callable from any
  // thread. The event carries nothing, and Translate's default case discards it.
  void Wake() override {
    SDL_Event e{};
    e.type = wake_event_;
    SDL_PushEvent(&e);
  }

 private:
  // Converts one SDL event into an InputEvent and hands it to sink, or drops it. Only mouse
  // motion, left-button presses and releases, the wheel, mapped keys, text, and the close, exposed
  // and size-changed window events get through.
  static void Translate(const SDL_Event& e, const std::function<void(const InputEvent&)>& sink) {
    InputEvent in;
    switch (e.type) {
      case SDL_MOUSEMOTION:
        in = {InputEvent::Kind::kMouseMove, e.motion.windowID, e.motion.x, e.motion.y};
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        // Right, middle and any other buttons are ignored for both press and release.
        if (e.button.button != SDL_BUTTON_LEFT) return;
        in = {e.type == SDL_MOUSEBUTTONDOWN ? InputEvent::Kind::kMouseDown : InputEvent::Kind::kMouseUp, e.button.windowID,
              e.button.x, e.button.y};
        break;
      case SDL_MOUSEWHEEL: {
        int x = 0, y = 0;
        // The pointer position comes from the current mouse state. A flipped-direction wheel has
        // its steps negated, so up stays positive.
        SDL_GetMouseState(&x, &y);
        in = {InputEvent::Kind::kWheel, e.wheel.windowID, x, y};
        in.wheel = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        break;
      }
      case SDL_KEYDOWN: {
        const auto key = KeyOf(e.key.keysym.sym);
        if (!key) return;
        in = {InputEvent::Kind::kKey, e.key.windowID};
        in.key = *key;
        break;
      }
      case SDL_TEXTINPUT:
        in = {InputEvent::Kind::kText, e.text.windowID};
        // SDL's text is UTF-8, which is what InputEvent::text holds.
        in.text = e.text.text;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          in = {InputEvent::Kind::kClose, e.window.windowID};
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
          in = {InputEvent::Kind::kExposed, e.window.windowID};
        } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          in = {InputEvent::Kind::kResized, e.window.windowID};
        } else {
          return;
        }
        break;
      default:
        return;
    }
    sink(in);
  }
  Uint32 wake_event_;
};

// Sends SDL's own log output to the program log, shortened by CutForLog.
void LogSdlMessage(void*, int, SDL_LogPriority, const char* message) { base::Log("SDL: {}", base::CutForLog(message)); }

// SDL's video drivers started, with what the display clients they load print meanwhile (a warning
// that XDG_RUNTIME_DIR is not set, say) logged rather than left on the run's standard error.
bool StartVideo() {
  bool started = false;
  // CatchStandardError runs the lambda and returns what was written to standard error meanwhile;
  // each nonempty line becomes one log line.
  std::istringstream lines(platform::CatchStandardError([&] { started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0; }));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) base::Log("the window library said: {}", base::CutForLog(line));
  }
  return started;
}

}  // namespace

// "headless" returns before any SDL setup, so it needs no display; every other name goes through
// SDL. fail logs the reason and copies the same line into why when it is given.
std::unique_ptr<Backend> MakeBackend(const std::string& name, bool gl_framebuffer, std::string* why) {
  if (name == "headless") return std::make_unique<HeadlessBackend>();
  const auto fail = [&](const std::string& reason) -> std::unique_ptr<Backend> {
    const std::string line = "ui backend " + name + " cannot start: " + reason;
    base::Log("{}", line);
    if (why) *why = line;
    return nullptr;
  };
  SDL_LogSetOutputFunction(LogSdlMessage, nullptr);
  // The hints are set before StartVideo. The software render driver matches the
  // SDL_RENDERER_SOFTWARE renderers that the windows ask for.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  // The window surface in plain memory: a GL one costs half a second and some 90 MB to start, and
  // more CPU per frame, for pixels the software renderer makes anyway.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, gl_framebuffer ? "1" : "0");
  // A value of 0 keeps SDL from asking the compositor to be bypassed for these windows.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (!StartVideo()) return fail(SDL_GetError());
  // Without a display SDL falls back to a driver that shows nothing: a window there would wait for
  // a user who can never see it. Such a driver counts only when asked for by name.
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  // An SDL_VIDEODRIVER variable of any value counts as asking by name, so a run that sets it to
  // dummy or offscreen still gets a backend. The subsystem is shut down again before failing.
  if ((driver == "offscreen" || driver == "dummy") && !std::getenv("SDL_VIDEODRIVER")) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return fail("no display (video driver " + driver + ")");
  }

  return std::make_unique<SdlBackend>();
}

}  // namespace ui::toolkit
