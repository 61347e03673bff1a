/*
 * Creates, shows, paints and tears down skin-built windows and feeds them input and queued
 * messages. Create reads the window's skin from the resource archive, makes a backend window and
 * painter, takes a new handle, adopts the skin's control tree and registers the window with
 * UiContext and the platform registry before InitWindow runs. Posted messages come back through
 * UiContext's loop into Dispatch, where a close request runs OnClose and then DestroyWindow, which
 * destroys owned windows first, ends the window's modal state and finally calls OnFinalMessage.
 * Invalidated regions are gathered into one dirty rectangle that Paint redraws, then the focus
 * outline and the rounded chrome are drawn on top. Press counts nested clicks so that control
 * trees of windows destroyed during a click are freed only after the outermost click returns.
 */
#include "ui/toolkit/window.h"

#include <SDL2/SDL_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/logger.h"
#include "platform/paths.h"
#include "platform/process_by_id.h"
#include "platform/resource_zip.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "ui/toolkit/painter.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/ui_context.h"

namespace ui::toolkit {

// ---- posting ----

bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Handles that are not this process's go to the platform's PostMessageW; handle 0 and own
  // handles are queued locally, where Enqueue rejects any handle that is not registered.
  if (hwnd != 0 && !platform::IsOwnWindowHandle(hwnd)) return platform::PostMessageW(hwnd, msg, wparam, lparam);
  return UiContext::Get().Enqueue(Message{hwnd, msg, wparam, lparam, nullptr});
}

bool PostPayload(HWND hwnd, UINT msg, std::unique_ptr<Payload> payload) {
  if (!platform::IsOwnWindowHandle(hwnd)) {
    platform::SetLastWindowError(platform::kErrorInvalidWindowHandle);
    // The payload was moved in, so this return destroys it.
    return false;  // a heap object cannot go to another process; freed here
  }
  return UiContext::Get().Enqueue(Message{hwnd, msg, 0, 0, std::move(payload)});
}

bool EndModalForTesting(HWND box, int code) {
  // Dispatch takes wparam as the close code and destroys the box, which marks its modal state
  // ended and lets RunModal return that code.
  return UiContext::Get().Enqueue(Message{box, UiContext::kEndModal, static_cast<WPARAM>(code), 0, nullptr});
}

std::uint32_t GetLastError() { return platform::GetLastWindowError(); }

WindowImplBase* WindowFromHandle(HWND hwnd) { return UiContext::Get().Find(hwnd); }

// ---- WindowImplBase ----

namespace {
// How far in from the side each row of a corner of that radius starts.
std::vector<int> CornerInsets(int radius) {
  // Each row's inset is where a circle of that radius, centred radius pixels in, crosses the row's
  // middle. For radius 4: row 0 has dy 3.5 and 4 - sqrt(16 - 12.25) = 2.06, giving 2; row 1 has dy
  // 2.5, giving 1; rows 2 and 3 round to 0 and are popped, leaving {2, 1}. Radius 0 gives an empty
  // vector, so nothing is cut.
  std::vector<int> insets;
  for (int y = 0; y < radius; ++y) {
    const double dy = radius - y - 0.5;
    insets.push_back(static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy))));
  }
  while (!insets.empty() && insets.back() == 0) insets.pop_back();
  return insets;
}
}  // namespace

// Shared so that RunModal can keep a reference and read the end and code after the window object
// has been deleted.
WindowImplBase::WindowImplBase() : modal_state_(std::make_shared<ModalState>()) {}

WindowImplBase::~WindowImplBase() {
  if (hwnd_) {
    // Stops DestroyWindow from calling OnFinalMessage while the object is already being destroyed.
    in_destructor_ = true;
    DestroyWindow();
  }
}

void WindowImplBase::Notify(TNotifyUI&) {}
void WindowImplBase::OnClose(bool&) {}
LRESULT WindowImplBase::HandleCustomMessage(Message&, bool&) { return 0; }

HWND WindowImplBase::Create(HWND owner, std::wstring_view title, std::uint32_t style, std::uint32_t, int x, int y, int width,
                            int height) {
  UiContext& ui = UiContext::Get();
  ui.AdoptThread();
  // Returns 0 off the UI thread, and returns the existing handle when the window is already
  // created.
  if (!ui.CheckThread("Create")) return 0;
  if (hwnd_) return hwnd_;
  // Every failure is logged, kept in create_failure_ and yields handle 0. Steps that run before a
  // failure leave their members set, but no handle is taken and nothing is registered.
  const auto fail = [this](std::string why) -> HWND {
    base::Log("create window {} failed: {}", platform::NarrowUtf8(GetWindowClassName()), why);
    create_failure_ = std::move(why);
    return 0;
  };
  create_failure_.clear();
  const std::string skin_file = platform::NarrowUtf8(GetSkinFile());
  const platform::ResourceZip* zip = platform::GetResourceZip();
  if (!zip) return fail("no skin archive");
  const auto xml = zip->ReadItem(skin_file);
  if (!xml) return fail("skin " + skin_file + " not in the archive");
  std::string error;
  auto skin = ParseSkin(std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size()), error);
  if (!skin) return fail("skin " + skin_file + ": " + error);
  Backend* backend = ui.GetBackend();
  if (!backend) return fail(ui.backend_failure().empty() ? "no window backend" : ui.backend_failure());
  // A width or height of 0 or less takes the skin's size.
  width_ = width > 0 ? width : skin->width;
  height_ = height > 0 ? height : skin->height;
  max_width_ = skin->max_width;
  max_height_ = skin->max_height;
  caption_height_ = skin->caption_height;
  bk_color_ = skin->bk_color;
  border_color_ = skin->border_color;
  corner_insets_ = CornerInsets(skin->round_corner);
  fonts_ = skin->fonts;
  // Either coordinate being CW_USEDEFAULT moves the window 64 pixels in from the work area's
  // top-left corner on both axes.
  if (x == CW_USEDEFAULT || y == CW_USEDEFAULT) {
    const Rect work = backend->WorkArea();
    x = work.left + 64;
    y = work.top + 64;
  }
  backend_ = backend->CreateWindow(platform::NarrowUtf8(title), x, y, width_, height_,
                                   [this](int cx, int cy) { return CaptionAt(cx, cy); });
  if (!backend_) return fail("the window backend made no window");
  painter_ = std::make_unique<Painter>(backend_->Renderer(), fonts_);
  backend_->SetCornerShape(corner_insets_);
  hwnd_ = platform::NewWindowHandle();
  if (!hwnd_) {
    // Without a handle the window cannot be registered, so its backend window and painter are
    // dropped.
    backend_.reset();
    painter_.reset();
    return fail("no window handle left");
  }
  root_ = std::move(skin->root);
  if (WindowImplBase* owner_window = WindowFromHandle(owner); owner_window && owner_window->backend_) {
    backend_->SetModalFor(*owner_window->backend_);
  }
  owner_ = owner;
  title_ = std::wstring(title);
  // A window opened inside a modal loop takes that loop's depth as its level, so Eligible lets it
  // take input there.
  level_ = ui.Depth();
  close_code_ = 0;
  *modal_state_ = ModalState{};
  // A fresh token: tokens handed out in an earlier life keep reading false.
  alive_ = std::make_shared<bool>(true);
  root_->ForEach([this](Control& c) { c.window_ = this; });
  NeedLayout();
  // Registered before InitWindow, so messages InitWindow posts to this window are accepted by
  // Enqueue.
  ui.AddWindow(this);
  Publish();
  InitWindow();
  // hwnd_ is checked again because InitWindow may already have destroyed the window.
  if (hwnd_ && (style & WS_VISIBLE)) ShowWindow(true);
  return hwnd_;
}

void WindowImplBase::Publish() {
  if (!hwnd_ || !backend_) return;
  const Rect r = backend_->ScreenRect();
  platform::WindowEntry entry;
  entry.handle = hwnd_;
  entry.class_name = GetWindowClassName();
  entry.title = title_;
  entry.pid = platform::GetCurrentProcessId();
  entry.rect = platform::WindowRect{r.left, r.top, r.right, r.bottom};
  // A minimized window is published as not visible even when visible_ is set.
  entry.visible = visible_ && !backend_->IsMinimized();
  platform::PublishWindow(entry);
}

bool WindowImplBase::CaptionAt(int x, int y) {
  // Rows outside the caption band never drag; within the band only empty space or unclickable
  // controls count as caption.
  if (y < 0 || y >= caption_height_ || !root_) return false;
  return root_->FindClickableAt(x, y) == nullptr;
}

void WindowImplBase::CenterWindow() {
  if (!UiContext::Get().CheckThread("CenterWindow") || !backend_) return;
  Rect area = UiContext::Get().GetBackend()->WorkArea();
  if (WindowImplBase* owner = WindowFromHandle(owner_); owner && owner->backend_) area = owner->backend_->ScreenRect();
  // Centred on the owner's screen rectangle when it has a backend window, else on the work area;
  // for a 1920-wide area and a 600-wide window the left edge is 660.
  MoveTo(area.left + (area.Width() - width_) / 2, area.top + (area.Height() - height_) / 2);
}

void WindowImplBase::MoveTo(int x, int y) {
  if (!backend_) return;
  backend_->SetPosition(x, y);
  Publish();
}

void WindowImplBase::ShowWindow(bool show, bool take_focus) {
  if (!UiContext::Get().CheckThread("ShowWindow") || !backend_) return;
  visible_ = show;
  backend_->SetVisible(show);
  if (show) {
    // Showing also restores a minimized window before raising it and repainting.
    if (backend_->IsMinimized()) backend_->Restore();
    if (take_focus) backend_->Raise();
    Invalidate();
  }
  Publish();
}

void WindowImplBase::ShowCommand(int command) {
  if (!backend_) return;
  switch (command) {
    case platform::kSwHide:
      ShowWindow(false);
      break;
    case platform::kSwMinimize:
      backend_->Minimize();
      Publish();
      break;
    case platform::kSwRestore:
      backend_->Restore();
      ShowWindow(true);
      break;
    default:
      // Commands 4 and 8 show the window without raising it; any other unlisted command shows and
      // raises it.
      ShowWindow(true, command != 4 && command != 8);
      break;
  }
}

std::uint32_t WindowImplBase::BackendIdForTesting() const { return backend_ ? backend_->Id() : 0; }

bool WindowImplBase::IsMinimizedForTesting() const { return backend_ && backend_->IsMinimized(); }

void WindowImplBase::ResizeClient(int width, int height) {
  if (!UiContext::Get().CheckThread("ResizeClient")) return;
  // The skin's maximum holds against the user's resizing only; the program sets what it needs.
  if (!backend_ || width <= 0 || height <= 0 || (width == width_ && height == height_)) return;
  width_ = width;
  height_ = height;
  backend_->SetSize(width, height);
  backend_->SetCornerShape(corner_insets_);
  painter_ = std::make_unique<Painter>(backend_->Renderer(), fonts_);
  NeedLayout();
  Publish();
}

void WindowImplBase::OnResized() {
  if (!UiContext::Get().CheckThread("OnResized") || !backend_) return;
  // Only the backend surface, corner shape and painter are renewed here; width_ and height_ are
  // left as they are.
  backend_->TakeResizedSurface();
  backend_->SetCornerShape(corner_insets_);
  painter_ = std::make_unique<Painter>(backend_->Renderer(), fonts_);
  Invalidate();
}

Rect WindowImplBase::GetWindowRect() const { return backend_ ? backend_->ScreenRect() : Rect{}; }

void WindowImplBase::SetTitle(std::wstring title) {
  title_ = std::move(title);
  if (backend_) backend_->SetTitle(platform::NarrowUtf8(title_));
  Publish();
}

bool WindowImplBase::SetIcon(int resource_id) {
  // The group icon (type 14) names its images (type 3); the largest is used.
  const auto group = platform::FindResource(L"#14", resource_id);
  if (!group || !backend_) return false;
  const auto entries = platform::ParseGroupIcon(*group);
  if (!entries) return false;
  unsigned best_side = 0;
  int best_id = -1;
  for (const platform::GroupIconEntry& e : *entries) {
    // A strictly larger side wins, so among equal sizes the first listed is kept.
    if (e.Side() > best_side) {
      best_side = e.Side();
      best_id = e.image_id;
    }
  }
  const auto image = platform::FindResource(L"#3", best_id);
  if (!image) return false;
  icon_ = DecodeIconImage(*image);
  if (!icon_) return false;
  backend_->SetIcon(icon_.get());
  return true;
}

bool WindowImplBase::SetIconFromFile(std::wstring_view path) {
  // Relative paths are refused, as is any call before the window has a backend window.
  if (!backend_ || !platform::IsAbsolutePath(path)) return false;
  icon_ = LoadImage(path);
  if (!icon_) return false;
  backend_->SetIcon(icon_.get());
  return true;
}

void WindowImplBase::Close(int code) {
  // Posting instead of closing now lets the current handler return first; the code reaches
  // Dispatch as wparam.
  if (hwnd_) PostMessage(hwnd_, WM_CLOSE, static_cast<WPARAM>(code), 0);
}

int WindowImplBase::ShowModal() { return UiContext::Get().RunModal(*this); }

void WindowImplBase::DestroyWindow() {
  UiContext& ui = UiContext::Get();
  if (!ui.CheckThread("DestroyWindow") || !hwnd_) return;
  // The handle is saved because the recursive calls below and the reset at the end change hwnd_.
  const HWND self = hwnd_;
  // Owned windows go first; a modal box among them ends as closed by its owner.
  for (WindowImplBase* w : ui.Windows()) {
    if (w->owner_ == self && w->hwnd_) {
      w->close_code_ = kModalClosedByOwner;
      w->DestroyWindow();
    }
  }
  // Runs while backend_ is still set, so RemoveWindow can still match this window's buffered input
  // by its backend id.
  ui.RemoveWindow(this);
  platform::UnpublishWindow(self);
  // These point into the control tree, so they are cleared before the tree is freed or retired.
  hot_ = pushed_ = focus_ = nullptr;
  *alive_ = false;
  if (ui.clicks_in_progress_ > 0) {
    // A click handler's caller is still inside this tree, so it is kept until Press sees the
    // outermost click return.
    ui.retired_.push_back(std::move(root_));
  } else {
    root_.reset();
  }
  painter_.reset();
  backend_.reset();
  hwnd_ = 0;
  visible_ = false;
  modal_state_->code = close_code_;
  modal_state_->ended = true;
  // Called last, after the modal state is ended, because it may delete this object.
  if (!in_destructor_) OnFinalMessage();
}

void WindowImplBase::Dispatch(Message& m) {
  switch (m.msg) {
    case WM_CLOSE: {
      close_code_ = static_cast<int>(m.wparam);
      bool handled = false;
      // OnClose can set handled to keep the window open; the close code is recorded before it is
      // asked either way.
      OnClose(handled);
      if (!handled) DestroyWindow();
      return;
    }
    case WM_SYSCOMMAND:
      // Only minimize, restore and close system commands are acted on; other values are ignored.
      if (m.wparam == SC_MINIMIZE) {
        ShowCommand(platform::kSwMinimize);
      } else if (m.wparam == SC_RESTORE) {
        ShowCommand(platform::kSwRestore);
      } else if (m.wparam == SC_CLOSE) {
        Close(0);
      }
      return;
    case UiContext::kShowCommand:
      ShowCommand(static_cast<int>(m.wparam));
      return;
    case UiContext::kForeground:
      ShowWindow(true, true);
      return;
    case UiContext::kEndModal:
      close_code_ = static_cast<int>(m.wparam);
      DestroyWindow();
      return;
    default: {
      bool handled = false;
      HandleCustomMessage(m, handled);
      return;
    }
  }
}

Control* WindowImplBase::FindControlByName(std::wstring_view name) const {
  // The first control in ForEach order with the name wins; an empty name or a window without a
  // tree gives null.
  if (!UiContext::Get().CheckThread("FindControl")) return nullptr;
  Control* found = nullptr;
  if (root_ && !name.empty()) {
    root_->ForEach([&](Control& c) {
      if (!found && c.GetName() == name) found = &c;
    });
  }
  return found;
}

void WindowImplBase::SetTimer(Control* control, UINT id, UINT elapse_ms) {
  // Timers are only set on a created window; KillTimer works without a handle so a timer can still
  // be removed after destruction.
  if (hwnd_) UiContext::Get().SetTimer(this, control, id, elapse_ms);
}

void WindowImplBase::KillTimer(Control* control, UINT id) { UiContext::Get().KillTimer(this, control, id); }

void WindowImplBase::SendNotify(Control* sender, std::wstring_view type, WPARAM wparam, LPARAM lparam) {
  if (!UiContext::Get().CheckThread("SendNotify")) return;
  TNotifyUI msg{std::wstring(type), sender, wparam, lparam};
  Notify(msg);
}

void WindowImplBase::EnsureLayout() {
  // Lays the tree out over the whole client area only when NeedLayout has marked it, then clears
  // the mark.
  if (!need_layout_ || !root_) return;
  need_layout_ = false;
  root_->Layout(Rect{0, 0, width_, height_});
}

void WindowImplBase::InvalidateRect(const Rect& r) {
  // Empty rectangles are ignored. The first rectangle becomes the dirty region and later ones
  // widen it to their bounding box: {0,0,10,10} then {20,5,30,15} gives {0,0,30,15}. Once
  // dirty_all_ is set the rectangle is no longer tracked.
  if (r.Width() <= 0 || r.Height() <= 0) return;
  if (!dirty_) {
    dirty_ = true;
    dirty_all_ = false;
    dirty_rect_ = r;
  } else if (!dirty_all_) {
    dirty_rect_ = Rect{std::min(dirty_rect_.left, r.left), std::min(dirty_rect_.top, r.top),
                       std::max(dirty_rect_.right, r.right), std::max(dirty_rect_.bottom, r.bottom)};
  }
}

void WindowImplBase::Paint(bool keep_frame) {
  if (!UiContext::Get().CheckThread("Paint") || !painter_ || !root_) return;
  EnsureLayout();
  // A frame kept for reading, a new layout or a whole-window change: everything; else only the
  // rectangle that changed is drawn again and shown.
  std::optional<Rect> changed;
  if (!keep_frame && dirty_ && !dirty_all_) {
    // The dirty rectangle is clipped to the client area; on a 400-wide window {380,10,450,20}
    // becomes {380,10,400,20}. If nothing is left, the dirty flag is dropped without drawing or
    // presenting.
    const Rect r{std::max(dirty_rect_.left, 0), std::max(dirty_rect_.top, 0), std::min(dirty_rect_.right, width_),
                 std::min(dirty_rect_.bottom, height_)};
    if (r.Width() <= 0 || r.Height() <= 0) {
      dirty_ = false;
      return;
    }
    changed = r;
  }
  // The same rectangle clips the drawing, bounds the background clear and limits what Present
  // shows; null means the whole window.
  painter_->SetClip(changed ? &*changed : nullptr);
  painter_->Clear(bk_color_, changed ? &*changed : nullptr);
  root_->Paint(*painter_);
  // The focus reached by Tab is outlined; a click's is not.
  if (focus_cue_ && focus_ && focus_->IsShown()) {
    const Rect r = focus_->GetPos();
    constexpr Argb kCue = 0xFF2E7CF6;
    painter_->FillRect(Rect{r.left, r.top, r.right, r.top + 1}, kCue);
    painter_->FillRect(Rect{r.left, r.bottom - 1, r.right, r.bottom}, kCue);
    painter_->FillRect(Rect{r.left, r.top, r.left + 1, r.bottom}, kCue);
    painter_->FillRect(Rect{r.right - 1, r.top, r.right, r.bottom}, kCue);
  }
  PaintChrome();
  painter_->SetClip(nullptr);
  // keep_frame lets a later ReadPixels read what was just drawn.
  backend_->Present(keep_frame, changed ? &*changed : nullptr);
  dirty_ = false;
  dirty_all_ = false;
}

void WindowImplBase::PaintChrome() {
  // Corner rows are capped at half the height so the top and bottom corners never overlap on a
  // very short window.
  const int rows = std::min(static_cast<int>(corner_insets_.size()), height_ / 2);
  const auto inset = [&](int y) { return corner_insets_[static_cast<std::size_t>(y)]; };
  // Both ends of a row, top and bottom: cut out, or in the border's colour.
  const auto mirrored = [&](int y, int from, int to, bool cut) {
    for (const int row : {y, height_ - 1 - y}) {
      for (const Rect r : {Rect{from, row, to, row + 1}, Rect{width_ - to, row, width_ - from, row + 1}}) {
        if (cut) {
          // Clearing with 0 cuts the pixel out; the other branch paints it in the border colour.
          painter_->Clear(0, &r);
        } else {
          painter_->FillRect(r, border_color_);
        }
      }
    }
  };
  for (int y = 0; y < rows; ++y) mirrored(y, 0, inset(y), true);
  // A border colour with zero alpha means no border: only the corners are cut.
  if ((border_color_ >> 24) == 0) return;
  // The straight top and bottom lines start after the first row's inset, and the sides run between
  // the corner rows.
  const int top_inset = rows > 0 ? inset(0) : 0;
  painter_->FillRect(Rect{top_inset, 0, width_ - top_inset, 1}, border_color_);
  painter_->FillRect(Rect{top_inset, height_ - 1, width_ - top_inset, height_}, border_color_);
  painter_->FillRect(Rect{0, rows, 1, height_ - rows}, border_color_);
  painter_->FillRect(Rect{width_ - 1, rows, width_, height_ - rows}, border_color_);
  // The arc: each corner row from where it starts to where the row above started.
  for (int y = 1; y < rows; ++y) mirrored(y, inset(y), std::max(inset(y) + 1, inset(y - 1)), false);
}

Surface WindowImplBase::Screenshot() {
  if (!backend_) return nullptr;
  // A full repaint kept for reading, so the captured pixels are the whole page, not just the last
  // changed rectangle.
  Paint(true);
  return backend_->ReadPixels();
}

bool WindowImplBase::SaveScreenshotForTesting(const std::string& host_png_path) {
  Surface frame = Screenshot();
  // False when there is no backend window, no pixels, or the PNG cannot be written.
  return frame && IMG_SavePNG(frame.get(), host_png_path.c_str()) == 0;
}

void WindowImplBase::OnMouseMove(int x, int y) {
  if (!root_ || !UiContext::Get().Eligible(this)) return;  // an owner under a modal box takes no input
  EnsureLayout();
  Control* target = root_->FindClickableAt(x, y);
  // Hot state and the hand cursor change only when the control under the pointer changes.
  if (target == hot_) return;
  if (hot_) hot_->SetHot(false);
  hot_ = target;
  if (hot_) hot_->SetHot(true);
  backend_->SetHandCursor(hot_ && hot_->HasHandCursor());
}

void WindowImplBase::OnMouseDown(int x, int y) {
  if (!root_ || !UiContext::Get().Eligible(this)) return;  // an owner under a modal box takes no input
  // The move first brings hot tracking up to date, and a press focuses its control without the Tab
  // outline.
  OnMouseMove(x, y);
  pushed_ = root_->FindClickableAt(x, y);
  if (pushed_) {
    pushed_->SetPushed(true);
    SetFocus(pushed_);
    focus_cue_ = false;
  }
}

void WindowImplBase::OnMouseUp(int x, int y) {
  if (!root_ || !UiContext::Get().Eligible(this)) return;  // an owner under a modal box takes no input
  EnsureLayout();
  Control* target = root_->FindClickableAt(x, y);
  Control* pushed = pushed_;
  pushed_ = nullptr;
  if (!pushed) return;
  pushed->SetPushed(false);
  // A click counts only when the button is released over the same control it went down on; a list
  // first learns which row was hit.
  if (target != pushed) return;
  if (auto* list = dynamic_cast<List*>(pushed)) list->SetPressedRow(list->ItemAt(x, y));
  Press(pushed);
}

void WindowImplBase::Press(Control* control) {
  // The handler may close or delete this window: nothing of it is touched afterwards.
  UiContext& ui = UiContext::Get();
  // The nesting count lets DestroyWindow retire control trees during a click; the retired trees
  // are freed once the outermost click returns.
  ++ui.clicks_in_progress_;
  control->Activate();
  if (--ui.clicks_in_progress_ == 0) ui.retired_.clear();
}

void WindowImplBase::SetFocus(Control* control) {
  if (focus_ == control) return;
  focus_ = control;
  Invalidate();
}

void WindowImplBase::OnMouseWheel(int x, int y, int steps) {
  if (!root_ || steps == 0 || !UiContext::Get().Eligible(this)) return;
  EnsureLayout();
  std::vector<Control*> under;
  root_->ForEach([&](Control& c) {
    if (c.IsShown() && c.IsEnabled() && c.GetPos().Contains(x, y)) under.push_back(&c);
  });
  // The topmost first: later controls are drawn over earlier ones.
  for (auto it = under.rbegin(); it != under.rend(); ++it) {
    if ((*it)->OnWheel(steps)) return;
  }
}

void WindowImplBase::OnText(std::wstring_view text) {
  if (!root_ || !UiContext::Get().Eligible(this)) return;
  if (focus_ && focus_->IsShown() && focus_->IsEnabled()) focus_->OnText(text);
}

void WindowImplBase::OnKeyDown(Key key) {
  if (!root_ || !UiContext::Get().Eligible(this)) return;
  EnsureLayout();
  const auto usable = [](const Control* c) { return c && c->IsShown() && c->IsEnabled(); };
  if (usable(focus_)) {
    // The token shows whether the focused control's key handler destroyed the window; if it did,
    // nothing more of this window is used.
    const std::shared_ptr<const bool> alive = AliveToken();
    if (focus_->OnKey(key) || !*alive) return;
  }
  std::vector<Control*> order;
  Control* default_button = nullptr;
  Control* close_button = nullptr;
  // Clickable, shown and enabled controls in tree order are the Tab order; the first default
  // control and the first control named close_btn are kept for Enter and Escape.
  root_->ForEach([&](Control& c) {
    if (!usable(&c) || !c.IsClickable()) return;
    order.push_back(&c);
    if (c.IsDefault() && !default_button) default_button = &c;
    if (c.GetName() == L"close_btn" && !close_button) close_button = &c;
  });
  switch (key) {
    case Key::kTab: {
      if (order.empty()) return;
      const auto at = std::find(order.begin(), order.end(), focus_);
      // Focus moves to the next control and wraps around: with order {a, b, c} and focus on c,
      // focus goes to a, and focus outside the order also goes to a.
      SetFocus(at == order.end() || at + 1 == order.end() ? order.front() : *(at + 1));
      focus_cue_ = true;
      return;
    }
    case Key::kEnter:
      // Enter presses the focused clickable control unless it is a list; otherwise it presses the
      // default button, if there is one.
      if (usable(focus_) && focus_->IsClickable() && !dynamic_cast<List*>(focus_)) {
        Press(focus_);
      } else if (default_button) {
        Press(default_button);
      }
      return;
    case Key::kEscape:
      if (close_button) Press(close_button);
      return;
    default:
      return;
  }
}

}  // namespace ui::toolkit
