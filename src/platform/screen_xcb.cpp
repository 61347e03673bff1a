/*
 * Reads the X display's screen size in pixels and millimetres through libxcb and derives a
 * horizontal pixel density from them. All calls share one process-wide connection behind g_mutex.
 * ScreenLocked must run with that mutex held: it drops a broken connection, reconnects, then looks
 * up the screen the display name selects.
 */
#include "platform/screen.h"

#include <xcb/xcb.h>

#include <cmath>
#include <mutex>

namespace platform {
namespace {

// One connection for the process, reopened once it has failed. libxcb, unlike Xlib, reports a lost
// display as an error instead of ending the process.
std::mutex g_mutex;
xcb_connection_t* g_connection = nullptr;
int g_screen_number = 0;

const xcb_screen_t* ScreenLocked() {
  if (g_connection && xcb_connection_has_error(g_connection)) {
    xcb_disconnect(g_connection);
    g_connection = nullptr;
  }
  if (!g_connection) {
    // With a null name, xcb_connect takes the display from DISPLAY and writes the chosen screen's
    // number into g_screen_number. It returns a connection object even on failure, which must
    // still be disconnected.
    xcb_connection_t* connection = xcb_connect(nullptr, &g_screen_number);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    g_connection = connection;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(g_connection));
  // Walks the setup's screen list until the index reaches that number; a number past the end
  // yields nullptr.
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == g_screen_number) return it.data;
  }
  return nullptr;
}

}  // namespace

std::optional<ScreenDeviceCaps> GetScreenDeviceCaps() {
  std::lock_guard lock(g_mutex);
  const xcb_screen_t* screen = ScreenLocked();
  if (!screen) return std::nullopt;
  ScreenDeviceCaps caps;
  caps.width_px = screen->width_in_pixels;
  caps.height_px = screen->height_in_pixels;
  caps.width_mm = screen->width_in_millimeters;
  caps.height_mm = screen->height_in_millimeters;
  // A screen 1920 px wide and 508 mm wide gives 1920 * 25.4 / 508 = 96. A zero physical width
  // falls back to 96 instead of dividing by zero.
  caps.log_pixels_x = caps.width_mm > 0 ? static_cast<int>(std::lround(caps.width_px * 25.4 / caps.width_mm)) : 96;
  return caps;
}

int GetSystemMetrics(int index) {
  const auto caps = GetScreenDeviceCaps();
  if (!caps) return 0;
  // An unknown index, or no reachable display, gives 0.
  if (index == SM_CXSCREEN) return caps->width_px;
  if (index == SM_CYSCREEN) return caps->height_px;
  return 0;
}

}  // namespace platform
