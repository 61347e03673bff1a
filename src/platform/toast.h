// Desktop notifications (the toasts of Windows) through the freedesktop notification server of the
// session bus. Not safe to call from two threads at once; callers keep to one or serialise.
#pragma once

#include <string_view>

namespace platform {

// Registers the application's name and asks the server who it is: false when no server answers
// (no session bus, nothing owning the notification name).
bool InitDesktopNotifications(std::wstring_view app_name);

// Shows a notification of two lines; false when the server refuses it or cannot be reached.
bool ShowDesktopNotification(std::wstring_view title, std::wstring_view text);

}  // namespace platform
