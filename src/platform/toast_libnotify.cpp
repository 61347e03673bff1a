/*
 * Wraps libnotify. Init registers the name only when the library is not yet set up, then asks the
 * server for its info to learn whether one answers, freeing the four strings. Show builds a
 * notification with no icon, shows it and drops its reference.
 */
#include "platform/toast.h"

#include <libnotify/notify.h>

#include "platform/text.h"

namespace platform {

bool InitDesktopNotifications(std::wstring_view app_name) {
  if (!notify_is_initted() && !notify_init(NarrowUtf8(app_name).c_str())) return false;
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec_version = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec_version);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  return answered;
}

bool ShowDesktopNotification(std::wstring_view title, std::wstring_view text) {
  NotifyNotification* notification = notify_notification_new(NarrowUtf8(title).c_str(), NarrowUtf8(text).c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  if (error) g_error_free(error);
  g_object_unref(notification);
  return shown;
}

}  // namespace platform
