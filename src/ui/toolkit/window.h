// Skinned windows on one UI thread: a window base that loads its skin from the skin archive, the
// message queue (posts from any thread, owned payloads), control timers, notifications and nested
// modal loops.
//
// While a modal loop runs, every window of the thread keeps getting its posted messages and timers
// (the owner's handlers run under the box's loop, as they would on Windows); only the windows
// entered at its level or above take input. Windows and controls belong to the UI thread: a call
// from another thread is refused with kErrorWrongThread and a log line.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_registry.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/fonts.h"
#include "ui/toolkit/image.h"

namespace ui::toolkit {

using platform::HWND;
using UINT = std::uint32_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;

inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_RESTORE = 0xF120;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr int CW_USEDEFAULT = INT_MIN;
inline constexpr int kModalClosedByOwner = 8;  // result of a box whose owner went away
inline constexpr UINT kMessageFromOtherProcessOk = WM_USER + 20;  // the one message taken from another process
inline constexpr std::uint32_t kErrorWrongThread = 1444;            // a window touched off its thread

struct TNotifyUI {
  std::wstring sType;
  Control* pSender = nullptr;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// A heap object carried by a posted message; the queue owns it until a handler takes it.
class Payload {
 public:
  virtual ~Payload() = default;
};
template <class T>
class OwnedPayload : public Payload {
 public:
  explicit OwnedPayload(std::unique_ptr<T> v) : value(std::move(v)) {}
  std::unique_ptr<T> value;
};

struct Message {
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::unique_ptr<Payload> payload;
  // The payload, now the caller's; null when there is none of that type. Untaken payloads are
  // freed by the queue after the handler returns.
  template <class T>
  std::unique_ptr<T> TakePayload() {
    auto* p = dynamic_cast<OwnedPayload<T>*>(payload.get());
    if (!p) return nullptr;
    std::unique_ptr<T> value = std::move(p->value);
    payload.reset();
    return value;
  }
};

class BackendWindow;
class Painter;

class WindowImplBase {
 public:
  WindowImplBase();
  // Destroys a window still open (without asking OnClose).
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  virtual std::wstring GetWindowClassName() const = 0;
  // The layout's item name in the skin archive.
  virtual std::wstring GetSkinFile() = 0;
  // The window exists and its controls are loaded.
  virtual void InitWindow() {}
  virtual void Notify(TNotifyUI& msg);
  // A close request (the close code is GetCloseCode()); set `handled` to keep the window.
  virtual void OnClose(bool& handled);
  // Messages other than the toolkit's own; set `handled` when taken.
  virtual LRESULT HandleCustomMessage(Message& msg, bool& handled);
  // The window is gone (its controls too); the object may be deleted here.
  virtual void OnFinalMessage() {}

  // Loads the skin and makes the window; 0 (with a log line) when there is no skin archive, the
  // layout is missing or does not parse, or the window backend cannot start or make it. A zero size
  // takes the skin's; CW_USEDEFAULT places it.
  HWND Create(HWND owner, std::wstring_view title, std::uint32_t style, std::uint32_t exstyle, int x = CW_USEDEFAULT,
              int y = CW_USEDEFAULT, int width = 0, int height = 0);
  // Why the last Create made no window, in the words of its log line; empty when it made one.
  const std::string& create_failure() const { return create_failure_; }
  HWND GetHWND() const { return hwnd_; }
  void CenterWindow();
  void ShowWindow(bool show = true, bool take_focus = true);
  void ShowCommand(int command);  // SW_* of the platform layer
  bool IsVisible() const { return visible_; }
  bool IsMinimizedForTesting() const;
  void ResizeClient(int width, int height);
  void MoveTo(int x, int y);
  Rect GetWindowRect() const;
  Rect GetClientRect() const { return Rect{0, 0, width_, height_}; }
  const std::wstring& GetTitle() const { return title_; }
  void SetTitle(std::wstring title);
  // Icon from the embedded group icon of that id, or from an .ico or image file (Windows path).
  bool SetIcon(int resource_id);
  bool SetIconFromFile(std::wstring_view path);

  // Posts the close request; OnClose may refuse it, otherwise the window goes and a modal loop on
  // it ends with `code`.
  void Close(int code = 0);
  int GetCloseCode() const { return close_code_; }
  // Runs a modal loop until the window is gone; its result.
  int ShowModal();
  // Destroys the window now, without asking OnClose.
  void DestroyWindow();

  Control* GetRoot() const { return root_.get(); }
  Control* FindControlByName(std::wstring_view name) const;
  // The control of that name when it is a T, else null.
  template <class T>
  T* FindControl(std::wstring_view name) const {
    return dynamic_cast<T*>(FindControlByName(name));
  }

  void SetTimer(Control* control, UINT id, UINT elapse_ms);
  void KillTimer(Control* control, UINT id);
  void SendNotify(Control* sender, std::wstring_view type, WPARAM wparam = 0, LPARAM lparam = 0);

  // Painting and the frame of the last paint.
  void Invalidate() { dirty_ = dirty_all_ = true; }
  // Only this rectangle changed (a control's): the next paint redraws and shows that much.
  void InvalidateRect(const Rect& r);
  void NeedLayout() {
    need_layout_ = true;
    Invalidate();
  }
  void EnsureLayout();
  void Paint(bool keep_frame = false);
  Surface Screenshot();
  bool SaveScreenshotForTesting(const std::string& host_png_path);

  // The window manager sized the window: the layout keeps the program's size, and the window shows
  // what of it fits, with the background beyond.
  void OnResized();
  // Mouse input in client coordinates (the backend's and the test driver's one path).
  void OnMouseMove(int x, int y);
  void OnMouseDown(int x, int y);
  void OnMouseUp(int x, int y);
  // The wheel goes to the control under the pointer that scrolls.
  void OnMouseWheel(int x, int y, int steps);
  // Keys go to the focused control first; then Tab moves the focus to the next shown, enabled
  // control that takes clicks, Enter presses the focused control or else the skin's default
  // button, and Esc presses close_btn.
  void OnKeyDown(Key key);
  void OnText(std::wstring_view text);
  void SetFocus(Control* control);

  int CaptionHeight() const { return caption_height_; }
  Rect MaxSize() const { return Rect{0, 0, max_width_, max_height_}; }
  int ModalLevel() const { return level_; }
  // True until the window is destroyed; a control holds it across a handler that may end the window.
  std::shared_ptr<const bool> AliveToken() const { return alive_; }
  // The backend's id of the window (SDL's window id; 0 headless or when there is no window).
  std::uint32_t BackendIdForTesting() const;

 private:
  friend class UiContext;
  friend class Control;
  struct ModalState {
    bool ended = false;
    int code = 0;
  };
  void Dispatch(Message& m);
  void Publish();
  // A click's action on the control; the handler may end or delete this window.
  void Press(Control* control);
  // Rounded corners (cut out, transparent) and the border, over what was painted.
  void PaintChrome();
  bool CaptionAt(int x, int y);

  HWND hwnd_ = 0;
  HWND owner_ = 0;
  std::wstring title_;
  std::string create_failure_;
  std::unique_ptr<Control> root_;
  std::vector<FontSpec> fonts_;
  std::unique_ptr<BackendWindow> backend_;
  std::unique_ptr<Painter> painter_;
  int width_ = 0, height_ = 0;
  int max_width_ = 0, max_height_ = 0;
  int caption_height_ = 0;
  Argb bk_color_ = 0xFFFFFFFF;
  std::vector<int> corner_insets_;  // per row of a rounded corner; empty: square
  Argb border_color_ = 0;
  bool visible_ = false;
  bool dirty_ = true;
  bool dirty_all_ = true;  // else only dirty_rect_ changed
  Rect dirty_rect_;
  bool need_layout_ = true;
  int level_ = 0;
  int close_code_ = 0;
  bool in_destructor_ = false;
  std::shared_ptr<ModalState> modal_state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  Control* hot_ = nullptr;
  Control* pushed_ = nullptr;
  Control* focus_ = nullptr;
  bool focus_cue_ = false;  // the focus came by Tab: outlined
  Surface icon_;
};

// Posts to a window of this process, or (payload-free) to another process's window through the
// registry. False, with the last error 1400, when the window is gone.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
bool PostPayload(HWND hwnd, UINT msg, std::unique_ptr<Payload> payload);
// Posts with a heap object that the queue owns until the handler takes it (Message::TakePayload);
// only to windows of this process.
template <class T>
bool PostOwned(HWND hwnd, UINT msg, std::unique_ptr<T> value) {
  return PostPayload(hwnd, msg, std::make_unique<OwnedPayload<T>>(std::move(value)));
}
// Ends a modal box with `code` from any thread, without asking its OnClose; false when the box is
// gone.
bool EndModalForTesting(HWND box, int code);
std::uint32_t GetLastError();

// The window of this process with that handle, or null (UI thread).
WindowImplBase* WindowFromHandle(HWND hwnd);

}  // namespace ui::toolkit
