// The primary screen as GetDeviceCaps of the screen's device context and GetSystemMetrics give it,
// read from the X display named by DISPLAY. No display: no device context, and metrics of 0.
#pragma once

#include <optional>

namespace platform {

struct ScreenDeviceCaps {
  int width_px = 0;   // HORZRES
  int height_px = 0;  // VERTRES
  int width_mm = 0;   // HORZSIZE
  int height_mm = 0;  // VERTSIZE
  int log_pixels_x = 0;  // LOGPIXELSX: pixels per inch across, rounded
};

// None when no display can be reached (the next call tries again).
std::optional<ScreenDeviceCaps> GetScreenDeviceCaps();

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
// The screen size in pixels for SM_CXSCREEN and SM_CYSCREEN; 0 for anything else or without a display.
int GetSystemMetrics(int index);

}  // namespace platform
