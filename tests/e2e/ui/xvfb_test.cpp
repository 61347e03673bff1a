// Real windows on a private X display: what the toolkit paints is what the X server shows, and
// windows of one process are found, raised and posted to by another one, elevated or not.
#include <gtest/gtest.h>

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/resource_zip.h"
#include "platform/text.h"
#include "platform/win32_error.h"
#include "sandbox_env.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"
#include "ui/toolkit/ui_context.h"
#include "xvfb_server.h"

// SDL's X11 video asks the session bus for input methods; libdbus keeps a buffer of that for the
// process's life, which the leak checker would take for ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ui::toolkit {
namespace {

using testing::RecordingWindow;

// Where a screenshot is kept: build/artifacts/ui/<process id>/, so that copies of a test running
// at once never write the same file.
std::string Artifact(const std::string& name) {
  const auto folder = std::filesystem::path(KESTRUN_UI_ARTIFACTS) / std::to_string(getpid());
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

class XvfbTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(xvfb.Started());
    xvfb.Use();
    testing::UseEmbeddedSkinsHeadless();
    auto sdl = MakeBackend("sdl");
    ASSERT_NE(sdl, nullptr);
    UiContext::Get().UseBackendForTesting(std::move(sdl));
  }
  // Pumps with the real clock until `done` or the time-out.
  template <class F>
  bool PumpUntil(F done, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      UiContext::Get().PumpUntilIdleForTesting();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  testsupport::XvfbServer xvfb;
};

TEST_F(XvfbTest, ScreenshotEqualsTheServersPixels) {
  RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  ASSERT_NE(window.Create(0, L"CorvaneLumora", 0x96C80000, 0), 0u);
  window.CenterWindow();
  auto* service = window.FindControl<Label>(L"service_notice_label");
  ASSERT_NE(service, nullptr);
  window.FindControl<Label>(L"installing_brand_hint")->SetText(L"Kestrun｜Powered by Lumora");
  window.FindControl<Option>(L"authorize_option")->Selected(true, false);
  window.FindControl<Control>(L"install_btn")->SetEnabled(true);

  SDL_Window* sdl = SDL_GetWindowFromID(window.BackendIdForTesting());
  ASSERT_NE(sdl, nullptr);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(sdl, &info));
  Display* display = info.info.x11.display;
  const Window xwindow = info.info.x11.window;
  // Mapped and painted.
  ASSERT_TRUE(PumpUntil([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(display, xwindow, &a) && a.map_state == IsViewable;
  }));
  Surface shot = window.Screenshot();
  ASSERT_NE(shot, nullptr);
  XSync(display, False);
  XImage* image = XGetImage(display, xwindow, 0, 0, 664, 480, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(shot->w, 664);
  ASSERT_EQ(shot->h, 480);
  int differ = 0;
  for (int y = 0; y < 480; ++y) {
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(shot->pixels) + y * shot->pitch);
    for (int x = 0; x < 664; ++x) {
      if ((row[x] & 0xFFFFFF) != (XGetPixel(image, x, y) & 0xFFFFFF)) ++differ;
    }
  }
  XDestroyImage(image);
  EXPECT_EQ(differ, 0);
  // The start page is not blank: its text and art are there (more than a handful of colours).
  std::set<Uint32> colours;
  for (int y = 0; y < 480; y += 2) {
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(shot->pixels) + y * shot->pitch);
    for (int x = 0; x < 664; x += 2) colours.insert(row[x] & 0xFFFFFF);
  }
  EXPECT_GT(colours.size(), 50u);
  EXPECT_TRUE(window.SaveScreenshotForTesting(Artifact("start_page.png")));
}

Uint32 PixelAt(const Surface& shot, int x, int y) {
  return reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(shot->pixels) + y * shot->pitch)[x] & 0xFFFFFF;
}

// The custom-install page at the heights the installer gives it: its background keeps its own size
// (the blue band ends at 355 whatever the height) and the box's header band is its art's.
TEST_F(XvfbTest, PagesKeepTheirBackgroundUnstretchedAtEveryHeight) {
  for (const int height : {512, 596}) {
    SCOPED_TRACE(height);
    RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
    ASSERT_NE(window.Create(0, L"CorvaneLumora", 0x96C80000, 0), 0u);
    window.ResizeClient(664, height);
    window.FindControl<Control>(L"main_card")->SetBkImage(L"img/bkg_custom_install.png");
    PumpUntil([] { return true; });
    Surface shot = window.Screenshot();
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(shot->h, height);
    const auto blue = [](Uint32 c) { return (c & 0xFF) > ((c >> 16) & 0xFF) + 100; };
    EXPECT_TRUE(blue(PixelAt(shot, 2, 352)));
    EXPECT_FALSE(blue(PixelAt(shot, 2, 358)));
    EXPECT_TRUE(window.SaveScreenshotForTesting(Artifact("custom_install_" + std::to_string(height) + ".png")));
  }
  RecordingWindow box(L"kestrun_install_messagebox", L"kestru_install_messagebox.xml");
  ASSERT_NE(box.Create(0, L"box", 0x96C80000, 0), 0u);
  PumpUntil([] { return true; });
  Surface shot = box.Screenshot();
  ASSERT_NE(shot, nullptr);
  // The header band blends from light blue at its top to white at 72.
  EXPECT_NE(PixelAt(shot, 200, 2), PixelAt(shot, 200, 60));
  EXPECT_EQ(PixelAt(shot, 200, 100), 0xFFFFFFu);
  EXPECT_TRUE(box.SaveScreenshotForTesting(Artifact("message_box.png")));
  // With one button, as the box code leaves it: centred.
  box.FindControl<Label>(L"confirm_btn")->SetText(L"确定");
  box.FindControl<Control>(L"cancel_btn")->SetVisible(false);
  box.FindControl<Control>(L"confirm_btn")->SetPadding(Padding{196, 0, 0, 0});
  EXPECT_TRUE(box.SaveScreenshotForTesting(Artifact("message_box_one_button.png")));
}

// The install window on its installing page, with its window on the X server.
struct InstallingPage {
  bool Open() {
    if (window.Create(0, L"CorvaneLumora", 0x96C80000, 0) == 0) return false;
    window.FindControl<Control>(L"install_start_card")->SetVisible(false);
    window.FindControl<Control>(L"installing_card")->SetVisible(true);
    progress = window.FindControl<Progress>(L"installing_progress");
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!progress || !SDL_GetWindowWMInfo(SDL_GetWindowFromID(window.BackendIdForTesting()), &info)) return false;
    display = info.info.x11.display;
    xwindow = info.info.x11.window;
    return true;
  }
  RecordingWindow window{L"kestrun_install", L"kestru_install_ui.xml"};
  Progress* progress = nullptr;
  Display* display = nullptr;
  Window xwindow = 0;
};

// A progress update draws and sends only the bar's rectangle: pixels put on the window from
// outside stay, the bar's pixels are those of a whole repaint.
TEST_F(XvfbTest, AnUpdateRedrawsOnlyWhatChanged) {
  InstallingPage page;
  ASSERT_TRUE(page.Open());
  ASSERT_TRUE(PumpUntil([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(page.display, page.xwindow, &a) && a.map_state == IsViewable;
  }));
  UiContext::Get().PumpUntilIdleForTesting();
  GC gc = XCreateGC(page.display, page.xwindow, 0, nullptr);
  XSetForeground(page.display, gc, 0x123456);
  XFillRectangle(page.display, page.xwindow, gc, 0, 0, 20, 20);
  XFreeGC(page.display, gc);
  XSync(page.display, False);

  page.progress->SetValue(60);
  UiContext::Get().PumpUntilIdleForTesting();
  XSync(page.display, False);
  const Rect bar = page.progress->GetPos();
  ASSERT_GT(bar.Width(), 0);
  ASSERT_TRUE(bar.left >= 0 && bar.top >= 20 && bar.right <= 664 && bar.bottom <= 480);
  XImage* image = XGetImage(page.display, page.xwindow, 0, 0, 664, 480, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 5, 5) & 0xFFFFFF, 0x123456u);  // not sent again
  Surface whole = page.window.Screenshot();
  ASSERT_NE(whole, nullptr);
  int differ = 0;
  for (int y = bar.top; y < bar.bottom; ++y) {
    for (int x = bar.left; x < bar.right; ++x) differ += PixelAt(whole, x, y) != (XGetPixel(image, x, y) & 0xFFFFFF);
  }
  XDestroyImage(image);
  EXPECT_EQ(differ, 0);
  EXPECT_NE(PixelAt(whole, bar.left + 1, bar.top + bar.Height() / 2), PixelAt(whole, bar.right - 2, bar.top + bar.Height() / 2));
}

// A window manager may force any size on the window, whatever its hints say: the window goes on
// drawing at every size, shows all of its layout that fits, and fills what lies beyond the layout with
// its background.
TEST_F(XvfbTest, AnySizeTheWindowManagerForcesKeepsTheWindowDrawing) {
  InstallingPage page;
  ASSERT_TRUE(page.Open());
  const auto size_is = [&](int w, int h) {
    XWindowAttributes a;
    return XGetWindowAttributes(page.display, page.xwindow, &a) && a.map_state == IsViewable && a.width == w && a.height == h;
  };
  ASSERT_TRUE(PumpUntil([&] { return size_is(664, 480); }));
  Surface laid_out = page.window.Screenshot();
  ASSERT_NE(laid_out, nullptr);
  // The window manager's resize comes from another client, as it would.
  Display* manager = XOpenDisplay(nullptr);
  ASSERT_NE(manager, nullptr);
  int value = 10;
  for (const std::pair<int, int>& size : {std::pair{300, 200}, std::pair{900, 700}, std::pair{120, 600}, std::pair{664, 480}}) {
    const int w = size.first, h = size.second;  // named, not bound: the lambdas below take them
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    XResizeWindow(manager, page.xwindow, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(manager, False);
    ASSERT_TRUE(PumpUntil([&] { return size_is(w, h); }));
    // Whole paints and partial ones both reach the resized window.
    for (int i = 0; i < 3; ++i) {
      page.progress->SetValue(value += 20);
      PumpUntil([] { return false; }, 100);
    }
    page.window.Invalidate();
    PumpUntil([] { return false; }, 100);
    XSync(page.display, False);
    XImage* image = XGetImage(page.display, page.xwindow, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // What of the layout fits is drawn as laid out (the progress bar aside); beyond it, the background.
    const Rect bar = page.progress->GetPos();
    int differ = 0, beyond = 0, background = 0;
    for (int y = 0; y < h; y += 3) {
      for (int x = 0; x < w; x += 3) {
        const bool corner = (x < 8 || x >= w - 8) && (y < 8 || y >= h - 8);  // cut round
        if (corner) continue;
        const Uint32 pixel = XGetPixel(image, x, y) & 0xFFFFFF;
        if (x >= 664 || y >= 480) {
          ++beyond;
          background += pixel == 0xFFFFFF;  // the skin's background
        } else if (!bar.Contains(x, y)) {
          differ += pixel != PixelAt(laid_out, x, y);
        }
      }
    }
    XDestroyImage(image);
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(background, beyond);
  }
  XCloseDisplay(manager);
  EXPECT_TRUE(page.window.SaveScreenshotForTesting(Artifact("after_forced_resizes.png")));
}

// A box is marked for the window manager as belonging to its owner, and shaped round its corners.
TEST_F(XvfbTest, BoxIsTransientForItsOwnerWithItsCornersCut) {
  RecordingWindow owner(L"kestrun_install", L"kestru_install_ui.xml");
  ASSERT_NE(owner.Create(0, L"CorvaneLumora", 0x96C80000, 0), 0u);
  RecordingWindow box(L"kestrun_install_messagebox", L"kestru_install_messagebox.xml");
  ASSERT_NE(box.Create(owner.GetHWND(), L"box", 0x96C80000, 0x100), 0u);
  const auto x11 = [](const WindowImplBase& w) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    SDL_GetWindowWMInfo(SDL_GetWindowFromID(w.BackendIdForTesting()), &info);
    return std::pair{info.info.x11.display, info.info.x11.window};
  };
  const auto [display, box_window] = x11(box);
  Window transient_for = 0;
  ASSERT_TRUE(XGetTransientForHint(display, box_window, &transient_for));
  EXPECT_EQ(transient_for, x11(owner).second);
  // Its corners are cut from the window's shape.
  int count = 0, ordering = 0;
  XRectangle* shape = XShapeGetRectangles(display, box_window, ShapeBounding, &count, &ordering);
  ASSERT_NE(shape, nullptr);
  const auto inside = [&](int x, int y) {
    for (int i = 0; i < count; ++i) {
      if (x >= shape[i].x && x < shape[i].x + shape[i].width && y >= shape[i].y && y < shape[i].y + shape[i].height) return true;
    }
    return false;
  };
  EXPECT_FALSE(inside(0, 0));
  EXPECT_FALSE(inside(463, 219));
  EXPECT_TRUE(inside(2, 0));
  EXPECT_TRUE(inside(232, 110));
  XFree(shape);
}

// The child process finds this process's window by class, raises it, posts WM_USER+20 (delivered
// once) and 0x410 (dropped: its parameter would be a pointer into the child), and gets 1400 for a
// window that is gone. This process is root's: a de-elevated child's posts are dropped (access
// denied), as an elevated window drops a lower token's.
void CrossProcess(XvfbTest& test, bool de_elevated) {
  if (de_elevated) {
    if (geteuid() != 0) GTEST_SKIP() << "a de-elevated start needs root";
    platform::MachineProfile profile = platform::LoadMachineProfile();
    profile.user_uid = 4242;
    profile.user_gid = 4343;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
  }
  RecordingWindow gone(L"kestrun_install_messagebox", L"kestru_install_messagebox.xml");
  ASSERT_NE(gone.Create(0, L"box", 0, 0), 0u);
  const HWND dead = gone.GetHWND();
  gone.DestroyWindow();
  RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  ASSERT_NE(window.Create(0, L"CorvaneLumora", 0x86C80000, 0), 0u);  // not visible yet
  EXPECT_FALSE(window.IsVisible());

  platform::StartOptions options;
  options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_WINDOW_REGISTRY_PEER) + L"\" kestrun_install " + std::to_wstring(dead);
  options.capture_output = true;
  options.de_elevated = de_elevated;
  auto started = platform::StartProcess(options);
  ASSERT_TRUE(started.process.has_value()) << started.error;
  platform::Process& child = *started.process;
  ASSERT_TRUE(test.PumpUntil([&] { return child.Wait(0); }, 20000));
  std::string output(4096, '\0');
  const ssize_t n = read(child.OutputFd(), output.data(), output.size());
  ASSERT_GT(n, 0);
  output.resize(static_cast<std::size_t>(n));
  const auto result = nlohmann::json::parse(output);
  test.PumpUntil([&] { return !window.messages.empty(); }, 2000);
  UiContext::Get().PumpUntilIdleForTesting();

  EXPECT_EQ(result["found"], window.GetHWND()) << output;
  EXPECT_EQ(result["rect_ok"], true);
  EXPECT_EQ(result["post_ok"], !de_elevated);
  if (de_elevated) {
    EXPECT_EQ(result["post_error"], platform::kErrorAccessDenied);
  }
  EXPECT_EQ(result["pointer_post_ok"], false);
  EXPECT_EQ(result["dead_ok"], false);
  EXPECT_EQ(result["dead_error"], 1400);
  EXPECT_EQ(result["dead_is_window"], false);
  EXPECT_EQ(window.messages, de_elevated ? std::vector<UINT>{} : std::vector<UINT>{WM_USER + 20});
  EXPECT_TRUE(window.IsVisible());  // shown by the other process
}

TEST_F(XvfbTest, ElevatedPeerFindsRaisesAndPostsToTheWindow) { CrossProcess(*this, false); }
TEST_F(XvfbTest, DeElevatedPeerFindsRaisesAndPostsToTheWindow) { CrossProcess(*this, true); }

}  // namespace
}  // namespace ui::toolkit
